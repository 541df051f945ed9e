# Interface modules from their descriptions, with idlc (tools/idlc; installed beside this file).
#
#   vorq_add_interface_module(NAME DESCRIPTION file.idl
#                             [IMPORT_DIRS dir...]    # where `import "x.idl";` looks, after the
#                                                    # description's own folder
#                             [SOURCES src...]        # hand-written sources of the same library
#                             [LIBRARIES lib...])     # what its public headers need (the modules
#                                                    # whose value types it imports)
#
# makes the shared library NAME (NAME.dll on Windows) from the description: its interfaces, their
# proxies, stubs, reference codecs, brokers and connector, generated into the build tree at build
# time. Everything is hidden but what the generated export macro (<MODULE>_API) marks; the
# library links vorq::vorq and vex::vex (or the in-tree vorq and vex) publicly, and its users
# include "<module>/interfaces.hpp".
#
#   vorq_generate_interface(DESCRIPTION file.idl OUT_DIR dir [IMPORT_DIRS dir...]
#                           SOURCES_VAR var PUBLIC_HEADERS_VAR var PRIVATE_HEADERS_VAR var)
#
# is the step underneath: it only declares the generation (OUT_DIR/include/<module>/*.hpp,
# OUT_DIR/src/*) and names the files, for a library put together some other way. The target
# <module>_idl runs the generation alone (the global property VORQ_IDL_TARGETS lists them all).
#
# Both need Python 3.7 or newer (python3) on the build machine, also in a cross build. The
# description is read once when CMake configures (its errors stop the configure, as a
# compiler's would stop the build), and again whenever it or one of its imports changes.

include_guard(GLOBAL)

if(NOT DEFINED VORQ_IDLC)
  set(VORQ_IDLC ${CMAKE_CURRENT_LIST_DIR}/idlc/idlc.py)
endif()
file(GLOB vorq_idlc_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/idlc/*.py
     ${CMAKE_CURRENT_LIST_DIR}/idlc/idl/*.py)
if(NOT vorq_idlc_sources)
  get_filename_component(vorq_idlc_dir ${VORQ_IDLC} DIRECTORY)
  file(GLOB vorq_idlc_sources CONFIGURE_DEPENDS ${vorq_idlc_dir}/*.py ${vorq_idlc_dir}/idl/*.py)
endif()
set(VORQ_IDLC_SOURCES ${vorq_idlc_sources} CACHE INTERNAL "idlc's own files")

function(vorq_generate_interface)
  cmake_parse_arguments(arg "" "DESCRIPTION;OUT_DIR;SOURCES_VAR;PUBLIC_HEADERS_VAR;PRIVATE_HEADERS_VAR"
                        "IMPORT_DIRS" ${ARGN})
  if(NOT arg_DESCRIPTION OR NOT arg_OUT_DIR)
    message(FATAL_ERROR "vorq_generate_interface: DESCRIPTION and OUT_DIR are required")
  endif()
  # Looked for here rather than when the file is included: a project that finds the package only
  # for its libraries needs no Python.
  find_package(Python3 3.7 REQUIRED COMPONENTS Interpreter)
  get_filename_component(description ${arg_DESCRIPTION} ABSOLUTE)
  set(import_args "")
  foreach(dir IN LISTS arg_IMPORT_DIRS VORQ_IDL_IMPORT_DIRS)
    list(APPEND import_args -I ${dir})
  endforeach()

  # -B: no bytecode beside idlc, which may sit in a source tree or an installed prefix.
  set(idlc ${Python3_EXECUTABLE} -B ${VORQ_IDLC} ${import_args})
  foreach(what outputs inputs)
    execute_process(COMMAND ${idlc} --list-${what} ${description}
                    OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "idlc cannot read ${arg_DESCRIPTION}:\n${errors}")
    endif()
    string(REGEX REPLACE "\r?\n$" "" listed "${listed}")
    string(REGEX REPLACE "\r?\n" ";" ${what} "${listed}")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${inputs})

  set(all "")
  set(sources "")
  set(public_headers "")
  set(private_headers "")
  foreach(relative IN LISTS outputs)
    set(file ${arg_OUT_DIR}/${relative})
    list(APPEND all ${file})
    if(relative MATCHES "^include/")
      list(APPEND public_headers ${file})
    elseif(relative MATCHES "\\.cpp$")
      list(APPEND sources ${file})
    else()
      list(APPEND private_headers ${file})
    endif()
  endforeach()
  file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${description})
  add_custom_command(OUTPUT ${all}
                     COMMAND ${idlc} --out ${arg_OUT_DIR} ${description}
                     DEPENDS ${inputs} ${VORQ_IDLC_SOURCES}
                     COMMENT "idlc: the C++ of ${shown}"
                     VERBATIM)
  # <module>_idl generates alone, for tools that read the sources without building them.
  string(REGEX MATCH "include/([a-z0-9]+)/" module "${outputs}")
  add_custom_target(${CMAKE_MATCH_1}_idl DEPENDS ${all})
  set_property(GLOBAL APPEND PROPERTY VORQ_IDL_TARGETS ${CMAKE_MATCH_1}_idl)
  if(arg_SOURCES_VAR)
    set(${arg_SOURCES_VAR} ${sources} PARENT_SCOPE)
  endif()
  if(arg_PUBLIC_HEADERS_VAR)
    set(${arg_PUBLIC_HEADERS_VAR} ${public_headers} PARENT_SCOPE)
  endif()
  if(arg_PRIVATE_HEADERS_VAR)
    set(${arg_PRIVATE_HEADERS_VAR} ${private_headers} PARENT_SCOPE)
  endif()
endfunction()

function(vorq_add_interface_module name)
  cmake_parse_arguments(arg "" "DESCRIPTION" "IMPORT_DIRS;SOURCES;LIBRARIES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_idl)
  vorq_generate_interface(DESCRIPTION ${arg_DESCRIPTION} OUT_DIR ${out_dir}
                          IMPORT_DIRS ${arg_IMPORT_DIRS}
                          SOURCES_VAR sources PUBLIC_HEADERS_VAR public_headers
                          PRIVATE_HEADERS_VAR private_headers)
  add_library(${name} SHARED ${sources} ${private_headers} ${arg_SOURCES})
  target_sources(${name} PUBLIC FILE_SET HEADERS BASE_DIRS ${out_dir}/include
                                FILES ${public_headers})
  target_include_directories(${name} PRIVATE ${out_dir}/src)
  # The generated export macro exports on Windows while the library itself builds.
  string(REGEX MATCH "include/([a-z0-9]+)/" module "${public_headers}")
  string(TOUPPER "${CMAKE_MATCH_1}" module)
  target_compile_definitions(${name} PRIVATE ${module}_BUILDING)
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
  if(WIN32)
    set_target_properties(${name} PROPERTIES PREFIX "")
  endif()
  target_compile_features(${name} PUBLIC cxx_std_17)
  if(TARGET vorq::vorq)
    target_link_libraries(${name} PUBLIC vorq::vorq vex::vex)
  else()
    target_link_libraries(${name} PUBLIC vorq vex)
  endif()
  target_link_libraries(${name} PUBLIC ${arg_LIBRARIES})
endfunction()
