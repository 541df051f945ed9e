# The socket transport: asio, standalone and header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
target_include_directories(vorq_obj SYSTEM PRIVATE ${ASIO_INCLUDE_DIR})
target_compile_definitions(vorq_obj PRIVATE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
  # Windows 7 and later, for WSAPoll and the socket calls asio uses.
  target_compile_definitions(vorq_obj PRIVATE _WIN32_WINNT=0x0601)
  target_link_libraries(vorq_obj PUBLIC ws2_32 mswsock)
  target_link_libraries(vorq PRIVATE ws2_32 mswsock)
endif()
# asio issues std::atomic_thread_fence, which GCC warns about under the thread sanitizer; the
# fences it uses guard nothing this transport relies on (it makes no use of asio's reactor).
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-Wno-tsan VORQ_HAVE_WNO_TSAN)
if(VORQ_HAVE_WNO_TSAN)
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/socket.cpp PROPERTIES COMPILE_OPTIONS -Wno-tsan)
endif()
