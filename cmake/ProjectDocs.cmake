# The documentation: installed with the package, and the API reference built from the public
# headers.
#
#   share/doc/datetime/   README.md, LICENSE, CHANGELOG.md and docs/*.md, as in the source tree
#
#   cmake --build <build> --target api-reference   HTML in <build>/api-reference/html/index.html
#
# The reference covers the public headers of the three libraries (the generated version headers
# too), nothing of src/. Their comments are plain // comments above what they describe, the way
# the rest of the code is commented; doxygen-filter.sed hands them to Doxygen as documentation.
# Any warning (a broken reference, markup Doxygen cannot read) fails the target, so that what the
# headers say renders as written; CI builds it (scripts/test.sh).

set(PROJECT_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/datetime)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${PROJECT_DOC_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${PROJECT_DOC_DIR}/docs
        FILES_MATCHING PATTERN "*.md")

# project_add_api_reference()
# Adds the target api-reference once every library has been added; nothing without doxygen.
function(project_add_api_reference)
  find_package(Doxygen QUIET)
  if(NOT DOXYGEN_FOUND)
    message(STATUS "doxygen not found: no target api-reference (Debian: doxygen)")
    return()
  endif()
  find_program(PROJECT_SED sed)
  if(NOT PROJECT_SED)
    message(STATUS "sed not found: no target api-reference")
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY PROJECT_PACKAGED_LIBRARIES)
  set(headers "")
  set(strip_paths "")
  foreach(library IN LISTS libraries)
    get_target_property(dirs ${library} HEADER_DIRS)
    get_target_property(files ${library} HEADER_SET)
    list(APPEND headers ${files})
    list(APPEND strip_paths ${dirs})
  endforeach()
  set(DOXYGEN_PROJECT_NAME "datetime, vorq, vex")
  set(DOXYGEN_PROJECT_NUMBER ${PROJECT_VERSION})
  set(DOXYGEN_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/api-reference)
  set(DOXYGEN_STRIP_FROM_PATH ${strip_paths})
  set(DOXYGEN_STRIP_FROM_INC_PATH ${strip_paths})
  set(DOXYGEN_FULL_PATH_NAMES YES)
  set(DOXYGEN_INPUT_FILTER "${PROJECT_SED} -f ${PROJECT_SOURCE_DIR}/cmake/doxygen-filter.sed")
  set(DOXYGEN_FILTER_SOURCE_FILES YES)
  set(DOXYGEN_EXTRACT_ALL YES)
  set(DOXYGEN_EXTRACT_STATIC YES)
  set(DOXYGEN_HIDE_UNDOC_RELATIONS NO)
  set(DOXYGEN_MARKDOWN_SUPPORT YES)
  set(DOXYGEN_AUTOLINK_SUPPORT YES)
  set(DOXYGEN_GENERATE_HTML YES)
  set(DOXYGEN_GENERATE_LATEX NO)
  set(DOXYGEN_GENERATE_TREEVIEW YES)
  set(DOXYGEN_QUIET YES)
  set(DOXYGEN_WARN_IF_UNDOCUMENTED NO)
  set(DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
  # The export macros expand to nothing here: they are not part of what a declaration says.
  set(DOXYGEN_ENABLE_PREPROCESSING YES)
  set(DOXYGEN_MACRO_EXPANSION YES)
  set(DOXYGEN_EXPAND_ONLY_PREDEF YES)
  set(DOXYGEN_PREDEFINED "VEX_API=" "VORQ_API=" "DATETIME_API=")
  doxygen_add_docs(api-reference ${headers}
                   COMMENT "API reference of the public headers (api-reference/html)")
endfunction()
