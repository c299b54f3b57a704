# Conventions shared by every library of the project.
#
#   mg_library(NAME SOURCES ... [DEPS ...])      static library, include root agent/
#   mg_unit_tests(NAME SOURCES ... [DEPS ...] [NETNS [FILTER gtest-filter]] [LABELS ...])
#                                                one GoogleTest binary per library, label unit;
#                                                NETNS: its tests (or those FILTER matches)
#                                                make network namespaces (label slow), one entry each
#   mg_discover_tests(TARGET LABELS ... [FILTER gtest-filter] [PROPERTIES ...])
#                                                a GoogleTest binary's tests in ctest, one entry each
#   mg_discover_suites(TARGET LABELS ... [EXCLUDE gtest-filter])
#                                                the same, one entry per suite (unit tests)
#   mg_test_support(NAME SOURCES ... [DEPS ...]) fakes and helpers that only tests link
#   mg_fuzz(NAME SOURCES ... [DEPS ...])         libFuzzer target; ctest replays fuzz/corpus/NAME
#                                                (with MG_BUILD_FUZZERS: NAME_fuzzer as well)
#   mg_bench(NAME SOURCES ... [DEPS ...])        Google Benchmark program
#   mg_use_asio_pch(TARGET)                      share the precompiled <boost/asio.hpp> (tests' own
#                                                code: with GoogleTest's headers)
#   mg_build_for_size(TARGET)                    -Os in optimised builds, with its own PCH
#   mg_test_code(TARGET)                         -O0 in optimised builds, with the tests' PCH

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

# A library's sources compiled as units of eight: they share most of what
# they include and instantiate, which then is compiled once (the tenancies'
# nine sources: 53 s of a core instead of 150 s). That pays in a cold build
# (CI) and costs an edit, which recompiles its whole unit: the developer
# configuration (preset `dev`, MG_UNITY_BUILD OFF) compiles each source
# alone. A library of one source gains nothing from a unit, and a source
# marked SKIP_UNITY_BUILD_INCLUSION before its library is declared stays
# out. Units are filled in order rather than evened out, since each unit
# compiles the shared headers again (docs/ci.md). Each source keeps its own
# log target: within the unit, `kLogTarget` is renamed per source to the
# unique name CMake defines for it. Names the sources keep to themselves
# must differ between the sources of a unit, which cmake/check_unity.py
# checks, so that no helper silently becomes an overload of another file's.
option(MG_UNITY_BUILD "Compile each library's sources as units of eight (cold builds, CI)" ON)
function(mg_unity_build target)
  if(NOT MG_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(units "")
  foreach(source IN LISTS sources)
    get_source_file_property(apart "${source}" SKIP_UNITY_BUILD_INCLUSION)
    if(source MATCHES "\\.(cc|cpp)$" AND NOT apart)
      list(APPEND units "${source}")
    endif()
  endforeach()
  list(LENGTH units count)
  if(count LESS 2)
    return()
  endif()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE 8
    UNITY_BUILD_UNIQUE_ID MG_UNITY_SOURCE_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE "#define kLogTarget MG_UNITY_SOURCE_ID"
    UNITY_BUILD_CODE_AFTER_INCLUDE "#undef kLogTarget"
    MG_UNITY_SOURCES "${units}")
  set_property(GLOBAL APPEND PROPERTY MG_UNITY_TARGETS ${target})
endfunction()

