# The shared-memory link: the sealed memfd region, the byte rings in it and both ends of the link.
# Linux only (memfd, futexes, eventfd); elsewhere the link is never offered.
set(vorq_shm_dir ${CMAKE_CURRENT_LIST_DIR})
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  target_sources(vorq_obj PRIVATE
    ${vorq_shm_dir}/link.cpp
    ${vorq_shm_dir}/link_linux.cpp
    ${vorq_shm_dir}/region.cpp
    ${vorq_shm_dir}/ring.cpp)
else()
  target_sources(vorq_obj PRIVATE ${vorq_shm_dir}/unavailable.cpp)
endif()
