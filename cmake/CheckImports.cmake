# cmake -DOBJDUMP=<objdump> -DFILE=<program.exe> -P CheckImports.cmake
# Fails unless every DLL the program imports is one that every Windows 10 and 11 x64 system
# has: the program must run on a clean machine, with nothing installed beside it.
cmake_minimum_required(VERSION 3.25)
set(system_dlls
  advapi32 bcrypt crypt32 gdi32 iphlpapi kernel32 msvcrt mswsock normaliz ntdll ole32 oleaut32
  rpcrt4 secur32 shell32 shlwapi user32 userenv winhttp wintrust ws2_32)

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
if(foreign)
  message(FATAL_ERROR "${FILE} needs DLLs that Windows does not have: ${foreign}")
endif()
list(LENGTH lines count)
message(STATUS "${FILE}: ${count} system DLLs")
