# The 32-bit Windows cross build (cmake/toolchain-i686-mingw.cmake): where programs and DLLs go,
# how tests run under wine, and the host headers the cross compiler may see.

# Windows finds a program's DLLs beside it, so every program and DLL of the build goes into one
# directory, together with the MinGW runtime DLLs.
if(NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endif()
# win32_find_runtime_dll(<variable> NAMES...): the first of NAMES the cross compiler has, as a
# full path; a fatal error when it has none.
function(win32_find_runtime_dll variable)
  foreach(name IN LISTS ARGN)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    # A name the compiler does not know comes back as it was given.
    if(IS_ABSOLUTE "${path}" AND EXISTS "${path}")
      file(REAL_PATH "${path}" path)
      set(${variable} ${path} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  list(JOIN ARGN ", " names)
  message(FATAL_ERROR "none of ${names} found beside ${CMAKE_CXX_COMPILER}")
endfunction()
# libgcc's DLL is named after the unwinder the compiler was built with: DWARF tables (dw2, what
# Debian's i686 compilers use) or setjmp/longjmp (sjlj).
win32_find_runtime_dll(win32_libgcc libgcc_s_dw2-1.dll libgcc_s_sjlj-1.dll)
win32_find_runtime_dll(win32_winpthread libwinpthread-1.dll)
win32_find_runtime_dll(win32_libstdcxx libstdc++-6.dll)
# What every module of ours imports (the toolchain file says why these two stay shared); the
# export test lets a module import these besides Windows' own, and libstdc++ not at all.
set(WIN32_RUNTIME_DLLS "")
foreach(path ${win32_libgcc} ${win32_winpthread})
  get_filename_component(name ${path} NAME)
  list(APPEND WIN32_RUNTIME_DLLS ${name})
endforeach()
# What the install carries besides: libstdc++'s DLL, which our modules do not import (they link
# it statically) but a program does when it is built the compiler's default way, as with the
# flags from our .pc files alone. With it in bin/ beside ours, a consumer runs however it links.
get_filename_component(WIN32_CONSUMER_RUNTIME_DLLS ${win32_libstdcxx} NAME)
foreach(path ${win32_libgcc} ${win32_winpthread} ${win32_libstdcxx})
  get_filename_component(name ${path} NAME)
  configure_file(${path} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name} COPYONLY)
endforeach()

# asio is header-only and comes from the host's package. Only its own headers are staged for the
# cross compiler: the host's include directory would hand it Linux system headers. Setting the
# cache entry that the transport's find_path(ASIO_INCLUDE_DIR asio.hpp) fills makes it take the
# staged directory; a directory given on the command line is left alone.
if(NOT ASIO_INCLUDE_DIR)
  find_file(WIN32_HOST_ASIO_HPP asio.hpp PATHS /usr/include /usr/local/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH)
  if(WIN32_HOST_ASIO_HPP)
    get_filename_component(host_asio_dir ${WIN32_HOST_ASIO_HPP} DIRECTORY)
    set(staged ${CMAKE_BINARY_DIR}/asio-include)
    file(MAKE_DIRECTORY ${staged})
    foreach(entry asio.hpp asio)
      if(NOT EXISTS ${staged}/${entry})
        file(CREATE_LINK ${host_asio_dir}/${entry} ${staged}/${entry} SYMBOLIC)
      endif()
    endforeach()
    set(ASIO_INCLUDE_DIR ${staged} CACHE PATH "asio's headers, staged from the host" FORCE)
  else()
    message(WARNING "asio.hpp not found on the host (Debian: libasio-dev)")
  endif()
endif()

# Test programs run under wine. The wine prefix lives in the build directory, so a build needs no
# state from the machine's user and a clean build starts from a clean prefix; mono and gecko are
# switched off because a console test needs neither and wine would try to install them.
find_program(WIN32_WINE wine)
if(WIN32_WINE)
  set(WIN32_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(WIN32_WINE_COMMAND
      ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEARCH=win32 WINEPREFIX=${WIN32_WINEPREFIX}
      "WINEDLLOVERRIDES=mscoree,mshtml=" ${WIN32_WINE})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WIN32_WINE_COMMAND})
  # The first start of wine in a new prefix fills it, which takes several seconds; done here once,
  # so that tests started in parallel never race to create it.
  if(DATETIME_BUILD_TESTS AND NOT EXISTS ${WIN32_WINEPREFIX}/system.reg)
    message(STATUS "Creating the wine prefix for the tests")
    execute_process(COMMAND ${WIN32_WINE_COMMAND} wineboot --init RESULT_VARIABLE wineboot_result
                    OUTPUT_QUIET ERROR_QUIET)
    if(NOT wineboot_result EQUAL 0)
      message(WARNING "wineboot failed (${wineboot_result}); tests under wine may fail")
    endif()
  endif()
elseif(DATETIME_BUILD_TESTS)
  message(WARNING "wine not found: the test programs build but cannot run (Debian: wine wine32:i386)")
endif()

# The demo starts the real server and client programs as processes of their own and ends with
# exit code 0 only when the client's calls all succeeded and the server stopped cleanly: under
# wine, the check that the three DLLs and both programs work together as shipped. Added once the
# whole tree is read, because the examples come after this file.
function(win32_add_demo_test)
  if(DATETIME_BUILD_TESTS AND TARGET datetime-demo)
    add_test(NAME win32_datetime_demo COMMAND datetime-demo --calls 2000 --threads 2)
    # Alone, as the multi-process tests: next to busy tests the shared wineserver stalls it.
    set_tests_properties(win32_datetime_demo PROPERTIES TIMEOUT 120 RUN_SERIAL TRUE
                         LABELS "multiprocess;concurrency;win32")
  endif()
endfunction()
cmake_language(DEFER CALL win32_add_demo_test)
