#pragma once

#include <functional>
#include <string>

#include "vorq/export.hpp"

namespace kov::proglibs::vorq {

// What the runtime's default Connector reactions report about connections.
struct ConnectionEvent {
  enum class Kind {
    ClientConnected,     // a server accepted a client connection
    ClientDisconnected,  // a server's client connection closed
    ConnectionClosed,    // a client's connection closed
    ServiceStopped,      // a server stopped offering its service
    ServiceStarted,      // a socket server listens for its service; `endpoint` says where
  };
  Kind kind;
  // The service the connection belongs to; empty when the connection was already gone (a client
  // connection that closed because its last holder let go).
  std::string service;
  // The peer as the transport names it (ConnectionHandler::Describe); may be empty.
  std::string peer;
  // ServiceStarted: the endpoint the service is bound to, as "unix:PATH" or "tcp:HOST:PORT" with
  // the port the system chose when port 0 was asked for. Empty for the other kinds.
  std::string endpoint{};
};

// Installs the process's event sink (empty: events are dropped, the default). The sink may be
// called on any thread, also while a connection is being torn down; it must not block for long,
// and anything it throws is dropped.
VORQ_API void SetEventSink(std::function<void(const ConnectionEvent&)> sink);

}  // namespace kov::proglibs::vorq
