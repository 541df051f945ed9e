#include "wire/framereader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "os/bytesource.hpp"
#include "outcomechecks.hpp"
#include "wire/frame.hpp"
#include "wire/framebudget.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

using namespace std::chrono_literals;

// A byte source whose bytes the test hands over: a read gets what has been queued (as much as
// fits), Timeout while nothing is queued, and End once the test has closed it and everything is
// read.
class ScriptedSource final : public ByteSource {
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
    return StatusOf(reader.Next(socket_, maxPayload, Deadline(Clock::now() + 50ms), frame_),
                    error_);
  }

  ScriptedSource socket_;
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

// While a big frame arrives, its payload holds at most twice what has come (and the first step),
// takes exactly that from the budget, and has written (zeroed) at most one read's worth ahead of
// its bytes, whatever size the pieces come in; once it is whole it holds nothing of the budget.
TEST_F(FrameReaderTest, APayloadStillArrivingHoldsAboutWhatCameAndTakesThatFromTheBudget) {
  constexpr std::uint32_t kBig = 4u << 20;
  constexpr std::size_t kFirstStep = std::size_t{64} * 1024;
  constexpr std::size_t kReadAhead = std::size_t{256} * 1024;
  const std::string body(kBig, 'g');
  const std::vector<std::uint8_t> whole = FrameBytes(kBig, 47, body);
  for (const std::size_t piece : {std::size_t{1000}, std::size_t{100000}, std::size_t{1} << 20}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    FrameBudget budget(std::size_t{1} << 30);
    FrameReader reader;
    reader.SetBudget(&budget);
    std::size_t sent = 0;
    while (sent + piece < whole.size()) {
      socket_.Queue(whole, sent, sent + piece);
      sent += piece;
      ASSERT_EQ(Next(reader, kBig), FrameReader::Status::Timeout);
      const std::size_t arrived = sent - kFrameHeaderSize;
      const std::size_t capacity = reader.PendingPayloadCapacityForTesting();
      ASSERT_LE(capacity, 2 * std::max(arrived, kFirstStep)) << "after " << arrived;
      ASSERT_LE(reader.PendingPayloadSizeForTesting(), arrived + kReadAhead) << "after " << arrived;
      ASSERT_EQ(budget.Held(), capacity) << "after " << arrived;
    }
    socket_.Queue(whole, sent, whole.size());
    ASSERT_EQ(Next(reader, kBig), FrameReader::Status::Frame);
    EXPECT_EQ(budget.Held(), 0u);
    ASSERT_EQ(frame_.payload->Size(), body.size());
    EXPECT_TRUE(std::equal(body.begin(), body.end(), frame_.payload->Data()));
  }
}

