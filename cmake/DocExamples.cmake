# The C++ examples of the documentation, compiled as written. The ```cpp blocks of one document,
# in order, make one source file: a later block may use what an earlier one declared, as a reader
# would. The sources are written when the build is configured, and the build configures again
# when a document changes. The test doc_examples_compile builds them (they are not part of the
# default build, so that a broken example fails a test, with the compiler's words, rather than
# every build).

#
# A document's ```idl blocks are an interface description, which idlc makes a module of that its
# C++ blocks may use (README.md shows one of a user's own so).

# Writes the blocks of `document` fenced as `language` (cpp, idl) to `output`; FATAL_ERROR when
# it has none and `required` is set.
function(project_extract_blocks document language required output)
  file(READ ${PROJECT_SOURCE_DIR}/${document} rest)
  set(source "// The ${language} blocks of ${document}, in order.\n")
  set(blocks 0)
  set(opening "```${language}\n")
  string(LENGTH "${opening}" opening_length)
  while(TRUE)
    string(FIND "${rest}" "${opening}" start)
    if(start EQUAL -1)
      break()
    endif()
    math(EXPR start "${start} + ${opening_length}")
    string(SUBSTRING "${rest}" ${start} -1 rest)
    string(FIND "${rest}" "\n```" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "${document}: a ```cpp block is not closed")
    endif()
    string(SUBSTRING "${rest}" 0 ${end} block)
    math(EXPR blocks "${blocks} + 1")
    string(APPEND source "\n// Block ${blocks}\n${block}\n")
    math(EXPR end "${end} + 4")
    string(SUBSTRING "${rest}" ${end} -1 rest)
  endwhile()
  if(blocks EQUAL 0)
    if(required)
      message(FATAL_ERROR "${document} has no ```${language} block to compile")
    endif()
    file(REMOVE ${output})
    return()
  endif()
  # Written only when it changed, so that configuring again compiles nothing anew.
  set(written "")
  if(EXISTS ${output})
    file(READ ${output} written)
  endif()
  if(NOT written STREQUAL source)
    file(WRITE ${output} "${source}")
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                                               ${PROJECT_SOURCE_DIR}/${document})
endfunction()

set(doc_example_sources)
set(doc_example_modules)
foreach(document README.md docs/settings.md)
  string(MAKE_C_IDENTIFIER ${document} name)
  set(output ${PROJECT_BINARY_DIR}/doc-examples/${name}.cpp)
  project_extract_blocks(${document} cpp TRUE ${output})
  list(APPEND doc_example_sources ${output})
  set(description ${PROJECT_BINARY_DIR}/doc-examples/${name}.idl)
  project_extract_blocks(${document} idl FALSE ${description})
  if(EXISTS ${description})
    vorq_add_interface_module(doc_examples_${name} DESCRIPTION ${description}
                              LIBRARIES datetime)
    set_target_properties(doc_examples_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    list(APPEND doc_example_modules doc_examples_${name})
  endif()
endforeach()
add_library(doc_examples OBJECT EXCLUDE_FROM_ALL ${doc_example_sources})
# What a program of a user links: the libraries' public headers, nothing of the build's own.
target_link_libraries(doc_examples PRIVATE datetime vorq ${doc_example_modules} project_warnings)
add_test(NAME doc_examples_compile
         COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target doc_examples)
set_tests_properties(doc_examples_compile PROPERTIES LABELS build)
