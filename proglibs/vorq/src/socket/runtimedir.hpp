#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "os/endpoint.hpp"
#include "os/platform.hpp"
#include "vorq/socketbackend.hpp"

// Where a service lives when nothing says otherwise, and the files that say so: the runtime
// directory, a TCP server's publication of its port and secret, and the lock that says it runs.
namespace kov::proglibs::vorq::detail {

// What a server that listens at `bound` says when other machines may reach it there (TCP at an
// address other than loopback), or empty.
std::string BeyondLoopbackWarning(const Endpoint& bound, const std::string& service);

// Service names become file names in the runtime directory, so only a plain name will do:
// letters, digits, '.', '_' and '-', not starting with '.', at most 64 characters.
bool IsValidServiceName(const std::string& service);

// The per-user runtime directory. With `create` it is made (mode 0700) when missing. An existing
// directory must be a real directory of this user that nobody else can enter; otherwise, or when
// it cannot be made, throws vorq::Error. Without `create` a missing directory is returned as is.
std::string RuntimeDirectory(const Settings& settings, bool create);

// Where `service` is served when nothing says otherwise: a Unix socket in the runtime directory,
// or on Windows loopback TCP on the port published there (port 0 until it is looked up).
Endpoint DefaultEndpoint(const Settings& settings, const std::string& service, bool create);

// Over TCP a server tells its clients where it listens through two files in the runtime
// directory, and the system's advisory locks say whether that server is still there:
//
//   <service>.tcp       the port and the secret ("PORT\nSECRET\n"), readable by the user only;
//   <service>.tcp.lock  empty; the server that serves the service holds an exclusive lock on it.
//
// A server (TcpServiceClaim) first takes the lock on <service>.tcp.lock without waiting. When
// somebody else holds it, a server of the service is running, starting or stopping, and this one
// refuses to start. Holding it, the server listens and publishes, over whatever file a server that
// died may have left: it writes the file under a temporary name, takes an exclusive lock on that
// new file, keeps it open, and only then renames it into place. At exit it removes the
// publication if it still holds its secret, closes it, stops listening and lets go of the lock
// file. The system drops both locks when the process ends, however it ends.
//
// So a publication is live exactly while somebody holds a lock on that very file. A client opens
// the publication, reads it and, on the same open file, tries a shared lock without waiting: when
// it gets one, nobody holds the file, the server that wrote it died, and whoever listens on its
// port now is somebody else; the client lets go at once and does not connect. Clients test with
// a shared lock so that two clients looking at once do not take each other for the server. They
// test the publication itself rather than the lock file, so that a server that is starting
// (holding the lock file, its own publication not yet in place) never makes a dead server's file
// look alive, and so that no client ever holds, even for a moment, the lock a starting server
// must take. A client that finds no file fails as for a service nobody serves.

// The file in the runtime directory that tells clients the TCP port and secret of `service`.
std::string TcpPublicationPath(const Settings& settings, const std::string& service, bool create);

struct TcpPublication {
  std::uint16_t port = 0;
  std::string secret;
};

// Writes the file readable by its owner only, replacing it in one step, and returns it open with
// an exclusive lock on it: the publication is live while the returned file is held. Throws
// vorq::Error.
[[nodiscard]] FileHandle WriteTcpPublication(const std::string& path,
                                             const TcpPublication& publication);
// Empty when the file is missing, unreadable, malformed, or open to other users (a file that
// somebody else could have written must not tell us where to send the secret).
std::optional<TcpPublication> ReadTcpPublication(const std::string& path);
// The same, and `running` says whether the server that wrote the file still holds it (tested on
// the very file read, so a file put in its place meanwhile cannot vouch for it). Throws
// vorq::Error when the system cannot tell.
std::optional<TcpPublication> ReadTcpPublication(const std::string& path, bool& running);
// Removes the file if it still holds `secret`, so a newer server's file is left alone.
void RemoveTcpPublication(const std::string& path, const std::string& secret);

// What a TCP server holds while it serves a service: the service's lock and, once it has
// published, its publication. Letting go removes the publication (if it is still ours) and then
// releases the lock.
class TcpServiceClaim {
 public:
  // Takes the lock of `service` in the runtime directory (made when missing). When another server
  // holds it, throws vorq::Error "service S is already served at E", E being `endpoint` with the
  // port that server published. Throws vorq::Error when the files cannot be used.
  TcpServiceClaim(const Settings& settings, const std::string& service, const Endpoint& endpoint);
  TcpServiceClaim(const TcpServiceClaim&) = delete;
  TcpServiceClaim& operator=(const TcpServiceClaim&) = delete;
  ~TcpServiceClaim();

  // Publishes (or republishes) the port and secret. Throws vorq::Error.
  void Publish(const TcpPublication& publication);
  // Removes the publication if it still holds our secret and lets go of it (a client that opened
  // it just before finds it stale); the service stays claimed until the object goes.
  void Withdraw();

  const std::string& PublicationPath() const { return path_; }

 private:
  std::string path_;
  FileHandle lock_;
  FileHandle published_;
  std::string secret_;
};

// 32 random bytes as 64 hex digits.
std::string MakeSecret();
// Equality that takes as long for a near miss as for a wild guess.
bool SecretsEqual(const std::string& a, const std::string& b);

}  // namespace kov::proglibs::vorq::detail
