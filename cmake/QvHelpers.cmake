# qv_add_gtest(NAME SOURCES src... LIBS lib... [LABELS label...])
# Builds one GoogleTest executable and registers its tests with CTest.
# Tests labelled "long" (fuzzing campaigns, stress) are left out of the
# default run; "tsan" marks tests that the TSan run of CI executes.
function(qv_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Every suite may use the shared fakes and helpers of tests/support.
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qv_test_support GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
      QV_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests"
      QV_BIN_DIR="${QV_OUTPUT_DIR}")
  set(_labels ${ARG_LABELS})
  if(NOT _labels)
    set(_labels unit)
  endif()
  if("tsan" IN_LIST _labels)
    set_property(GLOBAL APPEND PROPERTY QV_TSAN_TEST_TARGETS ${name})
  endif()
  gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${_labels}" TIMEOUT 300)
endfunction()

# Called once at the end of the top-level list: "tsan-tests" builds only the
# test executables that the sanitizer run of CI executes.
function(qv_finish_test_targets)
  get_property(_targets GLOBAL PROPERTY QV_TSAN_TEST_TARGETS)
  add_custom_target(tsan-tests)
  if(_targets)
    add_dependencies(tsan-tests ${_targets})
  endif()
endfunction()
