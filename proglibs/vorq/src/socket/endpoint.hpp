#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vorq/socketbackend.hpp"

// Where a service lives and the files that say so.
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

// Service names become file names in the runtime directory, so only a plain name will do:
// letters, digits, '.', '_' and '-', not starting with '.', at most 64 characters.
bool IsValidServiceName(const std::string& service);

// The per-user runtime directory. With `create` it is made (mode 0700) when missing. An existing
// directory must be a real directory of this user that nobody else can enter; otherwise, or when
// it cannot be made, throws vorq::Error. Without `create` a missing directory is returned as is.
std::string RuntimeDirectory(const Settings& settings, bool create);

std::string JoinPath(const std::string& dir, const std::string& name);

// Where `service` is served when nothing says otherwise: a Unix socket in the runtime directory,
// or on Windows loopback TCP on the port published there (port 0 until it is looked up).
Endpoint DefaultEndpoint(const Settings& settings, const std::string& service, bool create);

// The file in the runtime directory that tells clients the TCP port and secret of `service`.
std::string TcpPublicationPath(const Settings& settings, const std::string& service, bool create);

struct TcpPublication {
  std::uint16_t port = 0;
  std::string secret;
};

// Writes the file readable by its owner only, replacing it in one step. Throws vorq::Error.
void WriteTcpPublication(const std::string& path, const TcpPublication& publication);
// Empty when the file is missing, unreadable, malformed, or open to other users (a file that
// somebody else could have written must not tell us where to send the secret).
std::optional<TcpPublication> ReadTcpPublication(const std::string& path);
// Removes the file if it still holds `secret`, so a newer server's file is left alone.
void RemoveTcpPublication(const std::string& path, const std::string& secret);

// 32 random bytes as 64 hex digits.
std::string MakeSecret();
// Equality that takes as long for a near miss as for a wild guess.
bool SecretsEqual(const std::string& a, const std::string& b);

}  // namespace kov::proglibs::vorq::detail
