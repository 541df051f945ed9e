// The request ring's producer for several threads (ShmRingMultiWriter) against the ring's one
// consumer, over one anonymous shared mapping: what every caller of a shared connection relies
// on (each frame whole, each caller's frames in its order, every frame there once), and that a
// hostile consumer's index, a consumer that goes away or never makes room are seen by every
// producer that waits.

#include "shm/multiwriter.hpp"
#include "anonymousmapping.hpp"
#include "outcomechecks.hpp"
#include "sanitizers.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kov::proglibs::vorq::detail {
namespace {

using namespace std::chrono_literals;

// A lost wake-up or a stuck producer fails the test in seconds instead of hanging it.
constexpr auto kPatience = kUnderThreadSanitizer ? 60s : 10s;
ShmClock::time_point Patience() {
  return ShmClock::now() + kPatience;
}

// Short slices, so that the cases whose peer never wakes anybody end soon.
ShmWaitPolicy QuickPolicy() {
  ShmWaitPolicy policy;
  policy.spin = 2us;
  policy.sleepSlice = 5ms;
  return policy;
}

using Mapping = AnonymousMapping;

// Frame ids tell the producer (high byte) and its frame's number (the rest), and seed the
// payload's bytes.
std::uint32_t IdOf(std::uint32_t producer, std::uint32_t n) {
  return producer << 24 | n;
}

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + std::size_t{seed} * 13);
  return bytes;
}

ShmRingMultiWriter::Outcome WriteFrame(ShmRingMultiWriter& writer, std::uint32_t id,
                                       std::size_t size, ShmClock::time_point deadline,
                                       const ShmPeerAlive& alive = nullptr) {
  const std::vector<std::uint8_t> payload = Pattern(size, id);
  return writer.Write(FrameHeader{static_cast<std::uint32_t>(size), id, FrameKind::Request},
                      payload.data(), deadline, alive);
}

struct ManyProducersCase {
  const char* name;
  std::uint32_t ringBytes;
  std::uint32_t producers;
  std::uint32_t framesEach;
  // Payload sizes, taken in turn by each producer's frames (past the ring's size: in pieces).
  std::vector<std::size_t> sizes;
};

void PrintTo(const ManyProducersCase& c, std::ostream* out) {
  *out << c.name;
}

class ManyProducers : public testing::TestWithParam<ManyProducersCase> {};

// Every frame arrives once and whole, each producer's in the order it wrote them, whatever the
// interleaving; the consumer sleeps now and then, and is woken.
TEST_P(ManyProducers, EveryFrameArrivesWholeOnceAndInEachProducersOrder) {
  const ManyProducersCase& c = GetParam();
  Mapping mapping(c.ringBytes);
  ShmRingMultiWriter writer(mapping.Request());
  ShmRingReader reader(mapping.Request(), 1u << 20);

  std::vector<std::thread> producers;
  std::vector<std::string> failures(c.producers);
  for (std::uint32_t p = 0; p < c.producers; ++p) {
    producers.emplace_back([&, p] {
      for (std::uint32_t n = 0; n < c.framesEach; ++n) {
        const std::size_t size = c.sizes[(n + p) % c.sizes.size()];
        std::string why;
        const ShmStatus status = StatusOf(WriteFrame(writer, IdOf(p, n), size, Patience()), why);
        if (status != ShmStatus::Ok) {
          failures[p] = "frame " + std::to_string(n) + ": " + why;
          return;
        }
      }
    });
  }
  std::map<std::uint32_t, std::uint32_t> nextOf;  // producer: the number of its next frame
  std::string problem;
  for (std::uint64_t got = 0; got < std::uint64_t{c.producers} * c.framesEach && problem.empty();
       ++got) {
    ShmRingReader::Frame frame;
    std::string why;
    if (StatusOf(reader.Next(Patience(), nullptr, frame), why) != ShmStatus::Ok) {
      problem = "the reader stopped after " + std::to_string(got) + " frames: " + why;
      break;
    }
    const std::uint32_t producer = frame.header.requestId >> 24;
    const std::uint32_t n = frame.header.requestId & 0xFFFFFF;
    const std::size_t size = c.sizes[(n + producer) % c.sizes.size()];
    if (producer >= c.producers || n != nextOf[producer]) {
      problem = "frame " + std::to_string(n) + " of producer " + std::to_string(producer) +
                " out of turn (expected " + std::to_string(nextOf[producer]) + ")";
    } else if (frame.payload->Size() != size ||
               std::vector<std::uint8_t>(frame.payload->Data(), frame.payload->Data() + size) !=
                   Pattern(size, frame.header.requestId)) {
      problem = "frame " + std::to_string(n) + " of producer " + std::to_string(producer) +
                " arrived spoiled";
    }
    ++nextOf[producer];
  }
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(problem, "");
  for (std::uint32_t p = 0; p < c.producers; ++p) EXPECT_EQ(failures[p], "") << "producer " << p;
  ShmRingReader::Frame extra;
  std::string why;
  EXPECT_EQ(StatusOf(reader.Poll(extra), why), ShmStatus::Empty) << "a frame arrived twice";
}

