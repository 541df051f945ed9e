# What `cmake --install` puts under the prefix, and how other projects find it:
#
#   bin/        the programs; on Windows also the DLLs and the MinGW runtime DLLs (libgcc's and
#               winpthread's, which every module imports, and libstdc++'s for consumers that
#               link it shared)
#   lib/        libvex.so.X.Y.Z, libvorq.so.X.Y.Z, libdatetime.so.X.Y.Z (the project version) with
#               their SONAME links (libNAME.so.X);
#               on Windows the import libraries libNAME.dll.a
#   include/    vex/, vorq/, datetime/: each library's public headers
#   lib/cmake/datetime/   datetimeConfig.cmake: the imported targets vex::vex, vorq::vorq and
#                         datetime::datetime, one export set per library; on Windows also
#                         toolchain-i686-mingw.cmake, the cross toolchain for consumers
#   lib/cmake/datetime/   also VorqInterfaces.cmake and idlc/: vorq_add_interface_module, which
#                         makes a module of one's own from its description
#   lib/pkgconfig/        vex.pc, vorq.pc, datetime.pc
#   share/datetime/idl/   datetime.idl, which descriptions import for the DateTime value
#
# Installed shared libraries are stripped. Builds that carry debug information (Debug and
# RelWithDebInfo) keep it in NAME.debug beside the library in the build tree, and the installed
# copy names that file in its .gnu_debuglink section; `cmake --install <build> --component
# debuginfo` puts the .debug files, and nothing else, beside the installed libraries, where
# debuggers look for them.
# Release and MinSizeRel builds have no debug information to keep: they are only stripped.

set(project_package_templates ${CMAKE_CURRENT_LIST_DIR})
set(PROJECT_PACKAGE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/datetime)
set(PROJECT_DEBUG_INFO_CONFIGS Debug RelWithDebInfo)
string(REPLACE ";" "," project_debug_info_configs_genex "${PROJECT_DEBUG_INFO_CONFIGS}")
set(project_debug_info_genex "$<CONFIG:${project_debug_info_configs_genex}>")

# Installed programs find the libraries through a path relative to themselves, so the prefix can
# be moved; each library finds its siblings beside itself (project_package_library).
if(NOT WIN32 AND NOT APPLE)
  file(RELATIVE_PATH project_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set(CMAKE_INSTALL_RPATH "$ORIGIN/${project_bin_to_lib}")
endif()

if(NOT CMAKE_OBJCOPY)
  message(WARNING "no objcopy found: shared libraries are installed unstripped")
endif()

# project_split_debug_info(NAME)
# In builds with debug information, copies it out of the shared library NAME into
# $<TARGET_FILE:NAME>.debug after each link. The library in the build tree keeps its own copy,
# for the tests and for debugging in place; the installed one is stripped (see below).
function(project_split_debug_info name)
  if(NOT CMAKE_OBJCOPY)
    return()
  endif()
  set(file $<TARGET_FILE:${name}>)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND "$<IF:${project_debug_info_genex},${CMAKE_OBJCOPY};--only-keep-debug;${file};${file}.debug,${CMAKE_COMMAND};-E;true>"
    COMMAND_EXPAND_LISTS VERBATIM)
endfunction()

