#include "wire/framewriter.hpp"

#include <array>
#include <cstring>

namespace kov::proglibs::vorq::detail {
namespace {

// Frames up to this payload size are copied behind their header and written as one buffer: for a
// call's few bytes one contiguous send costs the kernel measurably less than a gathered one.
constexpr std::size_t kSmallFrame = 256;

}  // namespace

void WriteFrame(Socket& socket, const FrameHeader& header, const std::uint8_t* payload) {
  std::array<std::uint8_t, kFrameHeaderSize + kSmallFrame> storage;
  EncodeHeader(header, storage.data());
  if (header.length <= kSmallFrame) {
    if (header.length != 0) std::memcpy(storage.data() + kFrameHeaderSize, payload, header.length);
    socket.WriteAll({storage.data(), kFrameHeaderSize + header.length}, {});
    return;
  }
  socket.WriteAll({storage.data(), kFrameHeaderSize}, {payload, header.length});
}

}  // namespace kov::proglibs::vorq::detail
