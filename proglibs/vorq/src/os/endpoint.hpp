#pragma once

#include <cstdint>
#include <string>

// The address of a service: a Unix socket's path or a TCP host and port.
namespace kov::proglibs::vorq::detail {

struct Endpoint {
  enum class Kind { Unix, Tcp };
  Kind kind = Kind::Unix;
  std::string path;  // Unix
  std::string host;  // Tcp
  std::uint16_t port = 0;

  // The form ParseEndpoint reads: "unix:PATH", "tcp:HOST:PORT" (an IPv6 host in brackets).
  std::string Text() const;
};

// Throws vorq::Error naming the text when it is not an endpoint.
Endpoint ParseEndpoint(const std::string& text);

// Whether `host` names this machine's loopback interface: "localhost", "::1", 127.0.0.0/8.
bool IsLoopbackHost(const std::string& host);

}  // namespace kov::proglibs::vorq::detail
