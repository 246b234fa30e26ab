# Read by ctest (see korv_area_tests): one ctest entry per GoogleTest suite of an area's test binary,
# named <area>.<Suite>, so that ctest's summary names failed and skipped suites. The suites of one area
# run one at a time (RESOURCE_LOCK), as they did in one process; areas run side by side.
# Expects KORV_SUITES_AREA, KORV_SUITES_BINARY, KORV_SUITES_WORKDIR.
set(_area "${KORV_SUITES_AREA}")
set(_binary "${KORV_SUITES_BINARY}")
set(_listed FALSE)
if(EXISTS "${_binary}")
  execute_process(COMMAND "${_binary}" --gtest_list_tests
                  OUTPUT_VARIABLE _list RESULT_VARIABLE _rc ERROR_QUIET TIMEOUT 60)
  if(_rc EQUAL 0)
    set(_listed TRUE)
  endif()
endif()
if(NOT _listed)
  # Not built or not listable: one entry that runs the binary, so the failure shows.
  add_test("${_area}" "${_binary}" --gtest_brief=1)
  set_tests_properties("${_area}" PROPERTIES LABELS "${_area}" WORKING_DIRECTORY "${KORV_SUITES_WORKDIR}")
  return()
endif()
string(REPLACE "\n" ";" _lines "${_list}")
foreach(_line IN LISTS _lines)
  # Suite lines start in column 0 and end with '.', possibly followed by a "# TypeParam" comment.
  if(_line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(_suite "${CMAKE_MATCH_1}")
    if(_suite MATCHES "^DISABLED_")
      continue()
    endif()
    add_test("${_area}.${_suite}" "${_binary}" "--gtest_filter=${_suite}.*")
    set_tests_properties("${_area}.${_suite}" PROPERTIES
      LABELS "${_area}"
      RESOURCE_LOCK "${_area}"
      TIMEOUT 600
      WORKING_DIRECTORY "${KORV_SUITES_WORKDIR}"
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
endforeach()
