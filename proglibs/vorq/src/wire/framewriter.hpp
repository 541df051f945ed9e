#pragma once

#include <cstdint>

#include "os/socket.hpp"
#include "wire/frame.hpp"

namespace kov::proglibs::vorq::detail {

// Writes one whole frame to `socket`, or throws ConnectionError. A small payload is copied behind
// its header and the two go out as one buffer; a bigger one is written with its header as a
// gather write.
void WriteFrame(Socket& socket, const FrameHeader& header, const std::uint8_t* payload);

}  // namespace kov::proglibs::vorq::detail
