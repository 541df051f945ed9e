# The shared-memory link: the byte rings in one mapping and both ends of the link. Linux: a sealed
# memfd, futexes and an eventfd, set up over Unix sockets. Windows: a section and events opened by
# name, set up over loopback TCP. Elsewhere the link is never offered.
set(vorq_shm_dir ${CMAKE_CURRENT_LIST_DIR})
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  target_sources(vorq_obj PRIVATE
    ${vorq_shm_dir}/clientchannel.cpp
    ${vorq_shm_dir}/clientchannel_linux.cpp
    ${vorq_shm_dir}/layout.cpp
    ${vorq_shm_dir}/multiwriter.cpp
    ${vorq_shm_dir}/poller.cpp
    ${vorq_shm_dir}/serverend.cpp
    ${vorq_shm_dir}/serverend_linux.cpp
    ${vorq_shm_dir}/region.cpp
    ${vorq_shm_dir}/ring.cpp
    ${vorq_shm_dir}/spin.cpp
    ${vorq_shm_dir}/wake.cpp)
elseif(WIN32)
  target_sources(vorq_obj PRIVATE
    ${vorq_shm_dir}/clientchannel.cpp
    ${vorq_shm_dir}/clientchannel_win32.cpp
    ${vorq_shm_dir}/layout.cpp
    ${vorq_shm_dir}/multiwriter.cpp
    ${vorq_shm_dir}/poller.cpp
    ${vorq_shm_dir}/serverend.cpp
    ${vorq_shm_dir}/serverend_win32.cpp
    ${vorq_shm_dir}/section_win32.cpp
    ${vorq_shm_dir}/ring.cpp
    ${vorq_shm_dir}/spin.cpp
    ${vorq_shm_dir}/wake.cpp)
else()
  # The servers' loops run their hot sets of connections, empty here, all the same.
  target_sources(vorq_obj PRIVATE
    ${vorq_shm_dir}/poller.cpp
    ${vorq_shm_dir}/spin.cpp
    ${vorq_shm_dir}/unavailable.cpp)
endif()
