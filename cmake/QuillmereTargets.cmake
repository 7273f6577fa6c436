# qm_library(<name> <dir> [DIRS <more dirs...>] PUBLIC <deps...>): a static library of every .cpp
# directly in <dir> (and in each of DIRS).
function(qm_library name dir)
  cmake_parse_arguments(ARG "" "" "PUBLIC;DIRS" ${ARGN})
  set(sources)
  foreach(d ${dir} ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${d}/*.cpp")
    # A program's entry point beside a library's sources (QuillmereHost/main.cpp) is the program's own.
    list(FILTER found EXCLUDE REGEX "/main\\.cpp$")
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC})
  endif()
endfunction()

# qm_program(<name> <source> LIBS <libs...>): a program built from one source file, when it exists.
function(qm_program name source)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(EXISTS "${PROJECT_SOURCE_DIR}/${source}")
    add_executable(${name} "${PROJECT_SOURCE_DIR}/${source}")
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# qm_test_dir(<name> <dir> LIBS <libs...> [RESOURCE_LOCK <lock>]): one GoogleTest executable of every
# *Test.cpp in tests/<dir>, each test registered with ctest.
function(qm_test_dir name dir)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "LIBS" ${ARGN})
  set(lock)
  if(ARG_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  set_property(GLOBAL APPEND PROPERTY QM_TEST_DIRS "${dir}")
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${dir}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  qm_reuse_precompiled_headers(${name} FROM qm_test_support)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "QM_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp" ${lock})
endfunction()

# qm_check_test_files(): fails the configuration when a tests/**/*Test.cpp lies in a folder that no
# qm_test_dir builds, so a test is never silently left out of every run.
function(qm_check_test_files)
  get_property(dirs GLOBAL PROPERTY QM_TEST_DIRS)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/tests/*Test.cpp")
  set(orphans)
  foreach(test ${tests})
    get_filename_component(dir "${test}" DIRECTORY)
    if(NOT dir IN_LIST dirs)
      list(APPEND orphans "tests/${test}")
    endif()
  endforeach()
  if(orphans)
    list(JOIN orphans "\n  " listed)
    message(FATAL_ERROR "These test files belong to no test target; add a qm_test_dir for their folder "
                        "in tests/CMakeLists.txt or move them into one:\n  ${listed}")
  endif()
endfunction()

# qm_precompile_headers(<target> <headers...>): compiles the given headers once for <target>, ahead of
# each of its sources. Used for the large headers nearly every source includes (the standard library,
# JSON, GoogleTest), so that each of the many test files does not parse them again.
function(qm_precompile_headers target)
  if(QM_PCH AND TARGET ${target})
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# qm_reuse_precompiled_headers(<target> FROM <donor>): <target> uses <donor>'s precompiled headers. Both
# must be compiled with the same definitions and code-generation options: g++ silently reads the
# headers again when they differ, clang refuses to build.
function(qm_reuse_precompiled_headers target)
  cmake_parse_arguments(ARG "" "FROM" "" ${ARGN})
  if(QM_PCH AND TARGET ${target} AND TARGET ${ARG_FROM})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      target_precompile_headers(${target} REUSE_FROM ${ARG_FROM})
    endif()
  endif()
endfunction()