INSTANTIATE_TEST_SUITE_P(
    Rings, ManyProducers,
    testing::Values(
        // Small frames through a small ring: producers wait for room all the time.
        ManyProducersCase{"SmallRingFullOften", 256, 4, 3000, {0, 7, 31, 100}},
        // The default ring: room nearly always, the reservations race each other.
        ManyProducersCase{"DefaultRingEightProducers", kShmDefaultRingBytes, 8, 3000, {16, 40}},
        // Frames bigger than the ring hold it while they go in pieces; the others wait.
        ManyProducersCase{"BigFramesHoldTheRing", 256, 4, 300, {10, 600, 247, 2000}},
        // One producer: the same as the ring's single producer.
        ManyProducersCase{"OneProducer", 256, 1, 3000, {3, 300, 64}}),
    [](const testing::TestParamInfo<ManyProducersCase>& info) { return info.param.name; });

// Producers that wait for room in a ring nobody takes from, and what ends their wait.
class FullRing : public testing::Test {
 protected:
  static constexpr std::uint32_t kRingBytes = 256;
  static constexpr std::uint32_t kWaiters = 4;

  FullRing() : writer_(mapping_.Request(), QuickPolicy()) {
    // 4 frames of 64 bytes fill the ring to the byte.
    for (std::uint32_t n = 0; n < 4; ++n) {
      std::string why;
      EXPECT_EQ(StatusOf(WriteFrame(writer_, IdOf(9, n), 64 - kFrameHeaderSize, Patience()), why),
                ShmStatus::Ok)
          << why;
    }
  }

  // Starts the waiters, each writing one frame (`big`: bigger than the ring) until `deadline`.
  void StartWaiters(ShmClock::time_point deadline, bool big = false) {
    for (std::uint32_t p = 0; p < kWaiters; ++p) {
      waiters_.emplace_back([this, p, deadline, big] {
        std::string why;
        const std::size_t size = big && p % 2 == 0 ? 1000 : 20;
        statuses_[p] = StatusOf(WriteFrame(writer_, IdOf(p, 0), size, deadline, alive_), why);
        reasons_[p] = why;
      });
    }
  }
  void JoinWaiters() {
    for (std::thread& t : waiters_) t.join();
    waiters_.clear();
  }

  Mapping mapping_{kRingBytes};
  ShmRingMultiWriter writer_;
  std::atomic<bool> peerThere_{true};
  const ShmPeerAlive alive_ = [this] { return peerThere_.load(); };
  std::vector<std::thread> waiters_;
  ShmStatus statuses_[kWaiters] = {};
  std::string reasons_[kWaiters];
};

TEST_F(FullRing, EveryWaiterSeesThePeerGo) {
  StartWaiters(Patience(), true);
  std::this_thread::sleep_for(20ms);
  peerThere_ = false;
  JoinWaiters();
  // A waiter for a big frame's hold may instead find the ring broken by the holder, whose frame
  // was left half-written (it had put in its header when the peer went): that, too, ends the wait.
  for (std::uint32_t p = 0; p < kWaiters; ++p) {
    EXPECT_TRUE(statuses_[p] == ShmStatus::PeerGone || statuses_[p] == ShmStatus::Invalid)
        << "waiter " << p << ": " << static_cast<int>(statuses_[p]) << " " << reasons_[p];
  }
}

