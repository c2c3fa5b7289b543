# Fuzzing with libFuzzer (PATCHWELL_FUZZ=ON, clang only; the "fuzz" preset).
#
# With the option on, everything in the tree is compiled with coverage instrumentation
# for libFuzzer and with AddressSanitizer and UndefinedBehaviorSanitizer (any undefined
# behaviour aborts), so the libraries the targets link are checked as they run.
#
# pw_add_fuzzer(NAME <name> SOURCES <files...> LIBS <libs...>)
#
# Builds the fuzz target fuzz_<name> into <build>/fuzzers/.  Its seed corpus is the
# folder tests/fuzz/seeds/<name>, which must exist (a few small files).  The custom
# target "fuzz" builds every fuzz target; scripts/fuzz.sh builds it and runs each target
# found in <build>/fuzzers/ against its seed folder.
include_guard(GLOBAL)

if(PATCHWELL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PATCHWELL_FUZZ needs clang (libFuzzer): use the fuzz preset")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzz)
endif()

function(pw_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  set(seeds ${CMAKE_SOURCE_DIR}/tests/fuzz/seeds/${F_NAME})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzz target ${F_NAME}: no seed folder ${seeds}")
  endif()
  set(target fuzz_${F_NAME})
  add_executable(${target} ${F_SOURCES})
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  add_dependencies(fuzz ${target})
endfunction()
