# qv_include_root_dir(FOLDER OUT_VAR): the include root of one source folder
# ("platform", "agent/host", "tests/support"): a folder of the build tree
# holding nothing but a symbolic link <root>/<FOLDER> to the source folder, so
# that a header is still named from the source root ("platform/env.h") while
# no other folder's headers are reachable through it.
function(qv_include_root_dir folder out_var)
  string(REPLACE "/" "." _name "${folder}")
  set(_root ${CMAKE_BINARY_DIR}/include-roots/${_name})
  set(_link ${_root}/${folder})
  # Made again when the source tree moved under an existing build tree.
  set(_target ${CMAKE_SOURCE_DIR}/${folder})
  if(NOT IS_DIRECTORY ${_target})
    message(FATAL_ERROR "qv_include_root: no source folder ${folder}")
  endif()
  if(IS_SYMLINK ${_link})
    file(READ_SYMLINK ${_link} _current)
  else()
    set(_current "")
  endif()
  if(NOT _current STREQUAL _target)
    get_filename_component(_parent ${_link} DIRECTORY)
    file(MAKE_DIRECTORY ${_parent})
    file(REMOVE ${_link})
    file(CREATE_LINK ${_target} ${_link} SYMBOLIC)
  endif()
  set(${out_var} ${_root} PARENT_SCOPE)
endfunction()

# qv_include_root(TARGET FOLDER [PUBLIC|PRIVATE|INTERFACE]): adds the include
# root of FOLDER to TARGET (PUBLIC unless told). Each library exposes only its
# own root, so a target sees the headers of exactly the targets it links: a
# missing or upward dependency fails the compile.
function(qv_include_root target folder)
  set(_scope PUBLIC)
  if(ARGC GREATER 2)
    set(_scope ${ARGV2})
  endif()
  qv_include_root_dir(${folder} _root)
  target_include_directories(${target} ${_scope} ${_root})
endfunction()

# The source folder of the current list, relative to the source root
# ("tests/upload"), for qv_include_root.
function(qv_current_folder out_var)
  file(RELATIVE_PATH _folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(${out_var} ${_folder} PARENT_SCOPE)
endfunction()

# qv_add_gtest(NAME SOURCES src... LIBS lib... [ROOTS folder...] [LABELS label...])
# Builds one GoogleTest executable and registers its tests with CTest. It sees
# the headers of its own folder and of what it links; ROOTS names further test
# folders whose header-only helpers it includes ("tests/frame").
# Tests labelled "long" (fuzzing campaigns, stress) are left out of the
# default run; "tsan" marks tests that the TSan run of CI executes.
function(qv_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ROOTS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Its own folder's headers, and those of the targets it links.
  qv_current_folder(_folder)
  foreach(_root ${_folder} ${ARG_ROOTS})
    qv_include_root(${name} ${_root} PRIVATE)
  endforeach()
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
