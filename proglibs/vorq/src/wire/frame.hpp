#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The frame header of the socket links: every message on the wire, the handshake included, is one
// header and its payload. Everything here is a pure function of its input, so the decoders can be
// driven by a fuzzer and by tests without a socket.
namespace kov::proglibs::vorq::detail {

enum class FrameKind : std::uint8_t {
  Request = 1,
  Reply = 2,
  Error = 3,
  Hello = 4,
  HelloAck = 5,
  Challenge = 6,  // TCP: the server's nonce and proof
  Proof = 7,      // TCP: the client's proof
  // TCP (Windows): follows an ack that grants the shared-memory link, with what the client needs
  // to open the server's mapping and events
  SharedMemory = 8,
  // Follows an ack that grants a status request, with the server's status report
  Status = 9,
};

// The kind's name in logs and records: "request", "hello-ack", ...; "unknown" for none of them.
const char* FrameKindName(FrameKind kind);

// payload length (u32 LE), request id (u32 LE), kind (u8)
inline constexpr std::size_t kFrameHeaderSize = 9;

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

}  // namespace kov::proglibs::vorq::detail
