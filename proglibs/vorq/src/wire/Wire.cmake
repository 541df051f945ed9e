# Frames and what speaks them over any carrier: the frame header, the reader that cuts whole
# frames out of a byte source, the wire dump, the frame budget, and the client session.
set(vorq_wire_dir ${CMAKE_CURRENT_LIST_DIR})
target_sources(vorq_obj PRIVATE
  ${vorq_wire_dir}/callslots.cpp
  ${vorq_wire_dir}/clientsession.cpp
  ${vorq_wire_dir}/frame.cpp
  ${vorq_wire_dir}/framedump.cpp
  ${vorq_wire_dir}/framereader.cpp
  ${vorq_wire_dir}/framewriter.cpp)
