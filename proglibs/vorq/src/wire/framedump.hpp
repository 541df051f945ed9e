#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/frame.hpp"

// The wire dump: with VORQ_TRACE_FRAMES=1 every frame a link sends or receives becomes one trace
// record, the kind of view users of other IPC systems debug a conversation with. Links read the
// setting once and test one flag per frame, so the dump costs a branch when it is off.
namespace kov::proglibs::vorq::detail {

enum class FrameDirection { Sent, Received };

// How many payload bytes a record shows.
inline constexpr std::size_t kFrameDumpBytes = 32;

// The record's text: "CONNECTION sent|received KIND id=N length=N bytes=HEX...". Frames of the
// handshake show their length only: whatever proves who a peer is never reaches a log.
std::string DescribeFrame(const std::string& connection, FrameDirection direction,
                          const FrameHeader& header, const std::uint8_t* payload, std::size_t size);

// Writes DescribeFrame as a trace record (whatever the trace level: the setting asked for it).
void TraceFrame(const std::string& connection, FrameDirection direction, const FrameHeader& header,
                const std::uint8_t* payload, std::size_t size);

}  // namespace kov::proglibs::vorq::detail
