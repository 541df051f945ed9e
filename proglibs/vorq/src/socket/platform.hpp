#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What the socket link does differently on each operating system. endpoint_posix.cpp and
// socket_posix.cpp, or endpoint_win32.cpp and socket_win32.cpp, define these; the build compiles
// the files for its system. The part that works on asio's sockets is in socket/socket_platform.hpp.
namespace kov::proglibs::vorq::detail {

// Defined in endpoint_*.cpp.

// Whether the system has Unix domain sockets; where it has none, the default endpoint is loopback
// TCP and a "unix:" endpoint is refused.
bool HaveUnixSockets();

// What JoinPath puts between a directory and a name ('/' ending a directory is accepted too).
char PathSeparator();

// The runtime directory when the settings name none. Throws vorq::Error when there is none.
std::string DefaultRuntimeDirectory();

// RuntimeDirectory's checks: with `create` the directory is made when missing; where the system
// has file owners and modes, an existing directory must be this user's own and closed to others.
// Throws vorq::Error.
void PrepareRuntimeDirectory(const std::string& dir, bool create);

// Writes `content` to `temp`, a new file only its owner can read, which the caller then renames
// onto `path`. Throws vorq::Error.
void WriteReplacement(const std::string& temp, const std::string& path, const std::string& content);

// The start of the file at `path` (up to 256 bytes). Empty when the file cannot be read or, where
// the system has file owners and modes, is not a regular file of this user closed to others.
std::optional<std::string> ReadPrivateFile(const std::string& path);

// Defined in socket_*.cpp.

// The user id a peer on a Unix socket must run as: this process's own where the system tells who
// connected, empty where it cannot (the peer is then not checked).
std::optional<std::uint32_t> AdmittedPeerUserId();

// Defined in endpoint.cpp, for the files above.

// The system's text for an errno value.
std::string ErrnoText(int error);

}  // namespace kov::proglibs::vorq::detail
