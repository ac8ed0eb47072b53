# Writes one ctest entry per GoogleTest suite of a test binary, each requiring the real home's
# listing before and after the tests (the fixture real_home, CMakeLists.txt). Run after the binary
# is linked:
#   cmake -D TEST_EXECUTABLE=… -D CTEST_FILE=… -D EXCLUDE=<regex of suites left out>
#         -D TIMEOUT=<seconds per suite> [-D LAUNCHER=<command,args>] [-D TEST_ENV=<A=1,B=2>]
#         -P test_suites.cmake
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(launcher "")
if(LAUNCHER)
  string(REPLACE "," ";" launcher_args "${LAUNCHER}")
  foreach(arg IN LISTS launcher_args)
    string(APPEND launcher "[==[${arg}]==] ")
  endforeach()
endif()
set(environment "")
if(TEST_ENV)
  string(REPLACE "," ";" environment "${TEST_ENV}")
  set(environment " ENVIRONMENT [==[${environment}]==]")
endif()
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with a dot; parameterised ones carry a
  # "# TypeParam = …" comment after it. Test names are indented.
  if(line MATCHES "^([^ #]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(EXCLUDE AND suite MATCHES "${EXCLUDE}")
      continue()
    endif()
    string(APPEND script
      "add_test([==[${suite}]==] ${launcher}[==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES TIMEOUT ${TIMEOUT}${environment}"
      " FIXTURES_REQUIRED real_home)\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
