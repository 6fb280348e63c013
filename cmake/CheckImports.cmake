# cmake -DOBJDUMP=<objdump> -DFILE=<program.exe> [-DKNOWN_DLLS_ONLY=ON] -P CheckImports.cmake
# Fails unless every DLL the program imports is one that every Windows 10 and 11 x64 system
# has: the program must run on a clean machine, with nothing installed beside it. With
# KNOWN_DLLS_ONLY, every DLL it imports before it runs must be a KnownDLL, which Windows maps
# from its own copy and never looks for beside the program; the others it must delay-load.
cmake_minimum_required(VERSION 3.25)
set(system_dlls
  advapi32 bcrypt crypt32 gdi32 iphlpapi kernel32 msvcrt mswsock normaliz ntdll ole32 oleaut32
  rpcrt4 secur32 shell32 shlwapi user32 userenv winhttp wintrust ws2_32)
# The KnownDLLs of Windows 10 and 11 (HKLM\SYSTEM\CurrentControlSet\Control\Session
# Manager\KnownDLLs), and ntdll, which the system maps into every process before any other.
set(known_dlls
  advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf
  msvcrt normaliz nsi ntdll ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi
  user32 wldap32 ws2_32)
if(KNOWN_DLLS_ONLY)
  set(system_dlls ${known_dlls})
endif()

execute_process(COMMAND ${OBJDUMP} -p ${FILE} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${FILE} failed (${status})")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "${FILE} imports no DLL at all: not a Windows program?")
endif()
set(foreign)
foreach(line ${lines})
  string(REGEX REPLACE "^DLL Name: ([^ ]+).*$" "\\1" dll "${line}")
  string(TOLOWER "${dll}" dll)
  string(REGEX REPLACE "\\.dll$" "" name "${dll}")
  if(NOT name IN_LIST system_dlls)
    list(APPEND foreign ${dll})
  endif()
endforeach()
if(foreign AND KNOWN_DLLS_ONLY)
  message(FATAL_ERROR "${FILE} imports DLLs that Windows looks for beside it first: ${foreign}")
elseif(foreign)
  message(FATAL_ERROR "${FILE} needs DLLs that Windows does not have: ${foreign}")
endif()
list(LENGTH lines count)
message(STATUS "${FILE}: ${count} system DLLs")
