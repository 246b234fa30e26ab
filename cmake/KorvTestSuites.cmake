# Read by ctest (see korv_test_program): one ctest entry per GoogleTest suite of a test binary, named
# <label>.<Suite>, so that ctest's summary names failed and skipped suites. The suites of one binary run
# one at a time (RESOURCE_LOCK), as they did in one process; binaries run side by side. With a filter,
# only the tests it matches are listed and run.
# Expects KORV_SUITES_AREA (the label), KORV_SUITES_BINARY, KORV_SUITES_WORKDIR, KORV_SUITES_FILTER and
# KORV_SUITES_APART (suites whose tests are each an entry <label>.<Suite>.<Test> of their own, outside the
# binary's lock: every test of such a suite keeps to a test bed of its own process).
set(_area "${KORV_SUITES_AREA}")
set(_binary "${KORV_SUITES_BINARY}")
set(_filter "${KORV_SUITES_FILTER}")
set(_listed FALSE)
if(EXISTS "${_binary}")
  set(_list_args --gtest_list_tests)
  if(_filter)
    list(APPEND _list_args "--gtest_filter=${_filter}")
  endif()
  execute_process(COMMAND "${_binary}" ${_list_args}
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
# Suite lines start in column 0 and end with '.', possibly followed by a "# TypeParam" comment; the tests
# of a suite follow, indented, possibly with a "# GetParam()" comment.
string(REPLACE "\n" ";" _lines "${_list}")
set(_suites "")
set(_suite "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(_suite "${CMAKE_MATCH_1}")
    if(_suite MATCHES "^DISABLED_")
      set(_suite "")
    else()
      list(APPEND _suites "${_suite}")
      set(_tests_${_suite} "")
    endif()
  elseif(_suite AND _line MATCHES "^  ([^ #]+)")
    # (the match is read before any other MATCHES resets it)
    list(APPEND _tests_${_suite} "${_suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()
foreach(_suite IN LISTS _suites)
  # (ctest reads this file under its default policies, without IN_LIST)
  list(FIND KORV_SUITES_APART "${_suite}" _apart)
  if(_apart GREATER -1)
    foreach(_test IN LISTS _tests_${_suite})
      add_test("${_area}.${_test}" "${_binary}" "--gtest_filter=${_test}")
      set_tests_properties("${_area}.${_test}" PROPERTIES
        LABELS "${_area}"
        TIMEOUT 600
        COST 100
        WORKING_DIRECTORY "${KORV_SUITES_WORKDIR}"
        SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    endforeach()
    continue()
  endif()
  if(_filter)
    string(REPLACE ";" ":" _run "${_tests_${_suite}}")
  else()
    set(_run "${_suite}.*")
  endif()
  add_test("${_area}.${_suite}" "${_binary}" "--gtest_filter=${_run}")
  set_tests_properties("${_area}.${_suite}" PROPERTIES
    LABELS "${_area}"
    RESOURCE_LOCK "${_area}"
    TIMEOUT 600
    WORKING_DIRECTORY "${KORV_SUITES_WORKDIR}"
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  # The long entries (peers in namespaces, whole server programs) start first, so that none of them
  # begins last and holds the run up alone.
  if(_suite MATCHES "(Peer|Peers|Program|Durability)$")
    set_tests_properties("${_area}.${_suite}" PROPERTIES COST 100)
  endif()
endforeach()
