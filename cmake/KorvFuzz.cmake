# The libFuzzer targets of tests/fuzz inside the ASan+UBSan tree (clang): the areas are compiled once for
# the tests and the fuzz targets. libFuzzer's coverage instrumentation goes only on the fuzz targets and
# the area libraries they link (directly or through other areas); the test programs' own files stay
# uninstrumented, and the hooks in the libraries are no-ops in a test program (the sanitizer runtime's
# defaults).

# korv_fuzz_coverage(<targets...>): adds -fsanitize=fuzzer-no-link to the targets and every library
# target in their link closure.
function(korv_fuzz_coverage)
  set(pending ${ARGN})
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
      target_compile_options("${t}" PRIVATE -fsanitize=fuzzer-no-link)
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
