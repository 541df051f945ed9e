# 32-bit Windows with MinGW-w64 (Debian's g++-mingw-w64-i686-posix). The posix thread model is
# the one whose libstdc++ has std::thread, std::mutex and std::condition_variable.
#
#   cmake --preset win32        (or: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake)
#
# Tests run under wine as the cross-compiling emulator; cmake/Win32.cmake sets that up once the
# build directory is known.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
set(CMAKE_AR ${MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${MINGW_TRIPLE}-objdump CACHE FILEPATH "")

# Headers and libraries come from the MinGW sysroot only; the host's /usr/include must never reach
# the cross compiler (asio is staged on its own by cmake/Win32.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
# A prefix named in CMAKE_PREFIX_PATH holds Windows packages too (this project's, installed with
# `cmake --install`): each is a root of its own, so find_package searches it as given.
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libstdc++ is linked into every module, so a program needs no libstdc++-6.dll.
#
# libgcc stays shared (libgcc_s_dw2-1.dll, which itself needs libwinpthread-1.dll). i686 MinGW
# unwinds with DWARF tables, and each module registers its tables with the unwinder it is linked
# against: with a static libgcc every DLL and the program would carry a private unwinder that
# knows only its own frames, and an exception thrown in vorq.dll and caught in datetime.dll or in
# the program ends in std::terminate. The runtime reports errors as exceptions across exactly
# those boundaries, so all modules share the one unwinder. winpthread is shared along with it,
# so that a process holds one copy of the thread library, not one per module plus libgcc's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++ -shared-libgcc")
# With no __declspec(dllexport) at all in a DLL, ld would export every symbol; a DLL exports what
# its export macro marks and nothing else.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libstdc++ -shared-libgcc -Wl,--exclude-all-symbols")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${CMAKE_SHARED_LINKER_FLAGS_INIT}")
