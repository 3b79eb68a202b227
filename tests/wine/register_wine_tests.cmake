# Registers every test of the Wine tests' driver (the Linux program that runs the Windows
# programs) as a CTest test of its own, by the names its --gtest_list_tests gives. ctest
# runs this file each time it reads the tree's tests, so a test added to the driver is
# registered with no list to keep by hand.
#
# Set before including it:
#   WINE_CMAKE     the cmake program (its -E env runs each test in the Wine environment)
#   WINE_DRIVER    the driver program
#   WINE_ENV       the environment of every test, a list of NAME=VALUE
#   WINE_TIMEOUT   each test's time-out in seconds
#   WINE_FIXTURE   the fixture and resource lock every test needs (the Wine prefix)
#
# A driver that is missing, cannot list its tests or lists none is not a suite without
# tests: one test, WineTestList, then fails with the reason (this file run with
# -DWINE_EXPLAIN=ON -P).

set(listing "")
set(listing_error "")
set(listing_rc "no such file")
if(EXISTS "${WINE_DRIVER}")
  execute_process(COMMAND "${WINE_DRIVER}" --gtest_list_tests
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_error RESULT_VARIABLE listing_rc TIMEOUT 60)
endif()

set(names "")
if(listing_rc EQUAL 0)
  # "Suite." lines, then "  Test" lines; a parameterized case carries "  # GetParam() = ...".
  string(REPLACE "\n" ";" lines "${listing}")
  set(suite "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "[ \t]*#.*$" "" line "${line}")
    if(line MATCHES "^([^ \t].*\\.)$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^[ \t]+([^ \t]+)$" AND NOT suite STREQUAL "")
      set(name "${suite}${CMAKE_MATCH_1}")
      # GoogleTest itself skips what is disabled.
      if(NOT name MATCHES "(^|\\.|/)DISABLED_")
        list(APPEND names "${name}")
      endif()
    endif()
  endforeach()
endif()

if(names STREQUAL "")
  if(WINE_EXPLAIN)
    message(FATAL_ERROR "${WINE_DRIVER} --gtest_list_tests named no test (exit: ${listing_rc})\n"
                        "${listing}${listing_error}")
  endif()
  add_test(WineTestList "${WINE_CMAKE}" "-DWINE_DRIVER=${WINE_DRIVER}" -DWINE_EXPLAIN=ON
           -P "${CMAKE_CURRENT_LIST_FILE}")
  set_tests_properties(WineTestList PROPERTIES TIMEOUT 60 LABELS windows)
  return()
endif()
if(WINE_EXPLAIN)
  message(STATUS "${WINE_DRIVER} lists its tests again")
  return()
endif()

foreach(name IN LISTS names)
  add_test("${name}" "${WINE_CMAKE}" -E env ${WINE_ENV} "${WINE_DRIVER}" "--gtest_filter=${name}")
  set_tests_properties("${name}" PROPERTIES TIMEOUT ${WINE_TIMEOUT} LABELS windows
                       FIXTURES_REQUIRED ${WINE_FIXTURE} RESOURCE_LOCK ${WINE_FIXTURE})
endforeach()