# project_package_library(NAME DESCRIPTION text [REQUIRES libraries...] [LIBS_PRIVATE flags...])
# Makes the shared library NAME (from project_add_library) part of the package: installs it with
# its public headers as the imported target NAME::NAME, writes NAME.pc (REQUIRES: the packaged
# libraries it depends on; LIBS_PRIVATE: what a static link would need besides) and, on Windows,
# gives the DLL a version resource.
function(project_package_library name)
  cmake_parse_arguments(arg "" "DESCRIPTION" "REQUIRES;LIBS_PRIVATE" ${ARGN})

  project_add_version_resource(${name} DESCRIPTION "${arg_DESCRIPTION}")
  if(WIN32)
    set(destination ${CMAKE_INSTALL_BINDIR})
  else()
    set(destination ${CMAKE_INSTALL_LIBDIR})
    if(NOT APPLE)
      set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
  endif()

  install(TARGETS ${name} EXPORT ${name}Targets
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT ${name}Targets NAMESPACE ${name}:: DESTINATION ${PROJECT_PACKAGE_CMAKE_DIR})
  set_property(GLOBAL APPEND PROPERTY PROJECT_PACKAGED_LIBRARIES ${name})

  if(CMAKE_OBJCOPY)
    # Runs after the library's own install rule (and its RPATH rewrite) at install time. The
    # installed file may be the stripped one of an earlier install, which CMake leaves in place
    # when it looks up to date; so any old link goes first, and the step can run again.
    set(debug_file $<TARGET_FILE:${name}>.debug)
    install(CODE "
      set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${name}>\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-unneeded --remove-section=.gnu_debuglink
                              \"\${installed}\" COMMAND_ERROR_IS_FATAL ANY)
      if(${project_debug_info_genex})
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" \"--add-gnu-debuglink=${debug_file}\"
                                \"\${installed}\" COMMAND_ERROR_IS_FATAL ANY)
      endif()")
    install(FILES ${debug_file} DESTINATION ${destination} CONFIGURATIONS ${PROJECT_DEBUG_INFO_CONFIGS}
            COMPONENT debuginfo EXCLUDE_FROM_ALL)
  endif()

  # pkg-config: paths relative to the .pc file, so that the prefix given to `cmake --install
  # --prefix` (or a moved prefix) holds.
  set(description "${arg_DESCRIPTION}")
  set(version ${PROJECT_VERSION})
  set(requires "")
  foreach(required IN LISTS arg_REQUIRES)
    list(APPEND requires "${required} = ${PROJECT_VERSION}")
  endforeach()
  list(JOIN requires ", " requires)
  list(JOIN arg_LIBS_PRIVATE " " libs_private)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(pc_prefix "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
    string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
    set(pc_prefix "\${pcfiledir}/${pc_to_prefix}")
  endif()
  configure_file(${project_package_templates}/pkgconfig.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# project_install_programs(TARGETS...)
# Installs user programs into bin/; the package test checks that each runs from there.
function(project_install_programs)
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_property(GLOBAL APPEND PROPERTY PROJECT_INSTALLED_PROGRAMS ${ARGN})
endfunction()

# project_package_finish()
# Writes datetimeConfig.cmake and its version file, and registers the test of the installed
# package. Called once, after every library and program has been added.
function(project_package_finish)
  include(CMakePackageConfigHelpers)
  set(config_dir ${PROJECT_BINARY_DIR}/package)
  configure_package_config_file(${project_package_templates}/datetimeConfig.cmake.in
                                ${config_dir}/datetimeConfig.cmake
                                INSTALL_DESTINATION ${PROJECT_PACKAGE_CMAKE_DIR})
  # A consumer asking for 1.x gets any 1.y.z; 2.0 would change what the libraries export.
  write_basic_package_version_file(${config_dir}/datetimeConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${config_dir}/datetimeConfig.cmake ${config_dir}/datetimeConfigVersion.cmake
                ${project_package_templates}/VorqInterfaces.cmake
          DESTINATION ${PROJECT_PACKAGE_CMAKE_DIR})
  # idlc, for vorq_add_interface_module in other projects; its tests stay here.
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/idlc/ DESTINATION ${PROJECT_PACKAGE_CMAKE_DIR}/idlc
          FILES_MATCHING PATTERN "*.py" PATTERN "tests" EXCLUDE PATTERN "__pycache__" EXCLUDE)

  if(WIN32 AND WIN32_RUNTIME_DLLS)
    # The MinGW runtime DLLs that every module imports, and libstdc++'s for programs built
    # against the package the compiler's default way, go beside the programs and our DLLs.
    list(TRANSFORM WIN32_RUNTIME_DLLS PREPEND ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/
         OUTPUT_VARIABLE runtime_dlls)
    list(TRANSFORM WIN32_CONSUMER_RUNTIME_DLLS PREPEND ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/
         OUTPUT_VARIABLE consumer_runtime_dlls)
    install(PROGRAMS ${runtime_dlls} ${consumer_runtime_dlls} DESTINATION ${CMAKE_INSTALL_BINDIR})
    # The toolchain this build was made with, for consumers' cross builds (docs/windows.md).
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/toolchain-i686-mingw.cmake
            DESTINATION ${PROJECT_PACKAGE_CMAKE_DIR})
  endif()

  if(DATETIME_BUILD_TESTS)
    project_add_package_test()
  endif()
endfunction()

# The package test (examples/consumer/check-package.cmake): installs this build to a prefix in
# the build tree, checks what landed there, and builds and runs the consumer project against it
# the way another project would, with CMake and with pkg-config.
function(project_add_package_test)
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY PROJECT_PACKAGED_LIBRARIES)
  set(library_files "")
  foreach(library IN LISTS libraries)
    list(APPEND library_files $<TARGET_FILE:${library}>)
  endforeach()
  get_property(programs GLOBAL PROPERTY PROJECT_INSTALLED_PROGRAMS)
  set(program_names "")
  foreach(program IN LISTS programs)
    list(APPEND program_names $<TARGET_FILE_BASE_NAME:${program}>)
  endforeach()
  # Lists go to the script |-separated: add_test would split them at their semicolons.
  list(JOIN library_files "|" library_files)
  list(JOIN program_names "|" program_names)
  find_program(PROJECT_PKG_CONFIG NAMES pkgconf pkg-config)
  set(args
    -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DCONFIG=$<CONFIG>
    -DWORK_DIR=${PROJECT_BINARY_DIR}/package-test
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/examples/consumer
    -DGENERATOR=${CMAKE_GENERATOR}
    -DVERSION=${PROJECT_VERSION}
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DBINDIR=${CMAKE_INSTALL_BINDIR}
    -DDOCDIR=${PROJECT_DOC_DIR}
    -DOBJDUMP=${CMAKE_OBJDUMP}
    "-DLIBRARIES=${library_files}"
    -DSPLIT_DEBUG_INFO=$<AND:$<BOOL:${CMAKE_OBJCOPY}>,${project_debug_info_genex}>
    -DPKG_CONFIG=${PROJECT_PKG_CONFIG}
    -DCXX=${CMAKE_CXX_COMPILER}
    "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}"
    "-DEXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
    "-DPROGRAMS=${program_names}")
  if(CMAKE_CROSSCOMPILING)
    string(REPLACE ";" "|" emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
    list(APPEND args "-DEMULATOR=${emulator}" -DWINDOWS=ON)
  endif()
  add_test(NAME package_consumer
           COMMAND ${CMAKE_COMMAND} ${args}
                   -P ${PROJECT_SOURCE_DIR}/examples/consumer/check-package.cmake)
  set_tests_properties(package_consumer PROPERTIES LABELS package TIMEOUT 600)
  if(CMAKE_CROSSCOMPILING)
    # Starts several programs under wine; alone, as the other multi-process tests there.
    set_tests_properties(package_consumer PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()
