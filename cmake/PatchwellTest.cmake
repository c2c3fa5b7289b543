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

# pw_test_warnings(<target>)
#
# GCC 12 reports -Wrestrict inside std::string where a string literal is joined to a
# std::string ("f" + std::to_string(i)): with -O3 the inlined insert at position 0 looks
# like an overlapping memcpy.  It is a false positive of that compiler version.  The
# library, the tool and the test support are written around it; test programs, which
# build names that way throughout, have this one warning switched off, with GCC 12 only.
function(pw_test_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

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
  # Every test program has the shared test support (tests/support, included as
  # "tests/support/...").
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} pw_test_support
                        GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  pw_test_warnings(${T_NAME})
  if(CMAKE_CROSSCOMPILING)
    list(APPEND T_LABELS windows)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                       ENVIRONMENT "WINEDEBUG=-all;PATCHWELL_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# pw_subsystem(NAME <name> [DEPS <libs...>])
#
# One static library pw_<name> from the .cc files of the current directory: files that
# end in _test.cc are tests, files that end in _win32.cc or _posix.cc belong to one
# platform only.  Every test file becomes its own test program <stem> linked against the
# library (labels unit; windows too in the cross build).
function(pw_subsystem)
  cmake_parse_arguments(S "" "NAME" "DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources "")
  set(test_sources "")
  foreach(f ${all})
    get_filename_component(stem ${f} NAME_WE)
    if(stem MATCHES "_test$")
      list(APPEND test_sources ${f})
    elseif(stem MATCHES "_win32$" AND NOT WIN32)
    elseif(stem MATCHES "_posix$" AND WIN32)
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  if(lib_sources)
    add_library(pw_${S_NAME} STATIC ${lib_sources})
    set(scope PUBLIC)
  else()
    add_library(pw_${S_NAME} INTERFACE)  # a subsystem with nothing built yet
    set(scope INTERFACE)
  endif()
  target_include_directories(pw_${S_NAME} ${scope} ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(pw_${S_NAME} ${scope} ${S_DEPS})
  foreach(t ${test_sources})
    get_filename_component(stem ${t} NAME_WE)
    pw_add_test(NAME ${stem} SOURCES ${t} LIBS pw_${S_NAME})
  endforeach()
endfunction()