function(mg_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(compiled ${ARG_SOURCES})
  list(FILTER compiled INCLUDE REGEX "\\.(c|cc|cpp)$")
  if(compiled)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${MG_AGENT_ROOT}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    mg_unity_build(${name})
    mg_warnings(${name})
  else()
    # Headers only: listed so that the include check knows who owns them.
    add_library(${name} INTERFACE ${ARG_SOURCES})
    target_include_directories(${name} INTERFACE "${MG_AGENT_ROOT}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# How many of ctest's -j slots a test that runs the built agent takes. Under
# the sanitizers the agent, mg-scm and the test's own fakes each run
# instrumented and keep about two CPUs busy between them: counted as one,
# twice as many of them as CPUs kept the CPUs 70 % starved, timers woke
# seconds late and tests failed waiting for the agent.
if(MG_SANITIZE)
  set(MG_AGENT_TEST_PROCESSORS 2)
else()
  set(MG_AGENT_TEST_PROCESSORS 1)
endif()

# A GoogleTest binary's tests in ctest, each under its own name: a
# parameterised test by its index, never its value, so that names hold no
# spaces and ctest keeps their timings. FILTER: only the tests it matches.
function(mg_discover_tests target)
  cmake_parse_arguments(ARG "" "FILTER" "LABELS;PROPERTIES" ${ARGN})
  set(list_var ${target}_TESTS)
  set(filter "")
  if(ARG_FILTER)
    string(MAKE_C_IDENTIFIER "${target}_${ARG_FILTER}_TESTS" list_var)
    set(filter TEST_FILTER "${ARG_FILTER}")
  endif()
  set(properties "")
  if(ARG_PROPERTIES)
    set(properties PROPERTIES ${ARG_PROPERTIES})
  endif()
  include(GoogleTest)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_TYPES NO_PRETTY_VALUES TEST_LIST ${list_var}
                       ${filter} ${properties})
  # gtest_discover_tests flattens a list among its PROPERTIES ("LABELS a b"
  # would set a property named b), so the labels are set once the tests are
  # known.
  set(labels "${ARG_LABELS}")
  set(processors "")
  if("process" IN_LIST labels)
    set(processors " PROCESSORS ${MG_AGENT_TEST_PROCESSORS}")
  endif()
  # A binary not built yet stands as one placeholder test: with the labels,
  # a run of its tier shows it failing rather than leaving it out.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${list_var}_labels.cmake")
  string(CONCAT content
    "if(@list_var@)\n  set_tests_properties(\${@list_var@} PROPERTIES LABELS \"@labels@\"@processors@)\nelse()\n"
    "  set_tests_properties(@target@_NOT_BUILT PROPERTIES LABELS \"@labels@\")\nendif()\n")
  file(CONFIGURE OUTPUT "${labels_file}" @ONLY CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# A unit-test binary's suites in ctest, one entry each: its tests take
# milliseconds, its process start far longer. EXCLUDE: tests registered
# otherwise. The entries are written when the binary is built, as
# gtest_discover_tests does.
function(mg_discover_suites target)
  cmake_parse_arguments(ARG "" "EXCLUDE" "LABELS" ${ARGN})
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>" -D "TARGET=${target}"
            -D "CTEST_FILE=${ctest_file}" -D "LABELS=${ARG_LABELS}" -D "EXCLUDE=${ARG_EXCLUDE}"
            -P "${PROJECT_SOURCE_DIR}/cmake/mg_suite_discovery.cmake"
    BYPRODUCTS "${ctest_file}"
    VERBATIM)
  # Not built yet: a placeholder with the suites' labels, so that a run of
  # their tier fails on it instead of passing without them.
  set(labels "${ARG_LABELS}")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  string(CONCAT content
    "if(EXISTS \"@ctest_file@\")\n  include(\"@ctest_file@\")\nelse()\n  add_test(@target@_NOT_BUILT @target@_NOT_BUILT)\n"
    "  set_tests_properties(@target@_NOT_BUILT PROPERTIES LABELS \"@labels@\")\nendif()\n")
  file(CONFIGURE OUTPUT "${include_file}" @ONLY CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

function(mg_unit_tests name)
  cmake_parse_arguments(ARG "NETNS" "FILTER" "SOURCES;DEPS;LABELS" ${ARGN})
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
  # One translation unit per eight sources, as the libraries (about half the
  # build's time went to the tests).
  set_target_properties(${name} PROPERTIES MG_TEST_ONLY ON)
  mg_unity_build(${name})
  mg_test_code(${name})
  mg_warnings(${name})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_NETNS)
    mg_discover_suites(${name} LABELS ${ARG_LABELS})
  elseif(NOT ARG_FILTER)
    mg_discover_tests(${name} LABELS ${ARG_LABELS} slow)
  else()
    # One entry per test in namespaces, so that they wait side by side; the
    # binary's other tests one per suite.
    mg_discover_tests(${name} FILTER "${ARG_FILTER}" LABELS ${ARG_LABELS} slow)
    mg_discover_suites(${name} EXCLUDE "${ARG_FILTER}" LABELS ${ARG_LABELS})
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
  get_target_property(test_code ${target} MG_TEST_CODE)
  if(test_code)
    set(pch mg_test_pch)
  else()
    set(pch mg_asio_pch)
  endif()
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(reused)
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${pch})
  else()
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
endfunction()
mg_warnings(mg_asio_pch)

