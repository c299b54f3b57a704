# Conventions shared by every library of the project.
#
#   mg_library(NAME SOURCES ... [DEPS ...])      static library, include root agent/
#   mg_unit_tests(NAME SOURCES ... [DEPS ...] [RESOURCE_LOCK name])
#                                                one GoogleTest binary per library; tests of a
#                                                binary that takes a lock never run alongside
#                                                another binary's tests that take the same one
#   mg_test_support(NAME SOURCES ... [DEPS ...]) fakes and helpers that only tests link
#   mg_fuzz(NAME SOURCES ... [DEPS ...])         libFuzzer target; ctest replays fuzz/corpus/NAME
#                                                (with MG_BUILD_FUZZERS: NAME_fuzzer as well)
#   mg_bench(NAME SOURCES ... [DEPS ...])        Google Benchmark program
#   mg_use_asio_pch(TARGET)                      share the precompiled <boost/asio.hpp>

set(MG_AGENT_ROOT "${PROJECT_SOURCE_DIR}/agent")

function(mg_warnings target)
  # -Wshadow, not -Wshadow-all: a constructor's parameter named after the
  # field it sets, and a lambda's parameter named like a local it does not
  # capture, are idioms here, not slips.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wold-style-cast)
  if(MG_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(mg_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(compiled ${ARG_SOURCES})
  list(FILTER compiled INCLUDE REGEX "\\.(c|cc|cpp)$")
  if(compiled)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${MG_AGENT_ROOT}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    mg_warnings(${name})
  else()
    # Headers only: listed so that the include check knows who owns them.
    add_library(${name} INTERFACE ${ARG_SOURCES})
    target_include_directories(${name} INTERFACE "${MG_AGENT_ROOT}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(mg_unit_tests name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Tests assert on log lines through the capture (base/log/capture.hpp).
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} base_log_testing GTest::gmock GTest::gtest_main)
  # In a header, not on the command line, so that only the tests that read
  # test data depend on the checkout's path and the rest share the compiler
  # cache between checkouts.
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${name}_generated")
  file(CONFIGURE OUTPUT "${generated}/testdata_dir.hpp"
    CONTENT "#pragma once\n#define MG_TESTDATA_DIR \"${CMAKE_CURRENT_SOURCE_DIR}/testdata\"\n")
  target_include_directories(${name} PRIVATE "${generated}")
  set_target_properties(${name} PROPERTIES MG_TEST_ONLY ON)
  mg_warnings(${name})
  include(GoogleTest)
  if(ARG_RESOURCE_LOCK)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
  endif()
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
    set_property(GLOBAL APPEND PROPERTY MG_FUZZERS ${name}_fuzzer)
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

# A library that only tests link (fakes, log capture, test hooks). The include
# check refuses a product library or program that links one.
function(mg_test_support name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(compiled ${ARG_SOURCES})
  list(FILTER compiled INCLUDE REGEX "\\.(c|cc|cpp)$")
  if(compiled)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${MG_AGENT_ROOT}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    mg_warnings(${name})
  else()
    # Headers only: listed so that the include check knows who owns them.
    add_library(${name} INTERFACE ${ARG_SOURCES})
    target_include_directories(${name} INTERFACE "${MG_AGENT_ROOT}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set_target_properties(${name} PROPERTIES MG_TEST_ONLY ON)
endfunction()

# Every target of the project with its sources and its declared (direct)
# dependencies, one line each, for the include check:
#   name <TAB> type <TAB> source dir <TAB> test-only <TAB> sources <TAB> deps
function(mg_collect_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${target} LINK_LIBRARIES)
    endif()
    get_target_property(test_only ${target} MG_TEST_ONLY)
    foreach(var sources deps)
      if(NOT ${var})
        set(${var} "")
      endif()
    endforeach()
    if(NOT test_only)
      set(test_only OFF)
    endif()
    string(APPEND ${out} "${target}\t${type}\t${source_dir}\t${test_only}\t${sources}\t${deps}\n")
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    mg_collect_targets("${subdir}" ${out})
  endforeach()
  set(${out} "${${out}}" PARENT_SCOPE)
endfunction()

# Writes the target list and adds the ctest check that compares each file's
# project includes with its target's declared dependencies.
function(mg_add_include_check)
  set(lines "")
  mg_collect_targets("${PROJECT_SOURCE_DIR}" lines)
  set(manifest "${PROJECT_BINARY_DIR}/mg_targets.tsv")
  file(GENERATE OUTPUT "${manifest}" CONTENT "${lines}")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME include_check
           COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/cmake/check_includes.py"
                   --root "${PROJECT_SOURCE_DIR}" --targets "${manifest}")
  set_tests_properties(include_check PROPERTIES LABELS check)
endfunction()

# The project's static libraries that `target` links, directly or through
# others, appended to the list named `out`.
function(mg_static_link_closure target out)
  set(result ${${out}})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(deps ${target} LINK_LIBRARIES)
  endif()
  foreach(dep IN LISTS deps)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
    if(NOT TARGET ${dep} OR dep IN_LIST result)
      continue()
    endif()
    get_target_property(imported ${dep} IMPORTED)
    get_target_property(dep_type ${dep} TYPE)
    if(imported OR NOT dep_type MATCHES "^(STATIC|INTERFACE)_LIBRARY$")
      continue()
    endif()
    list(APPEND result ${dep})
    mg_static_link_closure(${dep} result)
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The ctest check that every fuzzer and every static library of the project
# it links carry libFuzzer's coverage instrumentation: without it libFuzzer
# sees only the harness and mutates blindly.
function(mg_add_fuzz_instrumentation_check)
  get_property(fuzzers GLOBAL PROPERTY MG_FUZZERS)
  set(lines "")
  foreach(fuzzer IN LISTS fuzzers)
    string(APPEND lines "${fuzzer}\t$<TARGET_FILE:${fuzzer}>\n")
    set(closure "")
    mg_static_link_closure(${fuzzer} closure)
    foreach(lib IN LISTS closure)
      get_target_property(type ${lib} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        string(APPEND lines "${fuzzer}\t$<TARGET_FILE:${lib}>\n")
      endif()
    endforeach()
  endforeach()
  set(manifest "${PROJECT_BINARY_DIR}/mg_fuzz_inputs.tsv")
  file(GENERATE OUTPUT "${manifest}" CONTENT "${lines}")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME fuzz_instrumentation_check
           COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/cmake/check_fuzz_instrumentation.py"
                   --inputs "${manifest}")
  set_tests_properties(fuzz_instrumentation_check PROPERTIES LABELS "fuzz;check")
endfunction()
