# The package test: installs a build to a fresh prefix inside the build tree, checks what landed
# there, then builds this folder's program against the prefix twice, the way another project
# would: once with CMake given nothing but -DCMAKE_PREFIX_PATH=<prefix> (and, for a cross build,
# the toolchain file installed there), once with the compiler and the flags pkg-config reads from
# the installed .pc files. Both programs and every installed program must run from there; for
# Windows under wine with the prefix's bin/ as their DLL path, the steps of docs/windows.md. cmake/ProjectPackage.cmake registers
# it as the CTest test package_consumer:
#
#   cmake -DBUILD_DIR=<build> -DCONFIG=<config> -DWORK_DIR=<dir> -DSOURCE_DIR=<this folder>
#         -DGENERATOR=<generator> -DVERSION=<x.y.z> -DLIBDIR=lib -DBINDIR=bin -DDOCDIR=share/doc/datetime
#         -DOBJDUMP=<objdump>
#         -DLIBRARIES=<built library files, |-separated> -DSPLIT_DEBUG_INFO=<0|1>
#         -DPROGRAMS=<program names, |-separated> [-DPKG_CONFIG=<pkg-config>] -DCXX=<compiler>
#         [-DCXX_FLAGS=...] [-DEXE_LINKER_FLAGS=...]
#         [-DEMULATOR=<command, |-separated> -DWINDOWS=ON]
#         -P check-package.cmake
#
# Everything it writes goes under WORK_DIR, which it empties first.

cmake_minimum_required(VERSION 3.25)
foreach(variable BUILD_DIR WORK_DIR SOURCE_DIR GENERATOR VERSION LIBDIR BINDIR DOCDIR OBJDUMP LIBRARIES
                 CXX)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "check-package: -D${variable}=... is required")
  endif()
endforeach()
foreach(list_variable LIBRARIES PROGRAMS EMULATOR)
  string(REPLACE "|" ";" ${list_variable} "${${list_variable}}")
endforeach()
string(REGEX MATCH "^[0-9]+" version_major "${VERSION}")

set(prefix ${WORK_DIR}/prefix)
set(cmake_dir ${prefix}/${LIBDIR}/cmake/datetime)
set(pc_dir ${prefix}/${LIBDIR}/pkgconfig)
set(doc_dir ${prefix}/${DOCDIR})
if(WINDOWS)
  set(exe_suffix .exe)
  # The consumer finds the DLLs in the prefix's bin/ through wine's search path.
  string(REPLACE "/" "\\" windows_bin "Z:${prefix}/${BINDIR}")
  set(run_prefix ${CMAKE_COMMAND} -E env "WINEPATH=${windows_bin}" ${EMULATOR})
else()
  set(exe_suffix "")
  set(run_prefix "")
endif()
set(failures "")

# run(<output variable> COMMAND...): runs COMMAND; stops the test when it fails.
function(run output_variable)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "check-package: failed (${result}): ${command}\n${out}\n${err}")
  endif()
  set(${output_variable} "${out}" PARENT_SCOPE)
endfunction()

macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

