# One version for the build: the CMake project version, set by project() in the root
# CMakeLists.txt. The shared libraries carry it (project_add_library: libNAME.so.X.Y.Z with the
# SONAME libNAME.so.X; on Windows the DLL's image version and a version resource), and the
# programs print it with --version from a generated header.
#
# It is not the module's wire version: that is what a client and a server compare when they
# connect, a constant of the module that changes only with the protocol.

set(project_version_templates ${CMAKE_CURRENT_LIST_DIR})

# The build's version for the programs. Build-internal, like project_warnings: programs link it,
# the libraries and their package do not.
configure_file(${project_version_templates}/projectversion.hpp.in
               ${PROJECT_BINARY_DIR}/generated/projectversion.hpp @ONLY)
add_library(project_version INTERFACE)
target_include_directories(project_version INTERFACE ${PROJECT_BINARY_DIR}/generated)

# project_add_version_resource(NAME DESCRIPTION text)
# On Windows, compiles a version resource into NAME.dll: the version, the description and the
# file's name, as Windows shows them in a file's properties. Nothing elsewhere.
function(project_add_version_resource name)
  cmake_parse_arguments(arg "" "DESCRIPTION" "" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  set(description "${arg_DESCRIPTION}")
  set(file_name "${name}.dll")
  configure_file(${project_version_templates}/version.rc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${name}_version.rc @ONLY)
  target_sources(${name} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${name}_version.rc)
endfunction()

# project_add_version_header(NAME NAMESPACE ns EXPORT_HEADER header EXPORT_MACRO macro [NOTE text]
#                            [INLINE])
# Gives the library NAME (from project_add_library) the public header NAME/version.hpp, written
# from the project version: the macros <NAME>_VERSION_MAJOR, _MINOR, _PATCH, _STRING and
# <NAME>_VERSION, and the exported function ns::LibraryVersion() that says which version the
# library itself was built as. INLINE: the function is an inline one of the header instead, which
# adds nothing to what the library exports (a library whose exports are fixed). The header is
# installed with the library's other public headers; NOTE, when given, is one more sentence for
# its opening comment.
function(project_add_version_header name)
  cmake_parse_arguments(arg "INLINE" "NAMESPACE;EXPORT_HEADER;EXPORT_MACRO;NOTE" "" ${ARGN})
  string(TOUPPER ${name} prefix)
  set(namespace ${arg_NAMESPACE})
  set(export_header ${arg_EXPORT_HEADER})
  set(export_macro ${arg_EXPORT_MACRO})
  set(version_note "")
  if(arg_NOTE)
    set(version_note "\n// ${arg_NOTE}")
  endif()
  math(EXPR version_number
       "${PROJECT_VERSION_MAJOR} * 10000 + ${PROJECT_VERSION_MINOR} * 100 + ${PROJECT_VERSION_PATCH}")
  set(include_dir ${PROJECT_BINARY_DIR}/generated/${name}/include)
  if(arg_INLINE)
    string(CONCAT version_function
        "// The version of these headers, as ${prefix}_VERSION_STRING gives it.\n"
        "inline const char* LibraryVersion() {\n  return ${prefix}_VERSION_STRING;\n}")
  else()
    string(CONCAT version_function
        "// The version of the library the program runs with, as ${prefix}_VERSION_STRING gives it: a\n"
        "// program built against other headers than those of the library it loaded sees the two differ.\n"
        "${export_macro} const char* LibraryVersion();")
  endif()
  configure_file(${project_version_templates}/libraryversion.hpp.in
                 ${include_dir}/${name}/version.hpp @ONLY)
  if(NOT arg_INLINE)
    configure_file(${project_version_templates}/libraryversion.cpp.in
                   ${PROJECT_BINARY_DIR}/generated/${name}/version.cpp @ONLY)
    target_sources(${name}_obj PRIVATE ${PROJECT_BINARY_DIR}/generated/${name}/version.cpp)
  endif()
  target_include_directories(${name}_obj PUBLIC ${include_dir})
  target_sources(${name} PUBLIC FILE_SET HEADERS BASE_DIRS ${include_dir}
                                FILES ${include_dir}/${name}/version.hpp)
endfunction()
