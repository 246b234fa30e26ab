# korv_default_pch(<target> <sources...>)
#   With KORV_PCH, a target that names no headers of its own to precompile gets the headers nearly every
#   source parses: common standard headers, and the JSON library, GoogleTest and GoogleMock when one of its
#   sources includes them. A batch of sources then loads them instead of parsing them (about 2.5 s of each
#   batch under the sanitizers). Off in the optimised tree, so that a source that forgets an include still
#   fails to compile there.
function(korv_default_pch target)
  if(NOT KORV_PCH)
    return()
  endif()
  set(headers <algorithm> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional> <string>
              <string_view> <vector>)
  set(found "")
  foreach(source IN LISTS ARGN)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(EXISTS "${path}")
      file(STRINGS "${path}" lines REGEX "^#include <(nlohmann/json\\.hpp|gtest/gtest\\.h|gmock/gmock\\.h)>")
      list(APPEND found ${lines})
    endif()
  endforeach()
  foreach(header nlohmann/json.hpp gtest/gtest.h gmock/gmock.h)
    if("#include <${header}>" IN_LIST found)
      list(APPEND headers <${header}>)
    endif()
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# korv_shared_pch(<target> <name> HEADERS <headers...> [LIBS <targets...>] [DEFINITIONS <definitions...>])
#   With KORV_PCH, <target> loads the precompiled header korv_pch_<name>, made once for every program that
#   shares it (the test programs, the test tools, the benchmark checks) instead of once per program: about
#   5 s of a sanitizer tree per program. korv_pch_<name> is compiled with the definitions and include
#   paths of LIBS and DEFINITIONS, which every program that shares it must have too (more is fine: clang
#   and g++ take a precompiled header under further definitions, not under fewer or other ones).
function(korv_shared_pch target name)
  if(NOT KORV_PCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "HEADERS;LIBS;DEFINITIONS" ${ARGN})
  if(NOT TARGET korv_pch_${name})
    set(stub ${CMAKE_BINARY_DIR}/korv_pch/${name}.cpp)
    file(CONFIGURE OUTPUT ${stub} CONTENT "// The precompiled header's own compilation unit.\n")
    add_library(korv_pch_${name} OBJECT ${stub})
    target_link_libraries(korv_pch_${name} PRIVATE ${A_LIBS})
    target_compile_definitions(korv_pch_${name} PRIVATE ${A_DEFINITIONS})
    target_precompile_headers(korv_pch_${name} PRIVATE ${A_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM korv_pch_${name})
endfunction()

# The headers nearly every test program parses, precompiled once for all of them.
set(KORV_TEST_PCH_HEADERS <algorithm> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional> <string>
                          <string_view> <vector> <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>)

# korv_area(<name> [DEPS <targets...>] [PCH <headers...>])
#   One static library per area: every .cpp under src/<name>/ (recursively), include root src/.
#   DEPS are other areas (by name) or imported targets; they are linked PUBLIC.
function(korv_area name)
  cmake_parse_arguments(A "" "" "DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT sources)
    # An area being started has headers only so far.
    add_library(korv_${name} INTERFACE)
    add_library(korv::${name} ALIAS korv_${name})
    target_include_directories(korv_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    foreach(dep IN LISTS A_DEPS)
      if(TARGET korv_${dep})
        target_link_libraries(korv_${name} INTERFACE korv_${dep})
      else()
        target_link_libraries(korv_${name} INTERFACE ${dep})
      endif()
    endforeach()
    return()
  endif()
  add_library(korv_${name} STATIC ${sources})
  add_library(korv::${name} ALIAS korv_${name})
  target_include_directories(korv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(dep IN LISTS A_DEPS)
    if(TARGET korv_${dep})
      target_link_libraries(korv_${name} PUBLIC korv_${dep})
    else()
      target_link_libraries(korv_${name} PUBLIC ${dep})
    endif()
  endforeach()
  target_link_libraries(korv_${name} PUBLIC Threads::Threads)
  # The area's sources compiled in batches: each batch parses the shared headers once. An area that sets
  # its own batches (rest) keeps them.
  if(KORV_UNITY_AREAS)
    get_target_property(own_unity korv_${name} UNITY_BUILD)
    if(NOT own_unity)
      set_target_properties(korv_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KORV_UNITY_BATCH})
      # g++ takes the batched sources for headers and warns about every type in an anonymous namespace
      # that a class of the batch holds; within one library that is harmless.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(korv_${name} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
  endif()
  if(A_PCH)
    target_precompile_headers(korv_${name} PRIVATE ${A_PCH})
  else()
    korv_default_pch(korv_${name} ${sources})
  endif()
endfunction()

# korv_test_program(<target> <label> SOURCES <files...> [LIBS <targets...>] [PCH <headers...>] [FILTER <filter>])
#   A GoogleTest program of area <label>'s test sources (include roots src/ and tests/), registered with
#   ctest as one entry per suite (<label>.<Suite>, label <label>); FILTER (a GoogleTest filter of positive
#   patterns) keeps only the tests it matches.
function(korv_test_program target label)
  cmake_parse_arguments(A "" "FILTER" "SOURCES;LIBS;PCH;APART" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    KORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KORV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(A_PCH)
    target_precompile_headers(${target} PRIVATE ${A_PCH})
  else()
    # Every test program links an area, and so the foundation area's definitions.
    korv_shared_pch(${target} tests HEADERS ${KORV_TEST_PCH_HEADERS}
      LIBS korv_foundation GTest::gtest GTest::gmock nlohmann_json::nlohmann_json
      DEFINITIONS KORV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KORV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  endif()
  # Test sources compiled in batches: each batch parses the test framework and the area's headers once.
  if(KORV_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KORV_UNITY_BATCH})
    # g++ takes the batched sources for headers and warns about every test fixture in an anonymous
    # namespace; in one test program that is harmless.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  # One ctest entry per suite, listed from the binary when ctest runs.
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  file(GENERATE OUTPUT ${suites_file} CONTENT
"set(KORV_SUITES_AREA \"${label}\")
set(KORV_SUITES_BINARY \"$<TARGET_FILE:${target}>\")
set(KORV_SUITES_WORKDIR \"${CMAKE_CURRENT_BINARY_DIR}\")
set(KORV_SUITES_FILTER \"${A_FILTER}\")
set(KORV_SUITES_APART \"${A_APART}\")
include(\"${CMAKE_SOURCE_DIR}/cmake/KorvTestSuites.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${suites_file})
endfunction()

# korv_area_tests(<name> [LIBS <targets...>] [PCH <headers...>] [APART <suites...>])
#   One GoogleTest binary per area (test_<name>) from every .cpp in tests/<name>/, registered with ctest
#   under label <name>. The tests of an APART suite each run as an entry of their own, beside the area's
#   other entries: for suites of long peer runs that wait on protocol timers, each in a test bed (network
#   namespaces, directories) of its own process, so that nothing of theirs is shared.
function(korv_area_tests name)
  cmake_parse_arguments(A "" "" "LIBS;PCH;APART" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  korv_test_program(test_${name} ${name} SOURCES ${sources} LIBS korv_${name} ${A_LIBS} PCH ${A_PCH}
    APART ${A_APART})
endfunction()

# korv_tsan_tests(<name> SOURCES <files in tests/<name>/...> [FILTER <filter>] [LIBS <targets...>])
#   In the ThreadSanitizer tree only: a small program tsan_<name> of the area's concurrency test sources
#   (stress runs, many request threads, lock-order checks), ctest label tsan-<name>, so that an area gets
#   its thread checks without building its whole test program under TSan. FILTER keeps the concurrency
#   suites of sources that hold other tests too. `make test-tsan` runs the areas of TSAN_SUITES.
function(korv_tsan_tests name)
  if(NOT KORV_TSAN)
    return()
  endif()
  cmake_parse_arguments(A "" "FILTER" "SOURCES;LIBS" ${ARGN})
  # In the area program's order (its sources are globbed, sorted), so that the batches meet its headers
  # as that program's batches do.
  list(SORT A_SOURCES)
  list(TRANSFORM A_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/tests/${name}/)
  korv_test_program(tsan_${name} tsan-${name} SOURCES ${A_SOURCES} LIBS korv_${name} ${A_LIBS} FILTER "${A_FILTER}")
endfunction()
