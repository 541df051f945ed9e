# The shared-memory link's building blocks: the sealed memfd region and the byte rings in it.
# Linux only (memfd, futexes).
set(vorq_shm_dir ${CMAKE_CURRENT_LIST_DIR})
target_sources(vorq_obj PRIVATE
  ${vorq_shm_dir}/region.cpp
  ${vorq_shm_dir}/ring.cpp)
