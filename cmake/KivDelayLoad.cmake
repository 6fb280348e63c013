# kiv_delay_load(<target> <dll>...): the Windows program binds these system DLLs on first use,
# through mingw-w64 delay-import libraries that stand in for the system's import libraries
# (same names, found first), so every library the program links (OpenSSL and libcurl among
# them) takes the delayed form too. Windows resolves a static import before the program runs,
# looking in the program's own folder first for any DLL that is not a KnownDLL; a delayed one
# is loaded by LoadLibrary once the program has limited the search to the system directory.
function(kiv_delay_load target)
  set(directory ${CMAKE_CURRENT_BINARY_DIR}/${target}-delay-imports)
  set(outputs)
  foreach(dll ${ARGN})
    find_library(KIV_IMPORT_LIBRARY_${dll} NAMES lib${dll}.a REQUIRED)
    set(output ${directory}/lib${dll}.a)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DDLLTOOL=${CMAKE_DLLTOOL}
              -DIMPORT_LIBRARY=${KIV_IMPORT_LIBRARY_${dll}} -DDLL=${dll} -DOUTPUT=${output}
              -P ${PROJECT_SOURCE_DIR}/cmake/MakeDelayLib.cmake
      DEPENDS ${KIV_IMPORT_LIBRARY_${dll}} ${PROJECT_SOURCE_DIR}/cmake/MakeDelayLib.cmake
      COMMENT "Making the delay-import library of ${dll}.dll"
      VERBATIM)
    list(APPEND outputs ${output})
  endforeach()
  file(MAKE_DIRECTORY ${directory})
  add_custom_target(${target}_delay_imports DEPENDS ${outputs})
  add_dependencies(${target} ${target}_delay_imports)
  target_link_directories(${target} BEFORE PRIVATE ${directory})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${outputs})
endfunction()