# The precompiled Asio header built with other optimisation flags, for the
# targets built that way: clang refuses a PCH built at another level.
function(mg_asio_pch_variant name)
  add_library(${name} OBJECT "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  target_link_libraries(${name} PUBLIC Boost::headers)
  target_precompile_headers(${name} PUBLIC <boost/asio.hpp>)
  target_compile_options(${name} PRIVATE ${ARGN})
  mg_warnings(${name})
endfunction()

# The same header built for size, for the libraries that are.
set(MG_SIZE_FLAGS $<$<CONFIG:Release,RelWithDebInfo>:-Os>)
mg_asio_pch_variant(mg_asio_pch_size ${MG_SIZE_FLAGS})

# Builds TARGET for size in the optimised configurations; a target that
# shares the precompiled Asio header takes the one built the same way.
function(mg_build_for_size target)
  target_compile_options(${target} PRIVATE ${MG_SIZE_FLAGS})
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(reused)
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM mg_asio_pch_size)
  endif()
endfunction()

# Tests' own code (unit tests, process and acceptance tests, their helpers)
# compiled without optimisation in the optimised and the AddressSanitizer
# configurations: it compiles in about 60 % (under the sanitizers 40 %) of the
# time, and what it drives (the product, the fakes and stand-ins that
# benchmarks share), whose work the tests wait for, stays optimised.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$" OR MG_SANITIZE)
  set(MG_TEST_CODE_FLAGS -O0)
else()
  set(MG_TEST_CODE_FLAGS "")
endif()
# Every target of tests' own code shares one precompiled header: Asio, and
# GoogleTest with GoogleMock, which each of their units would parse again.
mg_asio_pch_variant(mg_test_pch ${MG_TEST_CODE_FLAGS})
target_precompile_headers(mg_test_pch PUBLIC <gmock/gmock.h> <gtest/gtest.h>)
target_link_libraries(mg_test_pch PUBLIC GTest::gmock)

function(mg_test_code target)
  set_target_properties(${target} PROPERTIES MG_TEST_CODE ON)
  target_compile_options(${target} PRIVATE ${MG_TEST_CODE_FLAGS})
  mg_use_asio_pch(${target})
endfunction()

# A library that only tests link (fakes, log capture, test hooks). The include
# check refuses a product library or program that links one.
function(mg_test_support name)
  mg_library(${name} ${ARGN})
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
    # What is linked and never built against (a platform interface's
    # implementation) is not a dependency of the sources.
    list(FILTER deps EXCLUDE REGEX "^\\$<LINK_ONLY:")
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

# A ctest check of the tree by cmake/NAME.py, given the manifest it reads,
# and the check itself against small trees with planted faults
# (cmake/NAME_test.py).
function(mg_add_tree_check name script manifest)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME ${name}
           COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/cmake/${script}.py"
                   --root "${PROJECT_SOURCE_DIR}" --targets "${manifest}")
  add_test(NAME ${name}_fixtures COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/cmake/${script}_test.py")
  set_tests_properties(${name} ${name}_fixtures PROPERTIES LABELS check)
endfunction()

# Writes the target list and adds the ctest check of the architecture rules
# (cmake/check_includes.py): includes within declared dependencies, one owner
# per header, the layer order, test support linked by tests alone.
function(mg_add_include_check)
  set(lines "")
  mg_collect_targets("${PROJECT_SOURCE_DIR}" lines)
  set(manifest "${PROJECT_BINARY_DIR}/mg_targets.tsv")
  file(GENERATE OUTPUT "${manifest}" CONTENT "${lines}")
  mg_add_tree_check(include_check check_includes "${manifest}")
endfunction()

# Writes the list of targets compiled as units of several sources and adds
# the ctest check that doing so changes the meaning of none of them
# (cmake/check_unity.py).
function(mg_add_unity_check)
  get_property(targets GLOBAL PROPERTY MG_UNITY_TARGETS)
  set(lines "")
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} MG_UNITY_SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(batch ${target} UNITY_BUILD_BATCH_SIZE)
    string(APPEND lines "${target}\t${source_dir}\t${batch}\t${sources}\n")
  endforeach()
  set(manifest "${PROJECT_BINARY_DIR}/mg_unity_targets.tsv")
  file(GENERATE OUTPUT "${manifest}" CONTENT "${lines}")
  mg_add_tree_check(unity_check check_unity "${manifest}")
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
