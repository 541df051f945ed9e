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

# project_add_test(NAME SOURCES... [LIBS libs...])
# One test program. On the host each case is its own CTest test; under an emulator (wine) every
# process start is expensive, so the whole program is one CTest test there. Tests see the annotated
# locks, both for their own shared state and for the private headers of the libraries they reach.
function(project_add_test name)
  cmake_parse_arguments(arg "" "" "LIBS" ${ARGN})
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gmock GTest::gtest GTest::gtest_main
                                        project_warnings project_threadsafety Threads::Threads)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
  endif()
endfunction()
