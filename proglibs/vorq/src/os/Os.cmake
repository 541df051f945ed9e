# What the runtime asks of the operating system: stream sockets over asio (standalone and
# header-only), descriptors, private files and their locks, access lists, and the platform's own
# cryptography. What differs between systems is in a file per system, behind os/platform.hpp and
# os/socket_platform.hpp.
set(vorq_os_dir ${CMAKE_CURRENT_LIST_DIR})
target_sources(vorq_obj PRIVATE ${vorq_os_dir}/endpoint.cpp ${vorq_os_dir}/platform.cpp ${vorq_os_dir}/crypto.cpp
                               ${vorq_os_dir}/socket.cpp)
if(WIN32)
  set(vorq_os_platform ${vorq_os_dir}/platform_win32.cpp ${vorq_os_dir}/security_win32.cpp)
  set(vorq_os_socket_platform ${vorq_os_dir}/socket_win32.cpp)
  # The access lists of the runtime's files.
  target_link_libraries(vorq_obj PUBLIC advapi32)
  target_link_libraries(vorq PRIVATE advapi32)
else()
  set(vorq_os_platform ${vorq_os_dir}/platform_posix.cpp)
  set(vorq_os_socket_platform ${vorq_os_dir}/socket_posix.cpp)
endif()
target_sources(vorq_obj PRIVATE ${vorq_os_platform} ${vorq_os_socket_platform})
# The HMAC and the random nonces of the TCP handshake's proofs come from the platform's own
# cryptography: CNG (bcrypt.dll) on Windows, libgcrypt elsewhere.
if(WIN32)
  target_sources(vorq_obj PRIVATE ${vorq_os_dir}/crypto_win32.cpp)
  target_link_libraries(vorq_obj PUBLIC bcrypt)
  target_link_libraries(vorq PRIVATE bcrypt)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  target_sources(vorq_obj PRIVATE ${vorq_os_dir}/crypto_gcrypt.cpp)
  target_link_libraries(vorq_obj PUBLIC PkgConfig::GCRYPT)
  target_link_libraries(vorq PRIVATE PkgConfig::GCRYPT)
endif()
# How the runtime uses asio, as a target of its own: the white-box tests that reach the
# platform layer (socket_platform.hpp) compile against asio exactly as the runtime does.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(vorq_asio INTERFACE)
target_include_directories(vorq_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(vorq_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
  # Windows 7 and later, for WSAPoll and the socket calls asio uses.
  target_compile_definitions(vorq_asio INTERFACE _WIN32_WINNT=0x0601)
endif()
target_link_libraries(vorq_obj PRIVATE vorq_asio)
if(WIN32)
  target_link_libraries(vorq_obj PUBLIC ws2_32 mswsock)
  # Part of vorq's interface, so that a program linking vorq::vorq from the package links the
  # socket libraries the runtime is built on too.
  target_link_libraries(vorq PUBLIC ws2_32 mswsock)
endif()
# asio issues std::atomic_thread_fence, which GCC warns about under the thread sanitizer; the
# fences it uses guard nothing this transport relies on (it makes no use of asio's reactor).
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-Wno-tsan VORQ_HAVE_WNO_TSAN)
if(VORQ_HAVE_WNO_TSAN)
  set_source_files_properties(${vorq_os_dir}/socket.cpp ${vorq_os_socket_platform}
                              TARGET_DIRECTORY vorq_obj PROPERTIES COMPILE_OPTIONS -Wno-tsan)
endif()