# --- Install --------------------------------------------------------------------------------
file(REMOVE_RECURSE ${WORK_DIR})
# Compilers and linkers keep their temporary files there too.
file(MAKE_DIRECTORY ${WORK_DIR}/tmp)
set(ENV{TMPDIR} ${WORK_DIR}/tmp)
set(install_command ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
if(CONFIG)
  list(APPEND install_command --config ${CONFIG})
endif()
run(install_log ${install_command})

# --- What the prefix holds ------------------------------------------------------------------
foreach(file
    ${cmake_dir}/datetimeConfig.cmake ${cmake_dir}/datetimeConfigVersion.cmake
    ${cmake_dir}/vexTargets.cmake ${cmake_dir}/vorqTargets.cmake ${cmake_dir}/datetimeTargets.cmake
    ${pc_dir}/vex.pc ${pc_dir}/vorq.pc ${pc_dir}/datetime.pc
    ${prefix}/include/vex/vex.hpp ${prefix}/include/vorq/connector.hpp
    ${prefix}/include/datetime/module.hpp
    ${prefix}/include/vex/version.hpp ${prefix}/include/vorq/version.hpp
    ${prefix}/include/datetime/version.hpp
    ${doc_dir}/README.md ${doc_dir}/LICENSE ${doc_dir}/CHANGELOG.md ${doc_dir}/docs/settings.md
    ${doc_dir}/docs/reliability.md ${doc_dir}/docs/windows.md)
  if(NOT EXISTS ${file})
    fail("not installed: ${file}")
  endif()
endforeach()
# A MinGW consumer's needs: the toolchain, and the compiler's runtime DLLs beside ours, those our
# DLLs import and libstdc++'s for a program that links it shared.
if(WINDOWS)
  set(installed_toolchain ${cmake_dir}/toolchain-i686-mingw.cmake)
  set(windows_needs ${installed_toolchain} ${prefix}/${BINDIR}/libstdc++-6.dll
                    ${prefix}/${BINDIR}/libwinpthread-1.dll)
  file(GLOB libgcc_dll ${prefix}/${BINDIR}/libgcc_s_*.dll)
  if(NOT libgcc_dll)
    fail("not installed: ${prefix}/${BINDIR}/libgcc_s_*.dll")
  endif()
else()
  set(windows_needs "")
endif()
foreach(file IN LISTS windows_needs)
  if(NOT EXISTS ${file})
    fail("not installed: ${file}")
  endif()
endforeach()

# The package names the libraries and what they depend on, nothing of the build: no object
# library, no helper target, no path of the build or source tree.
file(GLOB package_files ${cmake_dir}/*.cmake ${pc_dir}/*.pc)
foreach(file IN LISTS package_files)
  file(READ ${file} content)
  get_filename_component(file_name ${file} NAME)
  if(content MATCHES "[A-Za-z0-9]_obj[^A-Za-z0-9_]|project_[a-z_]+")
    fail("${file_name} names a target of the build only: ${CMAKE_MATCH_0}")
  endif()
  string(FIND "${content}" "${BUILD_DIR}" at)
  if(NOT at EQUAL -1)
    fail("${file_name} names the build tree ${BUILD_DIR}")
  endif()
endforeach()

# Each shared library: installed where its platform looks for it, stripped, with its version.
foreach(built IN LISTS LIBRARIES)
  get_filename_component(file_name ${built} NAME)
  if(WINDOWS)
    set(installed ${prefix}/${BINDIR}/${file_name})
    string(REGEX REPLACE "\\.dll$" "" stem ${file_name})
    set(companions ${prefix}/${LIBDIR}/lib${stem}.dll.a)
  else()
    set(installed ${prefix}/${LIBDIR}/${file_name})
    string(REGEX REPLACE "\\.so\\..*$" "" stem ${file_name})
    set(companions ${prefix}/${LIBDIR}/${stem}.so ${prefix}/${LIBDIR}/${stem}.so.${version_major})
  endif()
  foreach(file ${installed} ${companions})
    if(NOT EXISTS ${file})
      fail("not installed: ${file}")
    endif()
  endforeach()
  if(NOT EXISTS ${installed})
    continue()
  endif()

  run(sections ${OBJDUMP} -h ${installed})
  if(sections MATCHES "\\.debug_info")
    fail("${file_name} is installed with its debug information")
  endif()
  if(SPLIT_DEBUG_INFO)
    if(NOT sections MATCHES "\\.gnu_debuglink")
      fail("${file_name} is installed without a link to its debug information")
    endif()
    if(NOT EXISTS ${built}.debug)
      fail("${built}.debug is missing")
    else()
      run(debug_sections ${OBJDUMP} -h ${built}.debug)
      if(NOT debug_sections MATCHES "\\.debug_info")
        fail("${built}.debug holds no debug information")
      endif()
    endif()
  endif()

  if(WINDOWS)
    # The version resource: VS_FIXEDFILEINFO's signature and structure version, then the file
    # version as two little-endian words (major.minor, patch.0), and the version text in UTF-16.
    string(REPLACE "." ";" components "${VERSION}")
    set(fixed "bd04effe00000100")
    foreach(index 1 0 3 2)
      set(component 0)
      if(index LESS 3)
        list(GET components ${index} component)
      endif()
      math(EXPR low "${component} % 256")
      math(EXPR high "${component} / 256")
      foreach(byte ${low} ${high})
        math(EXPR byte_hex "${byte} + 256" OUTPUT_FORMAT HEXADECIMAL)
        string(SUBSTRING "${byte_hex}" 3 2 byte_hex)
        string(TOLOWER "${byte_hex}" byte_hex)
        string(APPEND fixed "${byte_hex}")
      endforeach()
    endforeach()
    set(text_utf16 "")
    string(LENGTH "${VERSION}" length)
    math(EXPR last "${length} - 1")
    foreach(i RANGE ${last})
      string(SUBSTRING "${VERSION}" ${i} 1 character)
      string(HEX "${character}" character_hex)
      string(APPEND text_utf16 "${character_hex}00")
    endforeach()
    file(READ ${installed} dll_hex HEX)
    string(FIND "${dll_hex}" "${fixed}" at_fixed)
    string(FIND "${dll_hex}" "${text_utf16}" at_text)
    if(at_fixed EQUAL -1 OR at_text EQUAL -1)
      fail("${file_name} carries no version resource of ${VERSION}")
    endif()
  else()
    run(headers ${OBJDUMP} -p ${installed})
    if(NOT headers MATCHES "SONAME +${stem}\\.so\\.${version_major}\n")
      fail("${file_name} has no SONAME ${stem}.so.${version_major}")
    endif()
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "check-package: the installed package is incomplete:\n${failures}")
endif()

# --- The installed programs run from the prefix ---------------------------------------------
foreach(program IN LISTS PROGRAMS)
  run(out ${run_prefix} ${prefix}/${BINDIR}/${program}${exe_suffix} --version)
  if(NOT out MATCHES "^${program} ${VERSION}\r?\n$")
    fail("${program} --version printed \"${out}\", not \"${program} ${VERSION}\"")
  endif()
endforeach()

# --- A CMake project finds the package ------------------------------------------------------
function(check_consumer_output how out)
  set(date "DateTime; year=2024; month=3; day=7; hour=9; minute=5; second=0")
  if(NOT out MATCHES "datetime-consumer: ${date}\r?\n"
     OR NOT out MATCHES "datetime-consumer: dummyMethod reached the server 1 time\\(s\\)"
     OR NOT out MATCHES "datetime-consumer: datetime ${VERSION}, vorq ${VERSION}, vex ${VERSION}\r?\n")
    set(failures "${failures}  the consumer built with ${how} printed:\n${out}\n" PARENT_SCOPE)
  endif()
endfunction()

set(consumer_build ${WORK_DIR}/consumer)
set(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${consumer_build} -G ${GENERATOR}
              -DCMAKE_PREFIX_PATH=${prefix})
if(WINDOWS)
  # The installed toolchain file, not the build's: a consumer has only the prefix.
  list(APPEND configure --toolchain ${installed_toolchain})
else()
  # A sanitizer build's libraries need programs built with the same sanitizer.
  if(CXX_FLAGS)
    list(APPEND configure "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
  endif()
  if(EXE_LINKER_FLAGS)
    list(APPEND configure "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}")
  endif()
endif()
run(configure_log ${configure})
file(STRINGS ${consumer_build}/CMakeCache.txt found_at REGEX "^datetime_DIR:")
if(NOT found_at STREQUAL "datetime_DIR:PATH=${cmake_dir}")
  fail("the consumer found the package elsewhere: ${found_at}")
endif()
run(build_log ${CMAKE_COMMAND} --build ${consumer_build})
run(out ${run_prefix} ${consumer_build}/datetime-consumer${exe_suffix})
check_consumer_output("CMake" "${out}")
# A module of the consumer's own, generated by the installed idlc from its description.
run(out ${run_prefix} ${consumer_build}/greeter-consumer${exe_suffix})
if(NOT out MATCHES "^greeter-consumer: hello consumer on day 7\r?\n$")
  fail("greeter-consumer printed \"${out}\"")
endif()

# --- pkg-config -----------------------------------------------------------------------------
if(PKG_CONFIG)
  # Only the prefix's .pc files: Requires must be met from the package itself.
  set(pkg_config ${CMAKE_COMMAND} -E env "PKG_CONFIG_LIBDIR=${pc_dir}" --unset=PKG_CONFIG_PATH
                 ${PKG_CONFIG})
  run(pc_version ${pkg_config} --modversion datetime)
  string(STRIP "${pc_version}" pc_version)
  if(NOT pc_version STREQUAL VERSION)
    fail("pkg-config --modversion datetime says ${pc_version}")
  endif()
  run(pc_flags ${pkg_config} --cflags --libs datetime)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  foreach(lib datetime vorq vex)
    if(NOT "-l${lib}" IN_LIST pc_flags)
      fail("pkg-config --libs datetime does not name -l${lib}: ${pc_flags}")
    endif()
  endforeach()
  if(WINDOWS)
    # The cross compiler with the .pc files' flags and nothing else, as docs/windows.md shows:
    # libstdc++ is then linked shared, and the program needs the libstdc++-6.dll of the prefix.
    set(cxx_flags "")
  else()
    separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS} ${EXE_LINKER_FLAGS}")
    list(APPEND cxx_flags -Wl,-rpath,${prefix}/${LIBDIR})
  endif()
  file(MAKE_DIRECTORY ${WORK_DIR}/pkg-config)
  set(program ${WORK_DIR}/pkg-config/datetime-consumer${exe_suffix})
  run(compile_log ${CXX} -std=c++17 ${cxx_flags} ${SOURCE_DIR}/main.cpp ${pc_flags} -o ${program})
  if(WINDOWS)
    run(program_headers ${OBJDUMP} -p ${program})
    if(NOT program_headers MATCHES "DLL Name: libstdc\\+\\+-6\\.dll")
      fail("the consumer built with pkg-config imports no libstdc++-6.dll: the test shows nothing")
    endif()
  endif()
  run(out ${run_prefix} ${program})
  check_consumer_output("pkg-config" "${out}")
else()
  message(WARNING "check-package: no pkg-config; the .pc files are not tried")
endif()

if(failures)
  message(FATAL_ERROR "check-package:\n${failures}")
endif()
message(STATUS "check-package: the package installed to ${prefix} builds and runs its consumer")
