# Warnings are errors on every compiler we build with; sanitizers come from the presets.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)
# Clang checks the lock annotations (see project_threadsafety) wherever it builds our code.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(project_warnings INTERFACE -Wthread-safety)
endif()

# The annotated locks and the macros clang's thread-safety analysis reads,
# common/include/common/threadsafety.hpp. Seen by the libraries' own sources and by the tests that
# reach into them when they build; no public header includes it.
add_library(project_threadsafety INTERFACE)
target_include_directories(project_threadsafety INTERFACE ${PROJECT_SOURCE_DIR}/common/include)

# Nothing replaces our libraries' exported functions from outside: calls between them inside one
# library go straight to them (and may be inlined) rather than through the PLT. ELF targets only.
if(NOT WIN32)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fno-semantic-interposition>)
endif()

# Records and assertions name sources relative to the repository, not to the build machine.
# (C++ only: the Windows build compiles version resources with windres too.)
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=>)

# project_add_library(NAME BUILDING_DEFINE SOURCES...)
# Builds the shared library NAME from the object library NAME_obj. White-box tests link NAME_obj
# directly, so they can reach the classes that the shared library keeps hidden; everything else
# links NAME. BUILDING_DEFINE switches the library's export macro to "export" and is seen only by
# the library's own sources and by those white-box tests.
#
# NAME_obj and the helper targets it links (project_warnings and the like) stay inside the build:
# NAME links NAME_obj privately, so neither reaches NAME's interface nor the installed package
# (cmake/ProjectPackage.cmake). NAME's public headers are the files under include/, a file set
# that is installed with it.
#
# A library made partly from an interface description (vorq_generate_interface) names the
# generated files after GENERATED DIR: DIR/include holds public headers beside include/, DIR/src
# private ones beside src/; the generated sources are among SOURCES.
function(project_add_library name building_define)
  cmake_parse_arguments(arg "" "GENERATED" "" ${ARGN})
  add_library(${name}_obj OBJECT ${arg_UNPARSED_ARGUMENTS})
  target_compile_definitions(${name}_obj PUBLIC ${building_define})
  target_include_directories(${name}_obj PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name}_obj PRIVATE project_warnings project_threadsafety)
  add_library(${name} SHARED)
  target_link_libraries(${name} PRIVATE ${name}_obj)
  file(GLOB_RECURSE public_headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/include/*.h
       ${CMAKE_CURRENT_SOURCE_DIR}/include/*.hpp)
  set(header_dirs ${CMAKE_CURRENT_SOURCE_DIR}/include)
  if(arg_GENERATED)
    target_include_directories(${name}_obj PUBLIC $<BUILD_INTERFACE:${arg_GENERATED}/include>
                                           PRIVATE ${arg_GENERATED}/src)
    # The generated public headers among the sources (by prefix: a path is no regular expression).
    foreach(file IN LISTS arg_UNPARSED_ARGUMENTS)
      string(FIND "${file}" "${arg_GENERATED}/include/" at)
      if(at EQUAL 0)
        list(APPEND public_headers ${file})
      endif()
    endforeach()
    list(APPEND header_dirs ${arg_GENERATED}/include)
  endif()
  target_sources(${name} PUBLIC FILE_SET HEADERS BASE_DIRS ${header_dirs}
                                FILES ${public_headers})
  # The public headers are C++17 (nested namespaces, inline variables); a program that includes
  # them is compiled as C++17 at least.
  target_compile_features(${name} PUBLIC cxx_std_17)
  # Linux: libNAME.so -> libNAME.so.MAJOR (the SONAME) -> libNAME.so.MAJOR.MINOR.PATCH, from the
  # project version (2.0.0: libNAME.so.2). Windows: the DLL's image version MAJOR.MINOR; its full
  # version is in the version resource (cmake/ProjectVersion.cmake).
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION}
                                           SOVERSION ${PROJECT_VERSION_MAJOR})
  if(WIN32)
    # vex.dll, vorq.dll, datetime.dll with import libraries libNAME.dll.a
    set_target_properties(${name} PROPERTIES PREFIX "")
  endif()
  project_split_debug_info(${name})
endfunction()

if(CMAKE_CROSSCOMPILING AND WIN32)
  include(Win32)
endif()
