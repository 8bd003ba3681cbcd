# Writes a ctest file with one test per GoogleTest suite of a test program:
# the suite's tests run in one process, in their declared order.
#
# A process per test cost the test run more than the tests themselves: each
# start loads the CPU emulator library and relocates it (about 30 ms on a
# 2-core machine), and the test program holds about 500 tests. One per suite
# keeps a failure named by its suite in ctest, and the program's own output
# names the test.
#
#   cmake -D TEST_PROGRAM=PATH -D CTEST_FILE=PATH -P TestSuites.cmake
execute_process(COMMAND "${TEST_PROGRAM}" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_PROGRAM} --gtest_list_tests failed (${result}):\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
set(suites 0)
foreach(line IN LISTS lines)
  # A suite's line is its name and a dot at the start of the line (a
  # parameterised suite's may carry a comment after it); its tests follow,
  # indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( *#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND content "add_test([=[${suite}]=] [==[${TEST_PROGRAM}]==] [=[--gtest_filter=${suite}.*]=])\n")
    math(EXPR suites "${suites} + 1")
  endif()
endforeach()
if(suites EQUAL 0)
  message(FATAL_ERROR "${TEST_PROGRAM} lists no test suites")
endif()
file(WRITE "${CTEST_FILE}" "${content}")
