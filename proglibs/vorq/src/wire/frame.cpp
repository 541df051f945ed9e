/*
 * Converts the nine header bytes of a frame to a FrameHeader and back, and finds where a whole
 * frame ends in a byte buffer. DecodeFrame relies on DecodeHeader for the header checks and adds
 * the payload check. After Incomplete, a caller starts over from the same first byte with more
 * input.
 */
#include "wire/frame.hpp"

#include <utility>

#include "littleendian.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// A range test, so it holds only while the enumerators run without gaps from Request to Status.
bool IsKnownKind(std::uint8_t kind) {
  return kind >= static_cast<std::uint8_t>(FrameKind::Request) &&
         kind <= static_cast<std::uint8_t>(FrameKind::Status);
}

}  // namespace

const char* FrameKindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::Request:
      return "request";
    case FrameKind::Reply:
      return "reply";
    case FrameKind::Error:
      return "error";
    case FrameKind::Hello:
      return "hello";
    case FrameKind::HelloAck:
      return "hello-ack";
    case FrameKind::Challenge:
      return "challenge";
    case FrameKind::Proof:
      return "proof";
    case FrameKind::SharedMemory:
      return "shared-memory";
    case FrameKind::Status:
      return "status";
  }
  return "unknown";
}

HeaderResult DecodeHeader(const std::uint8_t* data, std::size_t size, std::uint32_t maxPayload) {
  HeaderResult result;
  // The status is still Incomplete here, its default.
  if (size < kFrameHeaderSize) return result;
  result.header.length = LoadLittleEndian32(data);
  result.header.requestId = LoadLittleEndian32(data + 4);
  const std::uint8_t kind = data[8];
  if (!IsKnownKind(kind)) {
    result.status = DecodeStatus::Invalid;
    result.error = "unknown frame kind " + std::to_string(kind);
    return result;
  }
  result.header.kind = static_cast<FrameKind>(kind);
  // A length equal to maxPayload passes.
  if (result.header.length > maxPayload) {
    result.status = DecodeStatus::Invalid;
    result.error = "frame of " + std::to_string(result.header.length) +
                   " bytes exceeds the limit of " + std::to_string(maxPayload);
    return result;
  }
  result.status = DecodeStatus::Complete;
  return result;
}

// Writes exactly kFrameHeaderSize bytes, which `out` must have room for.
void EncodeHeader(const FrameHeader& header, std::uint8_t* out) {
  StoreLittleEndian32(header.length, out);
  StoreLittleEndian32(header.requestId, out + 4);
  out[8] = static_cast<std::uint8_t>(header.kind);
}

FrameResult DecodeFrame(const std::uint8_t* data, std::size_t size, std::uint32_t maxPayload) {
  FrameResult result;
  HeaderResult header = DecodeHeader(data, size, maxPayload);
  result.status = header.status;
  result.header = header.header;
  result.error = std::move(header.error);
  if (header.status != DecodeStatus::Complete) return result;
  // Cannot wrap below zero, since a Complete header means size is at least 9. With size 12 and
  // length 5, 3 < 5 gives Incomplete, and payload stays null.
  if (size - kFrameHeaderSize < header.header.length) {
    result.status = DecodeStatus::Incomplete;
    return result;
  }
  result.payload = data + kFrameHeaderSize;
  result.consumed = kFrameHeaderSize + header.header.length;
  return result;
}

}  // namespace kov::proglibs::vorq::detail
