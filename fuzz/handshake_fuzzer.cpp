// The first thing a server reads from a peer that has not proven anything yet: the hello, and on
// the client side the server's answer to it. Both forms are canonical (every field has exactly
// one encoding and nothing may trail), so whatever a decoder accepts must encode back to the
// very bytes it was given.
//
// Input: byte 0 picks the decoder, the rest is the payload. Besides the two payload decoders, the
// server's whole first step is run too: one frame off the wire under the handshake limit, then
// the hello inside it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"
#include "socket/frame.hpp"
#include "socket/framereader.hpp"
#include "socket/handshake.hpp"
#include "socket/socket.hpp"

namespace vorq = kov::proglibs::vorq;
using vorq::detail::FrameReader;

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "handshake fuzzer: broken expectation: %s\n", what);
    std::abort();
  }
}

bool SameBytes(const std::vector<std::uint8_t>& encoded, const std::uint8_t* data,
               std::size_t size) {
  return encoded.size() == size && (size == 0 || std::memcmp(encoded.data(), data, size) == 0);
}

void FuzzHello(const std::uint8_t* data, std::size_t size) {
  const vorq::detail::HelloResult decoded = vorq::detail::DecodeHello(data, size);
  const vorq::detail::Hello& hello = decoded.hello;
  if (decoded.status != vorq::detail::DecodeStatus::Complete) {
    Check(decoded.status == vorq::detail::DecodeStatus::Invalid, "a whole payload was incomplete");
    Check(!decoded.error.empty(), "a rejected hello has no reason");
    Check(hello.service.empty() && hello.modules.empty() && hello.secret.empty(),
          "a rejected hello filled its result");
    return;
  }
  Check(decoded.error.empty(), "an accepted hello has a reason for rejection");
  Check(hello.modules.size() <= vorq::detail::kMaxModules, "too many modules accepted");
  Check(SameBytes(vorq::detail::EncodeHello(hello), data, size),
        "an accepted hello does not encode back to its bytes");
}

void FuzzHelloAck(const std::uint8_t* data, std::size_t size) {
  const vorq::detail::HelloAckResult decoded = vorq::detail::DecodeHelloAck(data, size);
  const vorq::detail::HelloAck& ack = decoded.ack;
  if (decoded.status != vorq::detail::DecodeStatus::Complete) {
    Check(decoded.status == vorq::detail::DecodeStatus::Invalid, "a whole payload was incomplete");
    Check(!decoded.error.empty(), "a rejected hello ack has no reason");
    Check(ack.checksum.empty(), "a rejected hello ack filled its result");
    return;
  }
  Check(decoded.error.empty(), "an accepted hello ack has a reason for rejection");
  Check(SameBytes(vorq::detail::EncodeHelloAck(ack), data, size),
        "an accepted hello ack does not encode back to its bytes");
}

// A peer that sends everything at once and closes.
class OneShotSocket final : public vorq::detail::Socket {
 public:
  OneShotSocket(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void WriteFrame(const vorq::detail::FrameHeader&, const std::uint8_t*) override {}
  ReadStatus ReadSome(std::uint8_t* out, std::size_t n, const vorq::detail::Deadline&,
                      std::size_t& got) override {
    got = std::min(n, size_ - position_);
    if (got == 0) return ReadStatus::End;
    std::memcpy(out, data_ + position_, got);
    position_ += got;
    return ReadStatus::Data;
  }
  void Shutdown() override {}
  bool IsUnix() const override { return true; }
  std::optional<std::uint32_t> PeerUserId() const override { return std::nullopt; }
  std::string Describe() const override { return "one-shot peer"; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

void FuzzServerFirstFrame(const std::uint8_t* data, std::size_t size) {
  OneShotSocket socket(data, size);
  FrameReader reader;
  FrameReader::Frame frame;
  std::string error;
  const FrameReader::Status status =
      reader.Next(socket, vorq::detail::kMaxHandshakeBytes, vorq::detail::Deadline(), frame, error);
  if (status != FrameReader::Status::Frame) return;
  Check(frame.header.length <= vorq::detail::kMaxHandshakeBytes,
        "a handshake frame over the limit was accepted");
  if (frame.header.kind == vorq::detail::FrameKind::Hello) {
    FuzzHello(frame.payload->Data(), frame.payload->Size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t* data = input + 1;
  const std::size_t rest = size - 1;
  switch (input[0] % 3) {
    case 0:
      FuzzHello(data, rest);
      break;
    case 1:
      FuzzHelloAck(data, rest);
      break;
    default:
      FuzzServerFirstFrame(data, rest);
      break;
  }
  return 0;
}
