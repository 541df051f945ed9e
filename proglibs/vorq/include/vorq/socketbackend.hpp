#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "vorq/backend.hpp"
#include "vorq/export.hpp"
#include "vorq/linkkind.hpp"

namespace kov::proglibs::vorq {

// The largest frame payload either end accepts. Bigger messages are a peer's mistake or an
// attack; either way the connection is closed before anything of that size is allocated.
inline constexpr std::uint32_t kDefaultMaxFrameBytes = 16u * 1024u * 1024u;
// What one server may hold, over all its connections together, for the payloads of frames that
// have begun to arrive and are not whole yet. A frame that would need more is refused: its bytes
// are read and dropped, and its sender gets an error reply saying why; the connection goes on.
// Sixteen frames of the largest size may arrive at once; without a bound, clients that each send
// most of a big frame and stop could make a server hold a frame's size for every connection.
inline constexpr std::size_t kDefaultMaxPartialFrameBytes = std::size_t{256} * 1024 * 1024;
// Open connections a server keeps at once. A connection costs a descriptor and a few KiB, no
// thread, so the limit is what a process's descriptors allow rather than what threads cost; a
// server raises its soft descriptor limit to the hard one and keeps the connections below it.
inline constexpr std::size_t kDefaultMaxConnections = 16384;
// Requests one client connection may have in flight; further callers wait for a slot.
inline constexpr std::size_t kDefaultMaxPending = 256;

// How the socket backend finds services and what it tolerates. Every field has an environment
// setting of the same meaning, read by FromEnvironment().
struct VORQ_API Settings {
  // Where to serve and where to connect: "unix:PATH" or "tcp:HOST:PORT" (VORQ_ENDPOINT). Empty:
  // the per-user default location of each service. A client given port 0 takes the port that
  // the server published in the runtime directory. A service's own entry in serviceEndpoints,
  // and a non-empty selector given to ConnectImpl, take precedence over this field (EndpointOf).
  std::string endpoint;
  // The endpoints of single services, in place of `endpoint` for them: service name -> endpoint,
  // so that one process can serve or reach several services at several places
  // (VORQ_ENDPOINT_<SERVICE>, see EndpointVariable). An empty endpoint counts as none.
  std::map<std::string, std::string> serviceEndpoints;
  // The per-user directory that holds default sockets and the files with TCP ports and secrets
  // (VORQ_RUNTIME_DIR). Empty: $XDG_RUNTIME_DIR/vorq, or /tmp/vorq-<uid>; on Windows
  // %LOCALAPPDATA%\vorq. It must belong to the user and be closed to everybody else.
  std::string runtimeDir;
  // VORQ_MAX_FRAME_BYTES
  std::uint32_t maxFrameBytes = kDefaultMaxFrameBytes;
  // VORQ_MAX_PARTIAL_FRAME_BYTES
  std::size_t maxPartialFrameBytes = kDefaultMaxPartialFrameBytes;
  // VORQ_MAX_CONNECTIONS
  std::size_t maxConnections = kDefaultMaxConnections;
  // VORQ_MAX_PENDING
  std::size_t maxPending = kDefaultMaxPending;
  // How long a call waits for its reply before it fails with ConnectionError
  // (VORQ_CALL_TIMEOUT_MS); zero waits as long as the connection lives.
  std::chrono::milliseconds callTimeout{0};
  // One trace record per frame sent and received, for debugging a conversation
  // (VORQ_TRACE_FRAMES=1). Off by default.
  bool traceFrames = false;
  // Which link a connection between two processes of one machine uses (VORQ_LINK=shm|socket).
  // A client asks for shared memory in its hello and a server grants it only when it offers it
  // too, so either end set to Socket keeps the socket link.
  LinkKind link = LinkKind::SharedMemory;
  // A server that listens on TCP at an address other machines can reach (anything but loopback)
  // says once that the link proves who both ends are but does not encrypt the calls; true says
  // that this is meant and keeps it quiet (VORQ_SERVE_BEYOND_LOOPBACK=1).
  bool serveBeyondLoopback = false;

  // The defaults, overridden by whatever environment settings are present. A setting that is not
  // a usable value is reported as a diagnostic and leaves the default in place.
  static Settings FromEnvironment();

  // Where `service` is served and reached: its entry in serviceEndpoints, looked up by its name
  // and then by the suffix of its variable (what FromEnvironment keys its entries by); else
  // `endpoint`. Empty: the service's default location. A non-empty selector given to
  // ConnectImpl takes precedence over both.
  std::string EndpointOf(const std::string& service) const;
};

// The environment setting of one service's endpoint: "VORQ_ENDPOINT_" and the service's name with
// its letters in upper case and every character that is neither a letter nor a digit as '_'.
// "DATETIME" -> "VORQ_ENDPOINT_DATETIME", "clock.v2" -> "VORQ_ENDPOINT_CLOCK_V2". Names that
// differ only in case or in those characters share one.
VORQ_API std::string EndpointVariable(const std::string& service);

// Throws vorq::Error saying what is wrong when `text` is not an endpoint of a form this system's
// link takes ("unix:PATH" where there are Unix sockets, "tcp:HOST:PORT"): for a program that
// checks an endpoint it was given before it uses it.
VORQ_API void CheckEndpoint(const std::string& text);

// A backend that connects and serves over stream sockets (Unix domain sockets or TCP).
VORQ_API std::shared_ptr<Backend> MakeSocketBackend(
    Settings settings = Settings::FromEnvironment());

}  // namespace kov::proglibs::vorq
