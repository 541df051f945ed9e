#include "wire/framedump.hpp"

#include <algorithm>

#include "log.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// Every frame of the handshake, whatever kinds later versions add: nonces and proofs are of no
// use to a reader of the dump and must not end up in files.
bool IsHandshake(FrameKind kind) {
  return kind != FrameKind::Request && kind != FrameKind::Reply && kind != FrameKind::Error;
}

}  // namespace

std::string DescribeFrame(const std::string& connection, FrameDirection direction,
                          const FrameHeader& header, const std::uint8_t* payload,
                          std::size_t size) {
  std::string text = connection;
  text += direction == FrameDirection::Sent ? " sent " : " received ";
  text += FrameKindName(header.kind);
  text += " id=" + std::to_string(header.requestId);
  text += " length=" + std::to_string(header.length);
  if (IsHandshake(header.kind)) return text + " bytes=(handshake, not shown)";
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t shown = payload == nullptr ? 0 : std::min(size, kFrameDumpBytes);
  text += " bytes=";
  for (std::size_t i = 0; i < shown; ++i) {
    text += kHex[payload[i] >> 4];
    text += kHex[payload[i] & 0x0f];
  }
  if (shown < size) text += "...";
  return text;
}

void TraceFrame(const std::string& connection, FrameDirection direction, const FrameHeader& header,
                const std::uint8_t* payload, std::size_t size) {
  LogTrace(__FILE__, __LINE__, __func__,
           DescribeFrame(connection, direction, header, payload, size));
}

}  // namespace kov::proglibs::vorq::detail
