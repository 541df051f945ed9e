enable_testing()
include(GoogleTest)
if(CMAKE_CROSSCOMPILING)
  # Debian ships GoogleTest's sources; the cross build compiles them with the cross compiler.
  # Its headers are included as system headers, so our warning flags do not apply to them.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # Newer GoogleTest releases define the GTest:: names themselves.
  foreach(gtest_lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${gtest_lib})
      add_library(GTest::${gtest_lib} ALIAS ${gtest_lib})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()

# Every test carries one or more of these CTest labels (ctest -L LABEL runs those that do):
#   unit            a test program of the libraries' own code, in one process
#   concurrency     runs several threads at once, in the test or in the programs it starts; the
#                   thread-sanitizer run (scripts/tsan.sh) runs these
#   multiprocess    starts the real programs as processes of their own
#   shared-library  checks a built library as a whole: what it exports, loading it at run time,
#                   a program built against its public headers only
#   win32           exists only in the 32-bit Windows cross build
#   build           checks of the build rather than of code that runs: that every test has a
#                   label, that clang's thread-safety analysis rejects code breaking a lock rule
#   package         installs the build and builds another project against the installed package
set(PROJECT_TEST_LABELS unit concurrency multiprocess shared-library win32 build package)

# project_add_test(NAME SOURCES... LABELS labels... [LIBS libs...])
# One test program. On the host each case is its own CTest test; under an emulator (wine) every
# process start is expensive, so the whole program is one CTest test there. Every case gets the
# program's LABELS. Tests see the annotated locks, both for their own shared state and for the
# private headers of the libraries they reach.
function(project_add_test name)
  cmake_parse_arguments(arg "" "" "LIBS;LABELS" ${ARGN})
  if(NOT arg_LABELS)
    message(FATAL_ERROR "project_add_test(${name}): LABELS is required")
  endif()
  foreach(label IN LISTS arg_LABELS)
    if(NOT label IN_LIST PROJECT_TEST_LABELS)
      message(FATAL_ERROR "project_add_test(${name}): unknown label ${label} "
                          "(known: ${PROJECT_TEST_LABELS})")
    endif()
  endforeach()
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gmock GTest::gtest GTest::gtest_main
                                        project_warnings project_threadsafety Threads::Threads)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS
                         PROPERTIES TIMEOUT 120)
    # gtest_discover_tests splits a list given in PROPERTIES into separate words, so several
    # labels cannot go that way. CTest reads this file after the one that adds the cases and
    # names them in ${name}_TESTS.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
         "if(${name}_TESTS)\n"
         "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${arg_LABELS}]==])\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# A test that fails when some test of the build has no label, or one not in
# PROJECT_TEST_LABELS. Added once the whole tree is read, so that it sees every directory.
function(project_add_label_check)
  string(REPLACE ";" "," labels "${PROJECT_TEST_LABELS}")
  add_test(NAME project_test_labels
           COMMAND ${CMAKE_COMMAND} -DCTEST=${CMAKE_CTEST_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -DSCRATCH_DIR=${CMAKE_BINARY_DIR}/test-labels
                   -DLABELS=${labels}
                   -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/CheckTestLabels.cmake)
  set_tests_properties(project_test_labels PROPERTIES LABELS build)
endfunction()
cmake_language(DEFER CALL project_add_label_check)
