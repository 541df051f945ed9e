// The wire dump's record text: what it shows of a frame, and what it never shows.
#include "wire/framedump.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vex/vex.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The whole line is compared, so a stray byte of a handshake payload would fail the case as surely
// as a missing field.
TEST(FrameDumpTest, DescribesEachFrameOnOneLine) {
  const std::vector<std::uint8_t> nine = {0, 0, 0, 0, 0x02, 0, 0, 0, 0x01};
  // Eight bytes more than a record shows: 32 of them come out as 64 hex digits and then dots,
  // while length still says 40.
  const std::vector<std::uint8_t> big(40, 0xab);
  const std::vector<std::uint8_t> secret = {'s', 'e', 'c', 'r', 'e', 't'};
  struct Case {
    const char* name;
    FrameDirection direction;
    FrameHeader header;
    // Null stands for a frame without payload; the vectors pointed to are declared before the
    // cases and outlive them.
    const std::vector<std::uint8_t>* payload;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a request, every byte shown",
       FrameDirection::Sent,
       {9, 7, FrameKind::Request},
       &nine,
       "c1 sent request id=7 length=9 bytes=000000000200000001"},
      {"an empty reply",
       FrameDirection::Received,
       {0, 7, FrameKind::Reply},
       nullptr,
       "c1 received reply id=7 length=0 bytes="},
      {"a long payload is cut",
       FrameDirection::Received,
       {40, 8, FrameKind::Reply},
       &big,
       "c1 received reply id=8 length=40 bytes=" + Repeat("ab", 32) + "..."},
      {"a hello shows no byte",
       FrameDirection::Sent,
       {6, 0, FrameKind::Hello},
       &secret,
       "c1 sent hello id=0 length=6 bytes=(handshake, not shown)"},
      {"nor does its ack",
       FrameDirection::Received,
       {6, 0, FrameKind::HelloAck},
       &secret,
       "c1 received hello-ack id=0 length=6 bytes=(handshake, not shown)"},
      {"nor the names of the shared objects that may follow it",
       FrameDirection::Received,
       {6, 0, FrameKind::SharedMemory},
       &secret,
       "c1 received shared-memory id=0 length=6 bytes=(handshake, not shown)"},
      {"nor the status report that may follow it",
       FrameDirection::Received,
       {6, 0, FrameKind::Status},
       &secret,
       "c1 received status id=0 length=6 bytes=(handshake, not shown)"},
  };
  for (const Case& c : cases) {
    // The empty reply passes a null pointer with size 0, and its record ends right after "bytes=".
    const std::uint8_t* data = c.payload ? c.payload->data() : nullptr;
    const std::size_t size = c.payload ? c.payload->size() : 0;
    EXPECT_EQ(DescribeFrame("c1", c.direction, c.header, data, size), c.text) << c.name;
  }
}

TEST(FrameDumpTest, IsATraceRecordWhateverTheTraceLevel) {
  // Made before the call, so that the record is written while the capture exists. The test sets no
  // trace level of its own.
  vex::Capture capture;
  const std::vector<std::uint8_t> payload = {1, 2};
  TraceFrame("c1", FrameDirection::Sent, {2, 1, FrameKind::Request}, payload.data(),
             payload.size());
  // Stops the test here if the record is missing, since the lines below index the first one. Two
  // bytes, 1 and 2, read 0102: each keeps its leading zero, so a record's digits can be split back
  // into bytes.
  ASSERT_EQ(capture.Traces().size(), 1u);
  EXPECT_EQ(capture.Traces()[0].text, "c1 sent request id=1 length=2 bytes=0102");
  EXPECT_EQ(capture.Traces()[0].tag, "VORQ");
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
