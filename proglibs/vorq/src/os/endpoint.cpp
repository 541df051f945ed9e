/*
 * Converts endpoint text to an Endpoint and back, and recognises loopback hosts. ParseEndpoint
 * chooses the kind by its prefix, fills only that kind's fields and throws on the first rule the
 * text breaks. It stores an IPv6 host without brackets; Text puts them back when the host contains
 * a colon, so what it writes parses to the same endpoint.
 */
#include "os/endpoint.hpp"

#include <string>

#include "os/platform.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {

std::string Endpoint::Text() const {
  if (kind == Kind::Unix) return "unix:" + path;
  const bool v6 = host.find(':') != std::string::npos;
  return "tcp:" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Endpoint ParseEndpoint(const std::string& text) {
  Endpoint ep;
  const auto bad = [&](const std::string& why) {
    return Error("bad endpoint \"" + text + "\": " + why +
                 " (expected unix:PATH or tcp:HOST:PORT)");
  };
  if (text.rfind("unix:", 0) == 0) {
    if (!HaveUnixSockets()) throw bad("Unix sockets are not available on this system");
    ep.kind = Endpoint::Kind::Unix;
    ep.path = text.substr(5);
    if (ep.path.empty()) throw bad("empty path");
    if (ep.path.find('\0') != std::string::npos) throw bad("NUL in path");
    return ep;
  }
  if (text.rfind("tcp:", 0) != 0) throw bad("unknown scheme");
  ep.kind = Endpoint::Kind::Tcp;
  std::string rest = text.substr(4);
  std::string portText;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      throw bad("unterminated IPv6 address");
    }
    // With "[::1]:80", close is 4: the host is the 3 characters from 1, "::1", and the port text
    // starts at 6.
    ep.host = rest.substr(1, close - 1);
    portText = rest.substr(close + 2);
  } else {
    // Splitting at the last colon leaves an unbracketed IPv6 address with colons in its host:
    // "::1:80" gives "::1", refused below.
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) throw bad("missing port");
    ep.host = rest.substr(0, colon);
    portText = rest.substr(colon + 1);
    if (ep.host.find(':') != std::string::npos) throw bad("IPv6 addresses go in brackets");
  }
  if (ep.host.empty()) throw bad("empty host");
  // At most five digits reach stoul, so it cannot throw; 65536 gets that far and fails the range
  // test.
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(portText) > 65535) {
    throw bad("port is not a number from 0 to 65535");
  }
  ep.port = static_cast<std::uint16_t>(std::stoul(portText));
  return ep;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8, written as a dotted address.
  return host.size() > 4 && host.compare(0, 4, "127.") == 0 &&
         host.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace kov::proglibs::vorq::detail
