// Frames as a peer sends them: the header decoder on its own, and the buffered reader that a
// connection's thread runs, fed the same bytes in chunks of varying size with timeouts in
// between. The reader must cut the stream into exactly the frames that decoding the whole byte
// string at once gives, whatever the chunking; and no announced length may make it read or
// allocate past the limit it was given.
//
// Input: byte 0 picks the payload limit, byte 1 seeds the chunk sizes, the rest is the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/socket.hpp"
#include "socket/handshake.hpp"
#include "wire/frame.hpp"
#include "wire/framereader.hpp"

namespace vorq = kov::proglibs::vorq;
using vorq::detail::DecodeStatus;
using vorq::detail::FrameReader;
using vorq::detail::kFrameHeaderSize;

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "frame fuzzer: broken expectation: %s\n", what);
    std::abort();
  }
}

// A byte source whose peer sends `bytes` in chunks and then closes. Every read returns at most one
// chunk; a chunk of size 0 is a timeout. Sizes come from a tiny generator seeded by the input,
// so a failing input replays the same chunking.
class ScriptedSource final : public vorq::detail::ByteSource {
 public:
  ScriptedSource(const std::uint8_t* data, std::size_t size, std::uint8_t seed)
      : data_(data), size_(size), state_(seed | 1u) {}

  ReadStatus ReadSome(std::uint8_t* out, std::size_t n, const vorq::detail::Deadline&,
                      std::size_t& got) override {
    got = 0;
    if (position_ == size_) return ReadStatus::End;
    const std::size_t chunk = NextChunk();
    if (chunk == 0) return ReadStatus::Timeout;
    got = std::min({chunk, n, size_ - position_});
    std::memcpy(out, data_ + position_, got);
    position_ += got;
    return ReadStatus::Data;
  }

 private:
  std::size_t NextChunk() {
    // xorshift32: cheap, deterministic, and never 0 once started from a value that is not.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    switch (state_ % 8) {
      case 0:
        return 0;
      case 1:
        return 1;
      case 2:
        return kFrameHeaderSize - 1;
      case 3:
        return kFrameHeaderSize + 3;
      default:
        return 1 + state_ % 4096;
    }
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
  std::uint32_t state_;
};

std::uint32_t LimitFor(std::uint8_t selector) {
  switch (selector % 4) {
    case 0:
      return 0;
    case 1:
      return 16;
    case 2:
      return 1024;
    default:
      // The largest limit a peer faces before it has authenticated.
      return vorq::detail::kMaxHandshakeBytes;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t inputSize) {
  if (inputSize < 2) return 0;
  const std::uint32_t limit = LimitFor(input[0]);
  const std::uint8_t seed = input[1];
  const std::uint8_t* data = input + 2;
  const std::size_t size = inputSize - 2;

  // The whole stream decoded frame by frame, straight from memory: the reference.
  struct Expected {
    vorq::detail::FrameHeader header;
    std::vector<std::uint8_t> payload;
  };
  std::vector<Expected> expected;
  DecodeStatus last = DecodeStatus::Incomplete;
  std::size_t offset = 0;
  for (;;) {
    const vorq::detail::FrameResult frame =
        vorq::detail::DecodeFrame(data + offset, size - offset, limit);
    const vorq::detail::HeaderResult header =
        vorq::detail::DecodeHeader(data + offset, size - offset, limit);
    Check((header.status == DecodeStatus::Invalid) == (frame.status == DecodeStatus::Invalid),
          "DecodeFrame and DecodeHeader disagree about a header");
    Check(header.status != DecodeStatus::Incomplete || frame.status == DecodeStatus::Incomplete,
          "DecodeFrame decoded a frame whose header is incomplete");
    last = frame.status;
    if (frame.status != DecodeStatus::Complete) {
      Check(frame.status != DecodeStatus::Invalid || !frame.error.empty(),
            "an invalid frame comes without a reason");
      break;
    }
    Check(frame.header.length <= limit, "a frame over the limit was accepted");
    Check(frame.consumed == kFrameHeaderSize + frame.header.length, "consumed size");
    Check(frame.consumed <= size - offset, "consumed more than the input holds");
    Check(frame.payload == data + offset + kFrameHeaderSize, "payload pointer");
    std::uint8_t header_bytes[kFrameHeaderSize];
    vorq::detail::EncodeHeader(frame.header, header_bytes);
    Check(std::memcmp(header_bytes, data + offset, kFrameHeaderSize) == 0,
          "a decoded header does not encode back to its bytes");
    expected.push_back(
        Expected{frame.header,
                 std::vector<std::uint8_t>(frame.payload, frame.payload + frame.header.length)});
    offset += frame.consumed;
  }

  // The same bytes through the reader, chunk by chunk.
  ScriptedSource socket(data, size, seed);
  FrameReader reader;
  std::size_t index = 0;
  // Every call consumes a chunk or ends, so the stream's length bounds the calls.
  for (std::size_t calls = 0; calls <= 2 * size + 16; ++calls) {
    FrameReader::Frame frame;
    const FrameReader::Outcome read = reader.Next(socket, limit, vorq::detail::Deadline(), frame);
    const FrameReader::Status status = read.status;
    const std::string& why = read.reason;
    if (status == FrameReader::Status::Timeout) continue;
    if (status == FrameReader::Status::Frame) {
      Check(index < expected.size(), "the reader made up a frame");
      Check(frame.payload != nullptr, "a frame without a payload stream");
      Check(frame.header.kind == expected[index].header.kind &&
                frame.header.requestId == expected[index].header.requestId &&
                frame.header.length == expected[index].header.length,
            "the reader's header differs");
      Check(frame.payload->Size() == expected[index].payload.size() &&
                std::equal(expected[index].payload.begin(), expected[index].payload.end(),
                           frame.payload->Data()),
            "the reader's payload differs");
      ++index;
      continue;
    }
    Check(index == expected.size(), "the reader stopped before the last whole frame");
    if (status == FrameReader::Status::End) {
      // A clean end only on a frame boundary.
      Check(offset == size, "end of stream reported inside a frame");
    } else {
      Check(!why.empty(), "an invalid stream comes without a reason");
      Check(last == DecodeStatus::Invalid || offset != size,
            "the reader rejected a stream of whole, valid frames");
    }
    return 0;
  }
  Check(false, "the reader did not come to an end");
  return 0;
}