// Readers that share a budget: a frame that would take more than is left is refused, at once
// after its header or later as it grows, without holding anything; its bytes are dropped as they
// come, and the frames behind it arrive as usual. A frame that arrives whole in one read takes
// nothing from the budget, however full it is.
TEST_F(FrameReaderTest, AFrameBeyondTheSharedBudgetIsRefusedAndTheStreamStaysInStep) {
  FrameBudget budget(std::size_t{128} * 1024);
  ScriptedSource holderSocket;
  FrameReader holder;
  holder.SetBudget(&budget);
  FrameReader reader;
  reader.SetBudget(&budget);
  const auto next = [this](FrameReader& r, ScriptedSource& socket) {
    return StatusOf(r.Next(socket, 1u << 20, Deadline(Clock::now() + 50ms), frame_), error_);
  };

  // 100 KiB of the budget go to a frame that has not all come.
  const std::vector<std::uint8_t> held =
      FrameBytes(std::size_t{100} * 1024, 1, std::string(std::size_t{100} * 1024, 'h'));
  holderSocket.Queue(held, 0, held.size() - 10);
  ASSERT_EQ(next(holder, holderSocket), FrameReader::Status::Timeout);
  ASSERT_EQ(budget.Held(), 100u * 1024);

  // Refused on its header: 50 KiB do not fit in what is left.
  const std::vector<std::uint8_t> refused =
      FrameBytes(std::size_t{50} * 1024, 2, std::string(std::size_t{50} * 1024, 'r'));
  const std::vector<std::uint8_t> small = FrameBytes(5, 3, "small");
  socket_.Queue(refused, 0, 3000);
  ASSERT_EQ(Next(reader, 1u << 20), FrameReader::Status::Refused);
  EXPECT_EQ(frame_.header.requestId, 2u);
  EXPECT_EQ(frame_.header.length, 50u * 1024);
  EXPECT_EQ(frame_.payload, nullptr);
  EXPECT_NE(error_.find("VORQ_MAX_PARTIAL_FRAME_BYTES"), std::string::npos) << error_;
  EXPECT_EQ(budget.Held(), 100u * 1024);
  socket_.Queue(refused, 3000, refused.size());
  socket_.Queue(small);
  ASSERT_EQ(Next(reader, 1u << 20), FrameReader::Status::Frame);
  EXPECT_EQ(PayloadText(frame_), "small");

  // Whole in one read: handed out, the budget untouched.
  const std::vector<std::uint8_t> quick = FrameBytes(2000, 4, std::string(2000, 'q'));
  socket_.Queue(quick);
  ASSERT_EQ(Next(reader, 1u << 20), FrameReader::Status::Frame);
  EXPECT_EQ(frame_.header.requestId, 4u);

  holderSocket.Queue(held, held.size() - 10, held.size());
  ASSERT_EQ(next(holder, holderSocket), FrameReader::Status::Frame);
  EXPECT_EQ(budget.Held(), 0u);

  // Refused as it grows: its first step fits, the rest does not; what it held is given back.
  const std::vector<std::uint8_t> growing =
      FrameBytes(std::size_t{300} * 1024, 5, std::string(std::size_t{300} * 1024, 'g'));
  socket_.Queue(growing, 0, std::size_t{200} * 1024);
  ASSERT_EQ(Next(reader, 1u << 20), FrameReader::Status::Refused);
  EXPECT_EQ(frame_.header.requestId, 5u);
  EXPECT_EQ(budget.Held(), 0u);
  socket_.Queue(growing, std::size_t{200} * 1024, growing.size());
  socket_.Queue(small);
  ASSERT_EQ(Next(reader, 1u << 20), FrameReader::Status::Frame);
  EXPECT_EQ(PayloadText(frame_), "small");
  EXPECT_EQ(budget.Held(), 0u);
}

// What a frame still arriving holds goes back to the budget when its connection ends inside it,
// and a close while the bytes of a refused frame are still being dropped is a frame cut short.
TEST_F(FrameReaderTest, AReaderGivesBackWhatItHeldWhenItsPeerLeavesInsideAFrame) {
  FrameBudget budget(std::size_t{1} << 20);
  {
    FrameReader reader;
    reader.SetBudget(&budget);
    socket_.Queue(FrameBytes(std::size_t{200} * 1024, 6, std::string(1000, 'x')));
    ASSERT_EQ(Next(reader, 1u << 20), FrameReader::Status::Timeout);
    EXPECT_GT(budget.Held(), 0u);
  }
  EXPECT_EQ(budget.Held(), 0u);

  FrameBudget tiny(1024);
  FrameReader reader;
  reader.SetBudget(&tiny);
  ScriptedSource socket;
  socket.Queue(FrameBytes(4096, 7, std::string(100, 'y')));
  socket.Close();
  ASSERT_EQ(StatusOf(reader.Next(socket, 1u << 20, Deadline(Clock::now() + 1s), frame_), error_),
            FrameReader::Status::Refused);
  EXPECT_EQ(StatusOf(reader.Next(socket, 1u << 20, Deadline(Clock::now() + 1s), frame_), error_),
            FrameReader::Status::Invalid);
  EXPECT_NE(error_.find("inside a frame of 4096 bytes"), std::string::npos) << error_;
  EXPECT_EQ(tiny.Held(), 0u);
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
    ScriptedSource socket;
    socket.Queue(FrameBytes(10, 45, "abc"), 0, c.sent);
    socket.Close();
    FrameReader fresh;
    EXPECT_EQ(StatusOf(fresh.Next(socket, 100, Deadline(Clock::now() + 1s), frame_), error_),
              c.status)
        << c.what;
  }
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
