# wispmark_library(name SOURCES ... [DEPS ...]): a static library whose headers are included
# from the repository's root, e.g. #include "searcher/kernels/exact_kernel.h".
function(wispmark_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# wispmark_test_code(source ...): the flags of the tests' own sources (those named relative to the
# folder, not the product's, which keep theirs). -O1: they compile in half the time of -O3, and a
# test's time is spent in the product and the shared reference. GCC 12 reports false positives
# inside std::string and std::regex at -O3 and under the sanitizers.
function(wispmark_test_code)
  foreach(source IN LISTS ARGN)
    if(NOT IS_ABSOLUTE "${source}")
      set_property(SOURCE ${source} PROPERTY COMPILE_OPTIONS
                   -O1 $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict> $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
    endif()
  endforeach()
endfunction()

# wispmark_test(name SOURCES ... [DEPS ...] [LABELS ...] [SHARDS n] [COST seconds]): a GoogleTest
# binary registered with CTest. Labels: "fast" runs in every local run, "slow" only in CI and on
# demand (ctest -L fast). SHARDS n registers it as n tests, name_1_of_n to name_n_of_n, each running
# every n-th of its cases (GoogleTest's own sharding), so that a long binary shares the cores with
# the rest. COST, its seconds in the slowest build, lets a fresh tree's ctest -j start it first
# rather than last.
function(wispmark_test name)
  cmake_parse_arguments(ARG "" "SHARDS;COST" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS fast)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  wispmark_test_code(${ARG_SOURCES})
  if(NOT ARG_SHARDS OR ARG_SHARDS EQUAL 1)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" COST ${ARG_COST})
    return()
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  math(EXPR cost "${ARG_COST} / ${ARG_SHARDS}")
  foreach(shard RANGE ${last})
    math(EXPR ordinal "${shard} + 1")
    set(test ${name}_${ordinal}_of_${ARG_SHARDS})
    add_test(NAME ${test} COMMAND ${name})
    # A shard that the filter leaves empty passes; every case still runs in exactly one shard.
    set_tests_properties(${test} PROPERTIES LABELS "${ARG_LABELS}" COST ${cost}
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()
