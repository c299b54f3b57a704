# Conventions shared by every library of the project.
#
#   mg_library(NAME SOURCES ... [DEPS ...])      static library, include root agent/
#   mg_unit_tests(NAME SOURCES ... [DEPS ...])   one GoogleTest binary per library
#   mg_fuzz(NAME SOURCES ... [DEPS ...])         libFuzzer target; ctest replays fuzz/corpus/NAME
#   mg_bench(NAME SOURCES ... [DEPS ...])        Google Benchmark program
#   mg_use_asio_pch(TARGET)                      share the precompiled <boost/asio.hpp>

set(MG_AGENT_ROOT "${PROJECT_SOURCE_DIR}/agent")

function(mg_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(MG_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(mg_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${MG_AGENT_ROOT}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  mg_warnings(${name})
endfunction()

function(mg_unit_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE MG_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  mg_warnings(${name})
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()

function(mg_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(corpus "${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}")
  # The replay binary runs every seed through the target in each configuration.
  add_executable(${name}_replay ${ARG_SOURCES} "${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp")
  target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
  mg_warnings(${name}_replay)
  add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay "${corpus}")
  set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS fuzz)
  if(MG_BUILD_FUZZERS)
    add_executable(${name}_fuzzer ${ARG_SOURCES})
    target_link_libraries(${name}_fuzzer PRIVATE ${ARG_DEPS})
    target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()

function(mg_bench name)
  if(NOT MG_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  mg_warnings(${name})
endfunction()

add_library(mg_asio_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
target_link_libraries(mg_asio_pch PUBLIC Boost::headers)
target_precompile_headers(mg_asio_pch PUBLIC <boost/asio.hpp>)

function(mg_use_asio_pch target)
  # The shared PCH is compiled -fPIC; an executable would get -fPIE, which
  # clang refuses to mix with it ("is pie differs in PCH file").
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
  target_precompile_headers(${target} REUSE_FROM mg_asio_pch)
endfunction()
mg_warnings(mg_asio_pch)
