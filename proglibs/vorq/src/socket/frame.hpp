#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The wire format of the socket links. Everything here is a pure function of its input, so the
// decoders can be driven by a fuzzer and by tests without a socket.
namespace kov::proglibs::vorq::detail {

enum class FrameKind : std::uint8_t {
  Request = 1,
  Reply = 2,
  Error = 3,
  Hello = 4,
  HelloAck = 5,
};

// payload length (u32 LE), request id (u32 LE), kind (u8)
inline constexpr std::size_t kFrameHeaderSize = 9;
// Bumped whenever the framing or the handshake changes in a way an older peer cannot read.
inline constexpr std::uint16_t kProtocolVersion = 1;
inline constexpr std::array<std::uint8_t, 4> kHelloMagic = {'V', 'O', 'R', 'Q'};
// A peer that has not proven who it is gets no more than this; it keeps an unauthenticated
// connection from making the server allocate a full-sized frame.
inline constexpr std::uint32_t kMaxHandshakeBytes = 64u * 1024u;
// Module ids are one byte and start at 1.
inline constexpr std::size_t kMaxModules = 254;

struct FrameHeader {
  std::uint32_t length = 0;
  std::uint32_t requestId = 0;
  FrameKind kind = FrameKind::Request;
};

enum class DecodeStatus { Complete, Incomplete, Invalid };

struct HeaderResult {
  DecodeStatus status = DecodeStatus::Incomplete;
  FrameHeader header;
  std::string error;  // why, when Invalid
};

// Reads a frame header from the first bytes of `data`. Incomplete while fewer than
// kFrameHeaderSize bytes are there; Invalid for an unknown kind or a payload over `maxPayload`.
HeaderResult DecodeHeader(const std::uint8_t* data, std::size_t size, std::uint32_t maxPayload);

void EncodeHeader(const FrameHeader& header, std::uint8_t* out);

struct FrameResult {
  DecodeStatus status = DecodeStatus::Incomplete;
  FrameHeader header;
  const std::uint8_t* payload = nullptr;  // into the input, header.length bytes
  std::size_t consumed = 0;               // header and payload, when Complete
  std::string error;
};

// One whole frame from the start of `data`: the header checks of DecodeHeader, then the payload
// must be all there.
FrameResult DecodeFrame(const std::uint8_t* data, std::size_t size, std::uint32_t maxPayload);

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

// Both decoders fill `out` and return an empty text, or return why the payload is not a well
// formed hello (ack): wrong magic, a field running past the end, trailing bytes, too many
// modules. They check form only; whether the content is acceptable is the caller's decision.
std::string DecodeHello(const std::uint8_t* data, std::size_t size, Hello& out);
std::string DecodeHelloAck(const std::uint8_t* data, std::size_t size, HelloAck& out);

}  // namespace kov::proglibs::vorq::detail
