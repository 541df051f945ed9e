#include "socket/framereader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "socket/frame.hpp"
#include "socket/socket.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

using namespace std::chrono_literals;

// A socket whose bytes the test hands over: a read gets what has been queued (as much as fits),
// Timeout while nothing is queued, and End once the test has closed it and everything is read.
class ScriptedSocket final : public Socket {
 public:
  void Queue(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to) {
    queued_.insert(queued_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from),
                   bytes.begin() + static_cast<std::ptrdiff_t>(to));
  }
  void Queue(const std::vector<std::uint8_t>& bytes) { Queue(bytes, 0, bytes.size()); }
  void Close() { closed_ = true; }

  ReadStatus ReadSome(std::uint8_t* data, std::size_t n, const Deadline& /*deadline*/,
                      std::size_t& got) override {
    got = std::min(n, queued_.size());
    if (got == 0) return closed_ ? ReadStatus::End : ReadStatus::Timeout;
    std::copy_n(queued_.begin(), got, data);
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(got));
    return ReadStatus::Data;
  }
  void WriteFrame(const FrameHeader& /*header*/, const std::uint8_t* /*payload*/) override {
    ADD_FAILURE() << "the reader wrote to its socket";
  }
  void Shutdown() override { closed_ = true; }
  bool IsUnix() const override { return false; }
  std::optional<std::uint32_t> PeerUserId() const override { return std::nullopt; }
  std::string Describe() const override { return "scripted"; }

 private:
  std::deque<std::uint8_t> queued_;
  bool closed_ = false;
};

std::vector<std::uint8_t> FrameBytes(std::uint32_t length, std::uint32_t id,
                                     const std::string& body) {
  std::vector<std::uint8_t> bytes(kFrameHeaderSize);
  EncodeHeader(FrameHeader{length, id, FrameKind::Request}, bytes.data());
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

std::string PayloadText(const FrameReader::Frame& frame) {
  return std::string(reinterpret_cast<const char*>(frame.payload->Data()), frame.payload->Size());
}

class FrameReaderTest : public ::testing::Test {
 protected:
  FrameReader::Status Next(FrameReader& reader, std::uint32_t maxPayload) {
    return reader.Next(socket_, maxPayload, Deadline(Clock::now() + 50ms), frame_, error_);
  }

  ScriptedSocket socket_;
  FrameReader::Frame frame_;
  std::string error_;
};

// The reader keeps a frame whose bytes trickle in, across timeouts, and hands it out whole.
TEST_F(FrameReaderTest, AssemblesAFrameThatArrivesInPiecesAcrossTimeouts) {
  FrameReader reader;
  const std::vector<std::uint8_t> first = FrameBytes(5, 42, "hello");
  EXPECT_EQ(Next(reader, 100), FrameReader::Status::Timeout);
  socket_.Queue(first, 0, 4);  // part of the header
  EXPECT_EQ(Next(reader, 100), FrameReader::Status::Timeout);
  socket_.Queue(first, 4, 11);  // the rest of the header and part of the payload
  EXPECT_EQ(Next(reader, 100), FrameReader::Status::Timeout);
  socket_.Queue(first, 11, first.size());
  socket_.Queue(FrameBytes(0, 43, ""));  // and the next frame right behind
  ASSERT_EQ(Next(reader, 100), FrameReader::Status::Frame);
  EXPECT_EQ(frame_.header.requestId, 42u);
  EXPECT_EQ(PayloadText(frame_), "hello");
  ASSERT_EQ(Next(reader, 100), FrameReader::Status::Frame);
  EXPECT_EQ(frame_.header.requestId, 43u);
  EXPECT_EQ(frame_.payload->Size(), 0u);
}

TEST_F(FrameReaderTest, RefusesAnOversizedFrameOnItsHeaderAlone) {
  FrameReader reader;
  socket_.Queue(FrameBytes(0xFFFFFFFFu, 44, ""));
  EXPECT_EQ(Next(reader, 100), FrameReader::Status::Invalid) << "refused on the header alone";
  EXPECT_NE(error_.find("exceeds"), std::string::npos) << error_;
}

// A header announcing a big frame costs memory only as the frame's bytes arrive.
TEST_F(FrameReaderTest, GrowsABigFrameOnlyAsItsBytesArrive) {
  FrameReader reader;
  constexpr std::uint32_t kBig = 4u << 20;
  const std::string body(kBig, 'x');
  const std::vector<std::uint8_t> whole = FrameBytes(kBig, 46, body);
  socket_.Queue(whole, 0, kFrameHeaderSize + 10);
  EXPECT_EQ(Next(reader, kBig), FrameReader::Status::Timeout);
  EXPECT_LT(reader.PendingPayloadCapacityForTesting(), 1u << 20);
  socket_.Queue(whole, kFrameHeaderSize + 10, whole.size());
  ASSERT_EQ(Next(reader, kBig), FrameReader::Status::Frame);
  EXPECT_EQ(frame_.header.requestId, 46u);
  ASSERT_EQ(frame_.payload->Size(), body.size());
  EXPECT_TRUE(std::equal(body.begin(), body.end(), frame_.payload->Data()));
}

// A close between frames is the stream's clean end; a close inside one is an error, so that a
// frame cut short is never taken for a finished conversation.
TEST_F(FrameReaderTest, AFrameCutShortIsInvalidNotEnd) {
  struct Case {
    const char* what;
    std::size_t sent;  // bytes of a 10-byte frame that arrive before the close
    FrameReader::Status status;
  };
  const Case cases[] = {
      {"closed between frames", 0, FrameReader::Status::End},
      {"closed inside the header", 4, FrameReader::Status::Invalid},
      {"closed inside the payload", kFrameHeaderSize + 3, FrameReader::Status::Invalid},
  };
  for (const Case& c : cases) {
    ScriptedSocket socket;
    socket.Queue(FrameBytes(10, 45, "abc"), 0, c.sent);
    socket.Close();
    FrameReader fresh;
    EXPECT_EQ(fresh.Next(socket, 100, Deadline(Clock::now() + 1s), frame_, error_), c.status)
        << c.what;
  }
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
