#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorq/export.hpp"
#include "vorq/socketbackend.hpp"

namespace kov::proglibs::vorq {

// One client connection of a server, as the server saw it when it answered a status request.
struct ClientStatus {
  // Who is at the other end: "unix peer pid 123", "tcp 127.0.0.1:45678".
  std::string peer;
  // What carries its calls: "unix", "tcp", or "shared memory" (beside the socket).
  std::string link;
  // How long ago its handshake was accepted, in milliseconds.
  std::uint64_t connectedMs = 0;
  // Requests the server has run for it (the connect request included), and those running now:
  // a connection's requests run one at a time, so 0 or 1.
  std::uint64_t callsAnswered = 0;
  std::uint32_t callsInFlight = 0;
  // The entries of the connection's stub table (the server's objects the client holds
  // references to, object id 0 included) and of its proxy table (the client's objects the server
  // holds).
  std::uint32_t stubs = 0;
  std::uint32_t proxies = 0;
};

// What a running server says about one of its services.
struct ServerStatus {
  std::string service;
  // Where it listens ("unix:PATH", "tcp:HOST:PORT") and the links it offers there: the socket's
  // kind, then "shared memory" when it grants that link.
  std::string endpoint;
  std::vector<std::string> links;
  // The server's process id, and how long the service has been served, in milliseconds.
  std::uint32_t processId = 0;
  std::uint64_t uptimeMs = 0;
  // Its open client connections, oldest first. A server with very many lists only as many as fit
  // in one answer; clientCount says how many there were.
  std::uint32_t clientCount = 0;
  std::vector<ClientStatus> clients;
};

// Asks the running server of `service` what it serves, over the runtime's own connection: found
// as a client would find it (`selector`, else settings.endpoint, else the per-user default
// location), with the same proof of who both ends are (on a Unix socket the server admits only
// its own user; on TCP both prove that they know the secret the server published in the user's
// runtime directory). The server answers the request itself: the service's modules hear nothing
// of it, make no stub for it and do not count it as a client. Throws ConnectionError when no
// server answers, or when the server is of a version that predates status requests.
VORQ_API ServerStatus QueryServerStatus(const std::string& service,
                                        const Settings& settings = Settings::FromEnvironment(),
                                        const std::string& selector = "");

}  // namespace kov::proglibs::vorq
