# The libFuzzer targets of tests/fuzz inside the ASan+UBSan tree (clang): the areas are compiled once for
# the tests and the fuzz targets. libFuzzer's coverage instrumentation goes only on the fuzz targets and
# the area libraries they link (directly or through other areas); the test programs' own files stay
# uninstrumented.
#
# The fuzz targets' own files (and the parser sources compiled into them) get libFuzzer's whole
# instrumentation, comparison tracing included. The area libraries get only the edge counters and their
# table: every test program runs that library code too, and a traced comparison is a call into the
# sanitizer runtime's empty hook there (the device model's tests take a fifth to a quarter less CPU time
# without them). A fuzzing campaign that wants comparison tracing in every area builds the KORV_FUZZ tree.
set(KORV_LIBRARY_FUZZ_COVERAGE -fsanitize-coverage=inline-8bit-counters,pc-table)

# korv_fuzz_coverage(<targets...>): adds -fsanitize=fuzzer-no-link to the targets and the library
# coverage to every library target in their link closure.
function(korv_fuzz_coverage)
  set(pending ${ARGN})
  set(targets ${ARGN})
  set(seen "")
  while(pending)
    list(POP_FRONT pending t)
    if(NOT TARGET "${t}")
      continue()
    endif()
    get_target_property(aliased "${t}" ALIASED_TARGET)
    if(aliased)
      set(t "${aliased}")
    endif()
    get_target_property(imported "${t}" IMPORTED)
    if(imported OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${t}")
    get_target_property(type "${t}" TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(libs "${t}" INTERFACE_LINK_LIBRARIES)
    else()
      if(t IN_LIST targets)
        target_compile_options("${t}" PRIVATE -fsanitize=fuzzer-no-link)
      else()
        target_compile_options("${t}" PRIVATE ${KORV_LIBRARY_FUZZ_COVERAGE})
      endif()
      get_target_property(libs "${t}" LINK_LIBRARIES)
    endif()
    if(libs)
      list(APPEND pending ${libs})
    endif()
  endwhile()
endfunction()

add_subdirectory(${CMAKE_SOURCE_DIR}/tests/fuzz ${CMAKE_BINARY_DIR}/tests/fuzz)
get_property(_korv_fuzz_targets DIRECTORY ${CMAKE_SOURCE_DIR}/tests/fuzz PROPERTY BUILDSYSTEM_TARGETS)
korv_fuzz_coverage(${_korv_fuzz_targets})
# `cmake --build <tree> --target korv_fuzz_targets` builds only the fuzz targets (and what they link).
add_custom_target(korv_fuzz_targets DEPENDS ${_korv_fuzz_targets})
