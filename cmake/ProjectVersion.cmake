# One version for the build: the CMake project version, set by project() in the root
# CMakeLists.txt. The shared libraries carry it (project_add_library: libNAME.so.1.0.0 with the
# SONAME libNAME.so.1; on Windows the DLL's image version and a version resource), and the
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
