# One library target per source folder. Sources are the folder's *.cpp files (plus any
# EXTRA_DIRS); tests beside it in tests/: *_test.cpp are unit tests, *_itest.cpp integration
# tests and *_e2e.cpp end-to-end tests, each kind linked into one executable per folder.
function(kiv_module target)
  cmake_parse_arguments(ARG "" "DIR" "EXTRA_DIRS;DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(sources)
  foreach(dir ${ARG_DIR} ${ARG_EXTRA_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(name ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "/${name}$")
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(KIV_BUILD_TESTS)
    kiv_module_tests(${target} "${ARG_DIR}" "${target};${ARG_TEST_DEPS}")
  endif()
  kiv_record_module(${target} DIRS ${ARG_DIR} ${ARG_EXTRA_DIRS} DEPS ${ARG_DEPS}
                    TEST_DEPS ${ARG_TEST_DEPS})
endfunction()

# kiv_record_module(<target> DIRS <dirs...> DEPS <targets...> [TEST_DEPS <targets...>]):
# notes which folders a target's sources lie in and what it links, for the layering check.
function(kiv_record_module target)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  set(dirs)
  foreach(dir ${ARG_DIRS})
    get_filename_component(dir ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND dirs ${dir})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KIV_MODULES ${target})
  set_property(GLOBAL PROPERTY KIV_${target}_DIRS ${dirs})
  set_property(GLOBAL PROPERTY KIV_${target}_DEPS ${ARG_DEPS})
  set_property(GLOBAL PROPERTY KIV_${target}_TEST_DEPS ${ARG_TEST_DEPS})
endfunction()

# The test that each module includes only what it links (cmake/CheckLayering.cmake), over the
# modules recorded so far: call it after the last module.
function(kiv_layering_test)
  get_property(modules GLOBAL PROPERTY KIV_MODULES)
  set(table "set(KIV_MODULES ${modules})\n")
  foreach(module ${modules})
    foreach(part DIRS DEPS TEST_DEPS)
      get_property(values GLOBAL PROPERTY KIV_${module}_${part})
      string(APPEND table "set(KIV_${module}_${part} ${values})\n")
    endforeach()
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/layering_table.cmake "${table}")
  add_test(NAME layering
           COMMAND ${CMAKE_COMMAND} -DTABLE=${CMAKE_BINARY_DIR}/layering_table.cmake
                   -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayering.cmake)
  set_tests_properties(layering PROPERTIES LABELS unit)
endfunction()

# kiv_module_tests(<prefix> <dir> <libraries>): the test executables of <dir>/tests.
function(kiv_module_tests target dir test_deps)
  foreach(kind unit integration e2e)
    if(kind STREQUAL unit)
      set(pattern "*_test.cpp")
    elseif(kind STREQUAL integration)
      set(pattern "*_itest.cpp")
    else()
      set(pattern "*_e2e.cpp")
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/${pattern})
    if(WIN32)
      # Only the tests that have their Windows form so far (cmake/KivWindowsTests.cmake).
      list(FILTER tests INCLUDE REGEX "${KIV_WINDOWS_TESTS_REGEX}")
    endif()
    if(NOT tests)
      continue()
    endif()
    set(exe ${target}_${kind}_tests)
    add_executable(${exe} ${tests})
    target_link_libraries(${exe} PRIVATE ${test_deps} test_support GTest::gtest GTest::gmock GTest::gtest_main)
    # End-to-end tests may need shared parts that ctest sets up once (the Wine prefix).
    set(fixtures)
    if(kind STREQUAL e2e AND KIV_E2E_FIXTURES)
      set(fixtures FIXTURES_REQUIRED "${KIV_E2E_FIXTURES}")
    endif()
    if(WIN32)
      kiv_check_system_imports(${exe})
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${kind} ${fixtures}
                         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endforeach()
endfunction()

# GCC 12 reports Asio's own operator delete of coroutine frames as mismatched with the
# allocation (a false positive of -Wmismatched-new-delete); silenced for the targets that
# run coroutines, library and tests alike.
function(kiv_no_coroutine_delete_warning target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PUBLIC -Wno-mismatched-new-delete)
  endif()
endfunction()

# kiv_check_system_imports(<target>): a test that the Windows program imports only DLLs that
# every Windows system has (cmake/CheckImports.cmake).
function(kiv_check_system_imports target)
  add_test(NAME ${target}.imports_only_system_dlls
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DFILE=$<TARGET_FILE:${target}>
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckImports.cmake)
  set_tests_properties(${target}.imports_only_system_dlls PROPERTIES LABELS unit)
endfunction()

# kiv_check_known_dll_imports(<target>): a test that the Windows program imports only
# KnownDLLs before it runs (cmake/CheckImports.cmake), the rest being delay-loaded.
function(kiv_check_known_dll_imports target)
  add_test(NAME ${target}.imports_only_known_dlls
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DFILE=$<TARGET_FILE:${target}>
            -DKNOWN_DLLS_ONLY=ON -P ${PROJECT_SOURCE_DIR}/cmake/CheckImports.cmake)
  set_tests_properties(${target}.imports_only_known_dlls PROPERTIES LABELS unit)
endfunction()
