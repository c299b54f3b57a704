# Run after a unit-test binary is built (cmake -P): lists its GoogleTest
# suites and writes one ctest entry per suite into CTEST_FILE.
#
#   -D TEST_EXECUTABLE=path -D TARGET=name -D CTEST_FILE=path
#   -D LABELS="a;b" [-D EXCLUDE=gtest-filter]
#
# One process per suite, not per test: a process start costs far more than
# most unit tests, and a failing test is still named in the entry's output.
# EXCLUDE: tests that are registered elsewhere (those in network namespaces).

set(filter "")
if(EXCLUDE)
  set(filter "--gtest_filter=-${EXCLUDE}")
endif()
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests ${filter}
                TIMEOUT 60 RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${output}${errors}")
endif()

string(REPLACE ";" "\\;" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(content "")
foreach(line IN LISTS lines)
  # A suite's line is not indented: "Suite." or "Prefix/Suite/0.  # TypeParam = ...".
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    set(suite_filter "${suite}.*")
    if(EXCLUDE)
      string(APPEND suite_filter "-${EXCLUDE}")
    endif()
    string(APPEND content
      "add_test([==[${TARGET}.${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite_filter}]==])\n"
      "set_tests_properties([==[${TARGET}.${suite}]==] PROPERTIES LABELS [==[${LABELS}]==])\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
