#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "socket/frame.hpp"
#include "socket/framereader.hpp"
#include "socket/socket.hpp"

// The handshake that opens every socket connection: the client's hello names the service, the
// modules it wants and, on TCP, the proof of who it is; the server answers with an ack or closes
// the connection. The codecs are pure functions of their input, so that a fuzzer and tests can
// drive them without a socket; the two ends' steps run them over a real one.
namespace kov::proglibs::vorq::detail {

class Registration;

// Bumped whenever the framing or the handshake changes in a way an older peer cannot read.
inline constexpr std::uint16_t kProtocolVersion = 1;
inline constexpr std::array<std::uint8_t, 4> kHelloMagic = {'V', 'O', 'R', 'Q'};
// A peer that has not proven who it is gets no more than this; it keeps an unauthenticated
// connection from making the server allocate a full-sized frame.
inline constexpr std::uint32_t kMaxHandshakeBytes = 64u * 1024u;
// How long a server waits for a new peer's handshake. A well-behaved client says hello in its
// first packet, so this is short: an unauthenticated connection holds a descriptor and a place
// among the pending handshakes until it has proven itself or this has passed. A client waits a
// few times as long for the server's answer (the server may be busy making its stub).
inline constexpr std::chrono::seconds kHandshakeTimeout{2};

// What a client says first.
struct Hello {
  std::uint16_t version = kProtocolVersion;
  std::string service;
  std::vector<std::string> modules;
  // Proves that the client may read the user's runtime directory; empty on Unix sockets.
  std::string secret;
};

// What the server answers to an acceptable hello.
struct HelloAck {
  std::uint16_t version = kProtocolVersion;
  std::string checksum;
};

std::vector<std::uint8_t> EncodeHello(const Hello& hello);
std::vector<std::uint8_t> EncodeHelloAck(const HelloAck& ack);

// A hello (ack) decoded from a frame's payload. The payload is always whole, so the status is
// Complete or Invalid, never Incomplete; an Invalid result carries no part of what was read.
struct HelloResult {
  DecodeStatus status = DecodeStatus::Invalid;
  Hello hello;        // when Complete
  std::string error;  // why, when Invalid
};

struct HelloAckResult {
  DecodeStatus status = DecodeStatus::Invalid;
  HelloAck ack;       // when Complete
  std::string error;  // why, when Invalid
};

// Both decoders check form only: wrong magic, a field running past the end, trailing bytes or
// more than kMaxModules (connection.hpp) modules make the payload Invalid. Whether the content is
// acceptable is the caller's decision.
HelloResult DecodeHello(const std::uint8_t* data, std::size_t size);
HelloAckResult DecodeHelloAck(const std::uint8_t* data, std::size_t size);

// The client's end: sends `hello` on a freshly connected socket and waits up to `timeout` for
// the server's ack, which it returns. Throws ConnectionError, naming `service` at `where`, when
// the server refused, did not answer in time, answered with something that is not an ack or
// speaks another protocol version.
HelloAck ClientHandshake(Socket& socket, const Hello& hello, std::chrono::milliseconds timeout,
                         const std::string& service, const std::string& where);

// What the server's end made of a new peer.
struct PeerHello {
  enum class Status {
    Accepted,  // `hello` may have its connection
    Closed,    // the peer hung up before it sent a byte: a liveness probe or a client that gave up
    Refused,   // `error` says why
  };
  Status status = Status::Refused;
  Hello hello;
  std::string error;
};

// The server's end, first step: who the peer is (its credentials on a Unix socket), then its
// hello, read through `reader` under kMaxHandshakeBytes within kHandshakeTimeout and checked
// against what `registration` offers. The same reader goes on to read the connection's requests,
// since the peer may have sent its first ones right behind the hello. Throws ConnectionError when
// the socket fails.
PeerHello ReceiveHello(Socket& socket, FrameReader& reader, const Registration& registration);

// The server's end, last step, once the connection is set up: the ack tells the client that its
// requests will be served.
void SendHelloAck(Socket& socket, const std::string& checksum);

// The server's end of the handshake as a state machine that does no I/O: the connection's loop
// feeds it every frame that arrives before the connection is established and writes what it
// returns. So the handshake can run on an event loop without a thread of its own, and tests and
// fuzzers can drive it without a socket.
class ServerHandshake {
 public:
  enum class Verdict {
    Continue,  // write `send`, then feed it the next frame
    Accept,    // establish the connection, then write `send` (the ack)
    Refuse,    // write `send` (an error frame with the reason the client may see), then close
  };
  struct Step {
    Verdict verdict = Verdict::Continue;
    std::vector<std::vector<std::uint8_t>> send;  // whole frames, header and payload, in order
    std::string logReason;  // Refuse: why, for the server's log (may say more than the client sees)
  };

  // `tcp`: the peer came over TCP and must prove that it knows `registration`'s secret. A Unix
  // peer's credentials have been checked by the caller before any of its bytes were read.
  ServerHandshake(std::shared_ptr<Registration> registration, bool tcp);

  // One frame, already cut by the frame reader under kMaxHandshakeBytes.
  Step OnFrame(const FrameHeader& header, const std::uint8_t* payload, std::size_t size);

  // The client's hello; valid once OnFrame returned Accept.
  const Hello& ClientHello() const;

  // Replaces the Accept step's `send` when establishing the connection failed after Accept (no
  // stub, the service withdrawn): an error frame with `reason` for the client.
  static std::vector<std::uint8_t> RefusalFrame(const std::string& reason);

 private:
  Step Refused(std::string forLog);

  std::shared_ptr<Registration> registration_;
  [[maybe_unused]] bool
      tcp_;  // kept for the proof a TCP peer gives; today the secret in its hello is that proof
  bool done_ = false;
  Hello hello_;
};

// Who may talk to this server at all, decided before a byte of theirs is read: on a Unix socket,
// only a peer of the user the platform admits (AdmittedPeerUserId). False with `why` otherwise.
bool PeerAllowed(bool isUnix, const std::optional<std::uint32_t>& peerUserId, std::string& why);

}  // namespace kov::proglibs::vorq::detail
