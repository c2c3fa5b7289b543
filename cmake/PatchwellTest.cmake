# pw_add_test(NAME <name> SOURCES <files...> [LABELS <labels...>] [TIMEOUT <s>])
#
# Builds one GoogleTest program and registers it with CTest.  In the native build it
# carries the given labels (default: unit); in the Windows cross build the same program
# runs under Wine (CMAKE_CROSSCOMPILING_EMULATOR) and also carries the label "windows".
include_guard(GLOBAL)

if(PATCHWELL_BUILD_TESTS)
  if(CMAKE_CROSSCOMPILING)
    # No packaged GoogleTest exists for mingw; build Debian's googletest sources.
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    target_compile_options(gtest PRIVATE -Wno-error)
    target_compile_options(gtest_main PRIVATE -Wno-error)
    target_compile_options(gmock PRIVATE -Wno-error)
  else()
    find_package(GTest REQUIRED)
  endif()
  enable_testing()
endif()

function(pw_add_test)
  if(NOT PATCHWELL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LABELS;LIBS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE patchwell_core GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  if(CMAKE_CROSSCOMPILING)
    list(APPEND T_LABELS windows)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                       ENVIRONMENT "WINEDEBUG=-all;PATCHWELL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
