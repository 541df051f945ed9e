#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/socket.hpp"
#include "socket/proof.hpp"
#include "vorq/status.hpp"
#include "wire/frame.hpp"
#include "wire/framereader.hpp"
#include "wire/outcome.hpp"

// The handshake that opens every socket connection. The client's hello names the service and
// the modules it wants. On a Unix socket the kernel has told the server who the peer is, so the
// server answers at once with an ack (or an error frame saying why not). On TCP anybody on the host
// can connect, and anybody may have bound the port of a server that died, so each end proves that
// it knows the secret the server published, without the secret ever travelling:
//
//   client -> Hello      magic "VORQ", version, service, modules, client nonce (32 bytes)
//   server -> Challenge  server nonce (32 bytes), server proof (32 bytes)
//   client -> Proof      client proof (32 bytes), sent only once the server's proof checked out
//   server -> HelloAck   magic "VORQ", version, checksum
//
// (proof.hpp has the proofs.) The request id of handshake frames, of no other use there, carries
// the links an end offers beyond the socket: the hello's says what the client can take, the ack's
// what the server grants of it. A peer that predates a link writes 0 there and ignores what it
// reads, so old and new programs keep to the socket link between them. On TCP a grant comes only
// in the ack, after both ends proved that they know the secret, and an ack that grants the
// shared-memory link is followed by one SharedMemory frame with what the client needs to open it
// (on a Unix socket that goes with the ack as descriptors instead); only a client that offered
// the link ever gets one. A refusal at any step is an
// Error frame with the reason, then the server closes. The codecs are pure functions of their input
// and the server's end is a state machine without I/O, so that fuzzers and tests can drive them
// without a socket.
namespace kov::proglibs::vorq::detail {

class Registration;

// Bumped whenever the framing or the handshake changes in a way an older peer cannot read.
// Version 1 sent the secret itself in the hello; version 2 proves it.
inline constexpr std::uint16_t kProtocolVersion = 2;
inline constexpr std::array<std::uint8_t, 4> kHelloMagic = {'V', 'O', 'R', 'Q'};
// A peer that has not proven who it is gets no more than this; it keeps an unauthenticated
// connection from making the server allocate a full-sized frame.
inline constexpr std::uint32_t kMaxHandshakeBytes = 64u * 1024u;
// How long a server waits for a new peer's handshake, all of it. A well-behaved client says hello
// in its first packet and answers a challenge at once, so this is short: an unauthenticated
// connection holds a descriptor and a place among the pending handshakes until it has proven
// itself or this has passed. A client waits a few times as long for the server's answers (the
// server may be busy making its stub) when no call timeout is set.
inline constexpr std::chrono::seconds kHandshakeTimeout{2};
// What a TCP client sees when its proof is wrong or missing: nothing more, so that a peer without
// the secret learns nothing from the refusal.
inline constexpr char kNotAllowed[] = "not allowed";
// An error frame's text is cut to this many bytes: it is for a human.
inline constexpr std::size_t kMaxRefusalText = 1024;

// The links beyond the socket, as bits of a handshake frame's request id.
inline constexpr std::uint32_t kLinkSharedMemory = 1;  // the rings of shm/ring.hpp
// Not a link: a hello with this bit asks for the server's status instead of a connection, and
// offers no link. A server that grants it (in the ack's request id, after the same checks of who
// the peer is as for any client) follows the ack with one Status frame and then waits for the
// client to close; it makes no connection, no stub, and tells the service's owner nothing. A
// server that predates the bit ignores it and accepts a connection with an ack that does not
// grant it, which tells the client to close again without sending anything more.
inline constexpr std::uint32_t kAskStatus = 1u << 16;
// The largest status report a client reads, and a server sends: a server with more clients than
// fit lists the first of them and says how many there are.
inline constexpr std::uint32_t kMaxStatusBytes = 4u * 1024u * 1024u;

// What a client says first.
struct Hello {
  std::uint16_t version = kProtocolVersion;
  std::string service;
  std::vector<std::string> modules;
  // Fresh and random on TCP, so that the server's proof fits this connection only; zeros on Unix
  // sockets, where nothing is proven.
  Nonce nonce{};
  // Links beyond the socket that the client can take (kLink... bits); travels in the frame's
  // request id.
  std::uint32_t links = 0;
};

// The server's answer to a TCP hello: its nonce and its proof over both nonces.
struct Challenge {
  Nonce nonce{};
  Mac proof{};
};

// What the server answers to an acceptable hello (and, on TCP, proof).
struct HelloAck {
  std::uint16_t version = kProtocolVersion;
  std::string checksum;
  // The link the server grants of those offered (at most one kLink... bit; 0: the socket); travels
  // in the frame's request id.
  std::uint32_t links = 0;
  // TCP, shared memory granted: the payload of the SharedMemory frame that followed the ack (not
  // part of the ack's own encoding).
  std::vector<std::uint8_t> sharedMemory{};
  // A status request granted (kAskStatus): the payload of the Status frame that followed the ack.
  std::vector<std::uint8_t> status{};
};

std::vector<std::uint8_t> EncodeHello(const Hello& hello);
std::vector<std::uint8_t> EncodeChallenge(const Challenge& challenge);
std::vector<std::uint8_t> EncodeProof(const Mac& proof);
std::vector<std::uint8_t> EncodeHelloAck(const HelloAck& ack);
// A whole ack frame, header (with the granted links) and payload.
std::vector<std::uint8_t> HelloAckFrame(const HelloAck& ack);
// A whole SharedMemory frame with `payload`, for after an ack that grants the link over TCP.
std::vector<std::uint8_t> SharedMemoryFrame(const std::vector<std::uint8_t>& payload);

// A message decoded from a frame's payload. The payload is always whole, so the status is
// Complete or Invalid, never Incomplete; an Invalid result carries no part of what was read.
struct HelloResult {
  DecodeStatus status = DecodeStatus::Invalid;
  Hello hello;        // when Complete
  std::string error;  // why, when Invalid
};

struct ChallengeResult {
  DecodeStatus status = DecodeStatus::Invalid;
  Challenge challenge;  // when Complete
  std::string error;    // why, when Invalid
};

struct ProofResult {
  DecodeStatus status = DecodeStatus::Invalid;
  Mac proof{};        // when Complete
  std::string error;  // why, when Invalid
};

struct HelloAckResult {
  DecodeStatus status = DecodeStatus::Invalid;
  HelloAck ack;       // when Complete
  std::string error;  // why, when Invalid
};

// The decoders check form only: wrong magic, a field running past the end, trailing bytes, more
// than kMaxModules (connection.hpp) modules, a nonce or proof of other than its fixed size make
// the payload Invalid. Whether the content is acceptable is the caller's decision.
HelloResult DecodeHello(const std::uint8_t* data, std::size_t size);
ChallengeResult DecodeChallenge(const std::uint8_t* data, std::size_t size);
ProofResult DecodeProof(const std::uint8_t* data, std::size_t size);
HelloAckResult DecodeHelloAck(const std::uint8_t* data, std::size_t size);

// The payload of a Status frame: the server's ServerStatus (vorq/status.hpp), its clients cut
// to what fits in kMaxStatusBytes. The layout has a version of its own, so that later servers can
// say more: version (u16 LE, 1), service, endpoint, link count (u32 LE) and the links, process
// id (u32 LE), uptime in ms (u64 LE), client count (u32 LE), listed clients (u32 LE) and each
// client's peer, link, ms connected (u64 LE), calls answered (u64 LE), calls in flight, stubs,
// proxies (u32 LE each); texts as a u32 LE length and the bytes.
inline constexpr std::uint16_t kStatusFormatVersion = 1;
std::vector<std::uint8_t> EncodeStatus(const ServerStatus& status);

struct StatusResult {
  DecodeStatus status = DecodeStatus::Invalid;
  ServerStatus report;  // when Complete
  std::string error;    // why, when Invalid
};
// Checks form as the other decoders do: a field past the end, trailing bytes, another format
// version, more listed clients than the count or more links than kMaxStatusLinks are Invalid.
inline constexpr std::uint32_t kMaxStatusLinks = 8;
StatusResult DecodeStatusReport(const std::uint8_t* data, std::size_t size);

// The version a hello or an ack says it speaks: its magic and the version behind it, whatever
// follows (another version may lay out the rest differently). Empty when the payload does not
// start like a handshake.
std::optional<std::uint16_t> HandshakeVersion(const std::uint8_t* data, std::size_t size);

// The client's end: says `hello` on a freshly connected socket and waits up to `timeout` in all
// for the server's ack, which it returns. On TCP it picks the hello's nonce, checks the server's
// proof against `secret` before it sends anything else, and then proves that it knows `secret`
// too. When the ack grants the shared-memory link over TCP, it reads the SharedMemory frame that
// follows into the ack. Throws ConnectionError, naming `service` at `where`, when the server
// refused (with the reason it gave), failed to prove that it knows the secret, did not answer in
// time, answered with something that is not part of the handshake or speaks another protocol
// version. On TCP the hello offers no link unless `secret` is known: a server that cannot prove
// itself gets nothing of it. A hello that asks for the status (kAskStatus) gets, when the ack
// grants it, the Status frame that follows read into the ack.
HelloAck ClientHandshake(Socket& socket, Hello hello, const std::string& secret,
                         std::chrono::milliseconds timeout, const std::string& service,
                         const std::string& where);

// Who may talk to us at all, decided before a byte of theirs is read: on a Unix socket, the
// peer's user (AdmittedPeerUserId), which the kernel recorded (`peerUserId`); TCP peers prove
// themselves in the handshake. A failure, with the reason for the log and for the peer (it names
// the peer's user and the one admitted), when the peer is to be closed at once.
Result<> PeerAllowed(bool isUnix, const std::optional<std::uint32_t>& peerUserId);

// The server's end, last step, once the connection is set up: the ack tells the client that its
// requests will be served (the bytes of the Accept step of ServerHandshake).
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
    // The peer asked for the server's status (kAskStatus): write `send` (the ack that grants
    // it), then the Status frame, and close once the client has closed
    Status,
  };
  struct Step {
    Verdict verdict = Verdict::Continue;
    std::vector<std::vector<std::uint8_t>> send;  // whole frames, header and payload, in order
    std::string logReason;  // Refuse: why, for the server's log (may say more than the client sees)
  };

  // `tcp`: the peer came over TCP and must prove that it knows `registration`'s secret. A Unix
  // peer's credentials have been checked by the caller before any of its bytes were read.
  // `links`: what this server can grant beyond the socket (kLink... bits) on this kind of
  // connection; on TCP it is granted only to a peer that proved itself.
  ServerHandshake(std::shared_ptr<Registration> registration, bool tcp, std::uint32_t links = 0);

  // One frame, already cut by the frame reader under kMaxHandshakeBytes.
  Step OnFrame(const FrameHeader& header, const std::uint8_t* payload, std::size_t size);

  // The client's hello; valid once OnFrame returned Accept or Status.
  const Hello& ClientHello() const;
  // The link the Accept step's ack grants (0: the socket).
  std::uint32_t GrantedLinks() const { return granted_; }

  // Replaces the Accept step's `send` when establishing the connection failed after Accept (no
  // stub, the service withdrawn): an error frame with `reason` for the client.
  static std::vector<std::uint8_t> RefusalFrame(const std::string& reason);

 private:
  enum class State { AwaitHello, AwaitProof, Done };

  Step OnHello(const FrameHeader& header, const std::uint8_t* payload, std::size_t size);
  Step OnProof(const FrameHeader& header, const std::uint8_t* payload, std::size_t size);
  // What the hello asks for against what the registration offers: Accept with the ack, or
  // Refuse with the reason.
  Step Admit();
  Step Refuse(const std::string& toClient, std::string toLog);

  std::shared_ptr<Registration> registration_;
  bool tcp_;
  std::uint32_t links_;
  std::uint32_t granted_ = 0;
  State state_ = State::AwaitHello;
  Hello hello_;
  // TCP: the proof the client must send back, fixed once the challenge is out.
  Mac expectedProof_{};
};

}  // namespace kov::proglibs::vorq::detail
