# The socket link (Unix domain sockets and TCP): the backend, the handshake, the listener and the
# server's loops.
set(vorq_socket_dir ${CMAKE_CURRENT_LIST_DIR})
target_sources(vorq_obj PRIVATE
  ${vorq_socket_dir}/runtimedir.cpp
  ${vorq_socket_dir}/handshake.cpp
  ${vorq_socket_dir}/proof.cpp
  ${vorq_socket_dir}/loopcarrier.cpp
  ${vorq_socket_dir}/ownthreadcarrier.cpp
  ${vorq_socket_dir}/ownthreads.cpp
  ${vorq_socket_dir}/serverconnection.cpp
  ${vorq_socket_dir}/serverconnections.cpp
  ${vorq_socket_dir}/serverloop.cpp
  ${vorq_socket_dir}/serversession.cpp
  ${vorq_socket_dir}/servicelistener.cpp
  ${vorq_socket_dir}/settings.cpp
  ${vorq_socket_dir}/socketcarrier.cpp
  ${vorq_socket_dir}/socketbackend.cpp)