TEST_F(FullRing, EveryWaiterTimesOutAndTheRingStaysInStep) {
  StartWaiters(ShmClock::now() + 30ms);
  JoinWaiters();
  for (std::uint32_t p = 0; p < kWaiters; ++p) {
    EXPECT_EQ(statuses_[p], ShmStatus::Timeout) << "waiter " << p << ": " << reasons_[p];
  }
  // Nothing of theirs went in: the consumer finds the four frames, and the ring takes more.
  ShmRingReader reader(mapping_.Request(), 1024);
  for (std::uint32_t n = 0; n < 4; ++n) {
    ShmRingReader::Frame frame;
    std::string why;
    ASSERT_EQ(StatusOf(reader.Poll(frame), why), ShmStatus::Ok) << why;
    EXPECT_EQ(frame.header.requestId, IdOf(9, n));
  }
  std::string why;
  EXPECT_EQ(StatusOf(WriteFrame(writer_, IdOf(9, 4), 20, Patience()), why), ShmStatus::Ok) << why;
}

TEST_F(FullRing, RoomMadeReachesEveryWaiter) {
  StartWaiters(Patience());
  std::this_thread::sleep_for(20ms);  // let them sleep, one on the mapping
  ShmRingReader reader(mapping_.Request(), 1024);
  std::map<std::uint32_t, int> seen;
  for (std::uint32_t got = 0; got < 4 + kWaiters; ++got) {
    ShmRingReader::Frame frame;
    std::string why;
    ASSERT_EQ(StatusOf(reader.Next(Patience(), nullptr, frame), why), ShmStatus::Ok) << why;
    ++seen[frame.header.requestId];
  }
  JoinWaiters();
  for (std::uint32_t p = 0; p < kWaiters; ++p) {
    EXPECT_EQ(statuses_[p], ShmStatus::Ok) << "waiter " << p << ": " << reasons_[p];
    EXPECT_EQ(seen[IdOf(p, 0)], 1) << "waiter " << p;
  }
}

// What a hostile consumer writes into the words the producers read, while they wait for room.
struct HostileCase {
  const char* name;
  // Given the published head, the consumer's index or sleep announcement as the peer writes it.
  std::uint32_t (*tail)(std::uint32_t head);
  std::uint32_t consumerSleep;  // 0: left alone
  const char* reason;
};

void PrintTo(const HostileCase& c, std::ostream* out) {
  *out << c.name;
}

class HostileConsumer : public FullRing, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostileConsumer, EveryWaiterAndEveryLaterWriteFindsTheRingBroken) {
  const HostileCase& c = GetParam();
  ShmRing ring = mapping_.Request();
  StartWaiters(Patience());
  std::this_thread::sleep_for(20ms);
  const std::uint32_t head = ring.head->load();
  if (c.consumerSleep != 0) ring.consumerSleep->store(c.consumerSleep);
  ring.tail->store(c.tail(head));
  JoinWaiters();
  // The index moved: every waiter looks at it again. One finds the lie and breaks the ring, or
  // (an unknown way of sleeping) the first that published after the consumer made room.
  bool found = false;
  for (std::uint32_t p = 0; p < kWaiters; ++p) {
    EXPECT_TRUE(statuses_[p] == ShmStatus::Invalid || statuses_[p] == ShmStatus::Ok)
        << "waiter " << p << ": " << reasons_[p];
    if (statuses_[p] == ShmStatus::Invalid) {
      EXPECT_NE(reasons_[p].find(c.reason), std::string::npos) << reasons_[p];
      found = true;
    }
  }
  EXPECT_TRUE(found);
  std::string why;
  EXPECT_EQ(StatusOf(WriteFrame(writer_, IdOf(9, 9), 1, Patience()), why), ShmStatus::Invalid);
  EXPECT_NE(why.find(c.reason), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(
    Words, HostileConsumer,
    testing::Values(HostileCase{"TailPastTheHead", [](std::uint32_t head) { return head + 1; }, 0,
                                "is not between"},
                    HostileCase{"TailFarAhead",
                                [](std::uint32_t head) { return head + (1u << 31); }, 0,
                                "is not between"},
                    HostileCase{"TailBackwards", [](std::uint32_t head) { return head - 300; }, 0,
                                "is not between"},
                    // Room made honestly, but the consumer asks to be woken a way there is none of.
                    HostileCase{"UnknownWayOfSleeping", [](std::uint32_t head) { return head; },
                                0x177, "unknown way of sleeping"},
                    HostileCase{"DoorbellNeverSetUp", [](std::uint32_t head) { return head; },
                                kShmOnEventFd | (5u << kShmSleepCountShift),
                                "eventfd that was not set up"}),
    [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kov::proglibs::vorq::detail
