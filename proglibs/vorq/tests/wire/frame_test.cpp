/*
 * Checks the nine-byte frame header as it is written and read back, and the cutting of whole
 * frames out of a byte buffer. Decoding takes the bytes at hand and a payload limit, and answers
 * Incomplete when more must come, Invalid when no further byte could help, or Complete. The tests
 * share no state, only a helper that lays out header bytes by hand, so that decoding also meets
 * headers EncodeHeader did not write.
 */
#include "wire/frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kov::proglibs::vorq::detail {
namespace {

// Takes the kind as a bare byte, so a case can carry values such as 0, 10 or 255 that the decoder
// must turn down.
std::vector<std::uint8_t> Header(std::uint32_t length, std::uint32_t id, std::uint8_t kind) {
  return {static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 24),
          static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 24),
          kind};
}

TEST(FrameHeaderTest, EncodesLengthAndIdLittleEndianThenKind) {
  std::uint8_t out[kFrameHeaderSize];
  // All eight bytes of the two numbers differ, so a swapped or dropped one shows.
  EncodeHeader(FrameHeader{0x01020304u, 0xA0B0C0D0u, FrameKind::Error}, out);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + kFrameHeaderSize),
            (std::vector<std::uint8_t>{4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0, 3}));
}

TEST(FrameHeaderTest, DecodesEveryKindBack) {
  for (FrameKind kind : {FrameKind::Request, FrameKind::Reply, FrameKind::Error, FrameKind::Hello,
                         FrameKind::HelloAck, FrameKind::Challenge, FrameKind::Proof,
                         FrameKind::SharedMemory, FrameKind::Status}) {
    std::uint8_t bytes[kFrameHeaderSize];
    EncodeHeader(FrameHeader{77, 9, kind}, bytes);
    // No payload follows the header here: a length of 77 under the limit of 100 is Complete on
    // nine bytes alone.
    const HeaderResult r = DecodeHeader(bytes, sizeof bytes, 100);
    ASSERT_EQ(r.status, DecodeStatus::Complete) << static_cast<int>(kind);
    EXPECT_EQ(r.header.length, 77u);
    EXPECT_EQ(r.header.requestId, 9u);
    EXPECT_EQ(r.header.kind, kind);
  }
}

TEST(FrameHeaderTest, RejectsWhatCannotBeAFrame) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t limit;
    DecodeStatus expected;
  };
  // The limit itself is allowed: 100 passes under 100, 101 does not, and a limit of 0 still lets
  // an empty payload through.
  const std::vector<Case> cases = {
      {"empty", {}, 100, DecodeStatus::Incomplete},
      {"eight bytes", {1, 0, 0, 0, 1, 0, 0, 0}, 100, DecodeStatus::Incomplete},
      {"kind 0", Header(1, 1, 0), 100, DecodeStatus::Invalid},
      {"kind 10, past the last", Header(1, 1, 10), 100, DecodeStatus::Invalid},
      {"kind 255", Header(1, 1, 255), 100, DecodeStatus::Invalid},
      {"length at the limit", Header(100, 1, 1), 100, DecodeStatus::Complete},
      {"length one past the limit", Header(101, 1, 1), 100, DecodeStatus::Invalid},
      {"4 GiB", Header(0xFFFFFFFFu, 1, 1), 16u << 20, DecodeStatus::Invalid},
      {"empty payload", Header(0, 0, 2), 0, DecodeStatus::Complete},
  };
  for (const Case& c : cases) {
    const HeaderResult r = DecodeHeader(c.bytes.data(), c.bytes.size(), c.limit);
    EXPECT_EQ(r.status, c.expected) << c.name;
    // An error text comes with Invalid and with nothing else; Incomplete leaves it empty.
    EXPECT_EQ(r.error.empty(), c.expected != DecodeStatus::Invalid) << c.name;
  }
}

TEST(FrameDecodeTest, WaitsForTheWholePayloadAndLeavesWhatFollows) {
  std::vector<std::uint8_t> bytes = Header(3, 5, 1);
  bytes.insert(bytes.end(), {7, 8});
  // Eleven of the frame's twelve bytes are there.
  EXPECT_EQ(DecodeFrame(bytes.data(), bytes.size(), 100).status, DecodeStatus::Incomplete);
  bytes.insert(bytes.end(), {9, 0xEE, 0xEE});  // the payload's last byte, then the next frame
  const FrameResult r = DecodeFrame(bytes.data(), bytes.size(), 100);
  ASSERT_EQ(r.status, DecodeStatus::Complete);
  // 12 of the 14 bytes: the two behind them stay for the next decode.
  EXPECT_EQ(r.consumed, kFrameHeaderSize + 3);
  EXPECT_EQ(std::vector<std::uint8_t>(r.payload, r.payload + 3),
            (std::vector<std::uint8_t>{7, 8, 9}));
}

TEST(FrameDecodeTest, OversizedFrameIsRejectedBeforeItsPayloadArrives) {
  // Were the limit checked only once the payload is there, this would be Incomplete, and a reader
  // would wait for 4 GiB.
  const std::vector<std::uint8_t> bytes = Header(0xFFFFFFFFu, 1, 1);
  EXPECT_EQ(DecodeFrame(bytes.data(), bytes.size(), 1024).status, DecodeStatus::Invalid);
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
