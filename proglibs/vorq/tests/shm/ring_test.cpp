// The shared-memory rings over one anonymous shared mapping, with both ends in this process: the
// honest producer and consumer on two threads, and a hostile peer played by writing into the
// mapping directly.

#include "shm/ring.hpp"
#include "anonymousmapping.hpp"
#include "outcomechecks.hpp"
#include "sanitizers.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kov::proglibs::vorq::detail {

// Statuses by name in failure messages.
void PrintTo(ShmStatus status, std::ostream* out) {
  static const char* const kNames[] = {"Ok", "Empty", "Timeout", "PeerGone", "Invalid"};
  *out << kNames[static_cast<int>(status)];
}

namespace {

using namespace std::chrono_literals;

constexpr ShmClock::time_point kForever = ShmClock::time_point::max();
// How long a side waits for its peer before the test gives up: a lost wake-up, or a peer thread
// that stopped on a failure, fails the test in seconds instead of hanging it. The thread
// sanitizer makes the rings' copies many times slower: a 16 MiB frame through the default ring
// took 7.6 s of 10 there on a loaded machine.
constexpr auto kPatience = kUnderThreadSanitizer ? 60s : 10s;
ShmClock::time_point Patience() {
  return ShmClock::now() + kPatience;
}

using Mapping = AnonymousMapping;

// A payload's bytes, to compare with what was sent.
std::vector<std::uint8_t> BytesOf(const ByteStream& payload) {
  return std::vector<std::uint8_t>(payload.Data(), payload.Data() + payload.Size());
}

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return bytes;
}

// Writes a frame of `size` patterned payload bytes, waiting for room up to the test's patience.
ShmStatus WritePattern(ShmRingWriter& writer, std::uint32_t id, std::size_t size,
                       FrameKind kind = FrameKind::Request) {
  const std::vector<std::uint8_t> payload = Pattern(size, id);
  std::string error;
  const ShmStatus status =
      StatusOf(writer.Write(FrameHeader{static_cast<std::uint32_t>(size), id, kind}, payload.data(),
                            Patience(), nullptr),
               error);
  EXPECT_EQ(status, ShmStatus::Ok) << "frame " << id << ": " << error;
  return status;
}

// Reads the next frame, waiting up to the test's patience, and checks it is the patterned frame
// `id`.
void ExpectPattern(ShmRingReader& reader, std::uint32_t id, std::size_t size) {
  ShmRingReader::Frame frame;
  std::string error;
  ASSERT_EQ(StatusOf(reader.Next(Patience(), nullptr, frame), error), ShmStatus::Ok)
      << "frame " << id << ": " << error;
  EXPECT_EQ(frame.header.requestId, id);
  ASSERT_EQ(frame.payload->Size(), size) << "frame " << id;
  EXPECT_TRUE(BytesOf(*frame.payload) == Pattern(size, id)) << "frame " << id;
}

// The bytes of one frame as the socket link frames it, to place in the ring by hand. The
// parameters follow the header's fields in their order on the wire.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::vector<std::uint8_t> FrameBytes(std::uint32_t length, std::uint32_t id, std::uint8_t kind,
                                     std::size_t payloadBytes) {
  std::vector<std::uint8_t> bytes(kFrameHeaderSize);
  EncodeHeader(FrameHeader{length, id, FrameKind::Request}, bytes.data());
  bytes[8] = kind;
  bytes.resize(kFrameHeaderSize + payloadBytes, 0xAB);
  return bytes;
}

// The hostile producer: bytes at a ring position, and its index set to anything.
void Place(const ShmRing& ring, std::uint32_t at, const std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ring.data[(at + i) & (ring.capacity - 1)] = bytes[i];
  }
}

// ---------------------------------------------------------------------------------------------
// Layout

TEST(ShmLayoutTest, AttachFindsTheRingsCreatePlaced) {
  Mapping mapping(4096, 1024);
  std::string error;
  const std::optional<ShmLayout> attached =
      ValueOf(ShmLayout::Attach(mapping.Data(), mapping.Size()), error);
  ASSERT_TRUE(attached) << error;
  const ShmRing request = attached->Ring(ShmDirection::Request);
  const ShmRing reply = attached->Ring(ShmDirection::Reply);
  EXPECT_EQ(request.capacity, 4096u);
  EXPECT_EQ(reply.capacity, 1024u);
  EXPECT_EQ(request.data, mapping.Data() + kShmDataOffset);
  EXPECT_EQ(reply.data, request.data + 4096);
  EXPECT_EQ(reply.data + reply.capacity, mapping.Data() + mapping.Size());
  // The same words as the creator's view, and each index apart from the others.
  EXPECT_EQ(request.head, mapping.Request().head);
  EXPECT_EQ(reply.tail, mapping.Reply().tail);
  // The sides' activity words too, each on a line apart from the indices and from each other.
  const ShmActivity activity = attached->Activity();
  EXPECT_EQ(activity.server, mapping.Activity().server);
  const std::vector<ShmWord*> words = {request.head, request.tail,    reply.head,
                                       reply.tail,   activity.server, activity.client};
  for (const ShmWord* word : words) {
    EXPECT_LT(reinterpret_cast<const std::uint8_t*>(word), request.data) << "a word in the ring";
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::size_t j = i + 1; j < words.size(); ++j) {
      const auto apart =
          reinterpret_cast<std::uint8_t*>(words[j]) - reinterpret_cast<std::uint8_t*>(words[i]);
      EXPECT_GE(apart, 128) << "index words " << i << " and " << j << " share a line";
    }
  }
}

TEST(ShmLayoutTest, RefusesHeadersAndSizesThatDoNotDescribeAUsableRegion) {
  struct Case {
    const char* name;
    std::function<void(Mapping&)> spoil;
    std::size_t mappedBytes;  // 0: all of the mapping
    std::string reason;
  };
  const auto setWord = [](std::size_t offset, std::uint32_t value) {
    return [offset, value](Mapping& m) { m.HeaderWord(offset).store(value); };
  };
  const std::vector<Case> cases = {
      {"wrong magic", setWord(0, 0x12345678u), 0, "wrong magic"},
      {"version 0", setWord(4, 0), 0, "version 0"},
      {"the version before", setWord(4, kShmVersion - 1), 0,
       "version " + std::to_string(kShmVersion - 1)},
      {"the version after", setWord(4, kShmVersion + 1), 0,
       "version " + std::to_string(kShmVersion + 1)},
      {"request ring no power of two", setWord(8, 300), 0, "request ring's size 300"},
      {"reply ring too small", setWord(12, 32), 0, "reply ring's size 32"},
      {"reply ring too big", setWord(12, 1u << 31), 0, "reply ring's size"},
      {"request ring 0", setWord(8, 0), 0, "request ring's size 0"},
      {"rings past the mapping", setWord(8, 1u << 20), 0, "run past"},
      {"mapping shorter than the rings", nullptr, kShmDataOffset + 256, "run past"},
      {"mapping shorter than the header", nullptr, 100, "too small for its header"},
  };
  for (const Case& c : cases) {
    Mapping mapping(256);
    if (c.spoil) c.spoil(mapping);
    std::string error;
    const std::optional<ShmLayout> attached = ValueOf(
        ShmLayout::Attach(mapping.Data(), c.mappedBytes == 0 ? mapping.Size() : c.mappedBytes),
        error);
    EXPECT_FALSE(attached) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }

  Mapping mapping(256);
  std::string error;
  EXPECT_FALSE(ValueOf(ShmLayout::Attach(mapping.Data() + 4, mapping.Size() - 4), error));
  EXPECT_NE(error.find("boundary"), std::string::npos) << error;
  for (const auto& [request, reply] :
       {std::pair<std::uint32_t, std::uint32_t>{100, 256}, {256, 0}, {256, 2048}}) {
    error.clear();
    EXPECT_FALSE(ValueOf(ShmLayout::Create(mapping.Data(), mapping.Size(), request, reply), error))
        << request << "/" << reply;
    EXPECT_FALSE(error.empty());
  }
}

TEST(ShmLayoutTest, AHeaderRewrittenAfterAttachChangesNothing) {
  Mapping mapping(256);
  std::string error;
  const std::optional<ShmLayout> attached =
      ValueOf(ShmLayout::Attach(mapping.Data(), mapping.Size()), error);
  ASSERT_TRUE(attached) << error;
  mapping.HeaderWord(8).store(1u << 30);
  mapping.HeaderWord(12).store(7);
  EXPECT_EQ(attached->Ring(ShmDirection::Request).capacity, 256u);
  EXPECT_EQ(attached->Ring(ShmDirection::Reply).capacity, 256u);
  EXPECT_EQ(attached->Ring(ShmDirection::Reply).data, mapping.Data() + kShmDataOffset + 256);
}

// ---------------------------------------------------------------------------------------------
// Frames

TEST(ShmRingTest, FramesThatFitArriveWholeWhereverTheRingStands) {
  // Payloads of 0 and 1 byte, and frames one short of the ring, filling it exactly; each from
  // several starting points, so that frames also wrap around the ring's end.
  constexpr std::uint32_t kRing = 256;
  const std::vector<std::size_t> sizes = {0, 1, kRing - kFrameHeaderSize - 1,
                                          kRing - kFrameHeaderSize};
  for (const std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{100},
                                   std::size_t{kRing - kFrameHeaderSize - 3}}) {
    Mapping mapping(kRing);
    ShmRingWriter writer(mapping.Request());
    ShmRingReader reader(mapping.Request(), 1u << 20);
    if (offset > 0) {
      WritePattern(writer, 99, offset - 1);  // moves the ring's start by `offset` + 8 bytes
      ExpectPattern(reader, 99, offset - 1);
    }
    std::uint32_t id = 1;
    for (const std::size_t size : sizes) {
      WritePattern(writer, id, size);
      ShmRingReader::Frame frame;
      std::string error;
      ASSERT_EQ(StatusOf(reader.Poll(frame), error), ShmStatus::Ok)
          << "size " << size << " offset " << offset << ": " << error;
      EXPECT_EQ(frame.header.kind, FrameKind::Request);
      EXPECT_EQ(frame.header.requestId, id);
      EXPECT_TRUE(BytesOf(*frame.payload) == Pattern(size, id))
          << "size " << size << " offset " << offset;
      EXPECT_EQ(StatusOf(reader.Poll(frame), error), ShmStatus::Empty);
      ++id;
    }
  }
}

TEST(ShmRingThreadTest, FramesBiggerThanTheRingArriveInPieces) {
  struct Case {
    std::uint32_t ring;
    std::size_t payload;
  };
  // One byte over the ring, twice it, and far beyond: the runtime's frame limit through a ring of
  // the default size.
  const std::vector<Case> cases = {
      {256, 256 - kFrameHeaderSize + 1}, {256, 256}, {256, 257}, {256, 512}, {4096, 1u << 20},
      {kShmDefaultRingBytes, 16u << 20},
  };
  for (const Case& c : cases) {
    Mapping mapping(c.ring);
    ShmRingWriter writer(mapping.Request());
    ShmRingReader reader(mapping.Request(), 16u << 20);
    std::thread producer([&] {
      WritePattern(writer, 1, c.payload);
      WritePattern(writer, 2, 3);  // and a small one right behind
    });
    ExpectPattern(reader, 1, c.payload);
    ExpectPattern(reader, 2, 3);
    producer.join();
  }
}

// A reader with a budget: a frame bigger than the ring takes from it as it grows and gives all
// back once whole; one that would take more than the budget has is refused, its bytes taken and
// dropped, and the frames behind it arrive as usual. A frame that fits in the ring arrives whole
// and takes nothing.
TEST(ShmRingThreadTest, AFrameBeyondTheBudgetIsRefusedAndTheRingStaysInStep) {
  constexpr std::size_t kLimit = std::size_t{256} * 1024;
  Mapping mapping(4096);
  ShmRingWriter writer(mapping.Request());
  ShmRingReader reader(mapping.Request(), 16u << 20);
  FrameBudget budget(kLimit);
  reader.SetBudget(&budget);
  std::thread producer([&] {
    WritePattern(writer, 1, std::size_t{200} * 1024);  // fits the budget
    WritePattern(writer, 2, 1u << 20);                 // does not
    WritePattern(writer, 3, 100);
  });
  std::size_t most = 0;
  ShmRingReader::Frame frame;
  std::string error;
  ShmStatus status = ShmStatus::Empty;
  std::vector<std::uint32_t> refused;
  std::vector<std::uint32_t> taken;
  while (taken.size() < 2) {
    status = StatusOf(reader.Next(kForever, nullptr, frame), error);
    most = std::max(most, budget.Held());
    if (status == ShmStatus::Refused) {
      refused.push_back(frame.header.requestId);
      EXPECT_EQ(frame.payload, nullptr);
      EXPECT_NE(error.find("VORQ_MAX_PARTIAL_FRAME_BYTES"), std::string::npos) << error;
      continue;
    }
    ASSERT_EQ(status, ShmStatus::Ok) << error;
    taken.push_back(frame.header.requestId);
    EXPECT_TRUE(BytesOf(*frame.payload) == Pattern(frame.header.length, frame.header.requestId));
    EXPECT_EQ(budget.Held(), 0u);
  }
  producer.join();
  EXPECT_EQ(refused, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(taken, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_LE(most, kLimit);
  EXPECT_EQ(budget.Held(), 0u);
}

TEST(ShmRingThreadTest, ManyFramesArriveInOrder) {
  Mapping mapping(1024);
  ShmRingWriter writer(mapping.Request());
  ShmRingReader reader(mapping.Request(), 1u << 20);
  constexpr std::uint32_t kFrames = 5000;
  const auto sizeOf = [](std::uint32_t id) { return static_cast<std::size_t>((id * 37) % 1500); };
  std::thread producer([&] {
    for (std::uint32_t id = 0; id < kFrames; ++id) {
      if (WritePattern(writer, id, sizeOf(id)) != ShmStatus::Ok) return;
    }
  });
  for (std::uint32_t id = 0; id < kFrames && !testing::Test::HasFailure(); ++id) {
    ExpectPattern(reader, id, sizeOf(id));
  }
  producer.join();
}

TEST(ShmRingTest, AnnouncedLengthCostsMemoryOnlyAsItsBytesArrive) {
  Mapping mapping(4096);
  ShmRingWriter writer(mapping.Request());
  ShmRingReader reader(mapping.Request(), 16u << 20);
  const std::vector<std::uint8_t> payload(16u << 20, 7);
  std::string error;
  // Nobody reads, so the producer gets one ring's worth of the frame out and then gives up.
  EXPECT_EQ(StatusOf(writer.Write(FrameHeader{16u << 20, 1, FrameKind::Request}, payload.data(),
                                  ShmClock::now() + 10ms, nullptr),
                     error),
            ShmStatus::Timeout);
  ShmRingReader::Frame frame;
  EXPECT_EQ(StatusOf(reader.Poll(frame), error), ShmStatus::Empty);
  EXPECT_GT(reader.PendingPayloadCapacity(), 0u);
  EXPECT_LE(reader.PendingPayloadCapacity(), 4096u);
  // A frame left unfinished puts the ring out of step for good.
  EXPECT_EQ(
      StatusOf(writer.Write(FrameHeader{0, 2, FrameKind::Request}, nullptr, kForever, nullptr),
               error),
      ShmStatus::Invalid);
  EXPECT_NE(error.find("unfinished"), std::string::npos) << error;
}

TEST(ShmRingTest, PayloadsComeFromTheStreamSource) {
  Mapping mapping(256);
  ShmRingWriter writer(mapping.Request());
  ShmRingReader reader(mapping.Request(), 1u << 20);
  std::vector<std::size_t> asked;
  std::vector<std::shared_ptr<ByteStream>> given;
  reader.SetStreamSource([&](std::size_t size) {
    asked.push_back(size);
    given.push_back(std::make_shared<ByteStream>(size));
    return given.back();
  });
  std::thread producer([&] {
    WritePattern(writer, 1, 100);
    WritePattern(writer, 2, 100000);
  });
  ShmRingReader::Frame frame;
  std::string error;
  ASSERT_EQ(StatusOf(reader.Next(Patience(), nullptr, frame), error), ShmStatus::Ok) << error;
  EXPECT_EQ(frame.payload, given.at(0));
  ASSERT_EQ(StatusOf(reader.Next(Patience(), nullptr, frame), error), ShmStatus::Ok) << error;
  EXPECT_EQ(frame.payload, given.at(1));
  EXPECT_TRUE(BytesOf(*frame.payload) == Pattern(100000, 2));
  producer.join();
  // Asked for the whole of a small payload, and for no more than a first step of a big one.
  EXPECT_EQ(asked, (std::vector<std::size_t>{100, std::size_t{64} * 1024}));
}

TEST(ShmRingTest, ReplyRingCarriesRepliesAndErrors) {
  Mapping mapping(256);
  ShmRingWriter writer(mapping.Reply());
  ShmRingReader reader(mapping.Reply(), 100);
  for (const FrameKind kind : {FrameKind::Reply, FrameKind::Error}) {
    WritePattern(writer, 5, 4, kind);
    ShmRingReader::Frame frame;
    std::string error;
    ASSERT_EQ(StatusOf(reader.Poll(frame), error), ShmStatus::Ok) << error;
    EXPECT_EQ(frame.header.kind, kind);
  }
}

TEST(ShmRingThreadTest, PingPongBetweenTwoThreads) {
  Mapping mapping(4096);
  constexpr std::uint32_t kCalls = 20000;
  std::thread server([&] {
    ShmRingReader requests(mapping.Request(), 1u << 20);
    ShmRingWriter replies(mapping.Reply());
    for (std::uint32_t i = 0; i < kCalls; ++i) {
      ShmRingReader::Frame frame;
      std::string error;
      if (StatusOf(requests.Next(Patience(), nullptr, frame), error) != ShmStatus::Ok) {
        ADD_FAILURE() << error;
        return;
      }
      // The reply echoes the request's payload, as a call that returns its argument would.
      if (StatusOf(replies.Write(FrameHeader{static_cast<std::uint32_t>(frame.payload->Size()),
                                             frame.header.requestId, FrameKind::Reply},
                                 frame.payload->Data(), Patience(), nullptr),
                   error) != ShmStatus::Ok) {
        ADD_FAILURE() << error;
        return;
      }
    }
  });
  ShmRingWriter requests(mapping.Request());
  ShmRingReader replies(mapping.Reply(), 1u << 20);
  for (std::uint32_t id = 0; id < kCalls && !testing::Test::HasFailure(); ++id) {
    const std::size_t size = id % 64;
    if (WritePattern(requests, id, size) != ShmStatus::Ok) break;
    ExpectPattern(replies, id, size);
  }
  server.join();
}

// ---------------------------------------------------------------------------------------------
// A hostile peer

TEST(ShmRingTest, RefusesWhatAHostileProducerWrites) {
  constexpr std::uint32_t kRing = 256;
  constexpr std::uint32_t kLimit = 1000;
  struct Case {
    const char* name;
    // Plays the producer on the request ring; may let the reader take honest frames first.
    std::function<void(const ShmRing&, ShmRingReader&)> act;
    const char* reason;
  };
  const auto frame = [](std::uint32_t length, std::uint8_t kind, std::size_t bytes) {
    return [=](const ShmRing& ring, ShmRingReader&) {
      const std::vector<std::uint8_t> f = FrameBytes(length, 1, kind, bytes);
      Place(ring, 0, f);
      ring.head->store(static_cast<std::uint32_t>(f.size()));
    };
  };
  const auto head = [](std::uint32_t value) {
    return [=](const ShmRing& ring, ShmRingReader&) { ring.head->store(value); };
  };
  const std::vector<Case> cases = {
      {"index beyond the ring", head(kRing + 1), "more than the ring's"},
      {"index far beyond (behind, wrapped)", head(0xFFFFFFF0u), "more than the ring's"},
      {"header published in part", head(5), "header was published in part"},
      {"length past the frame limit", frame(kLimit + 1, 1, 0), "exceeds the limit"},
      {"length of 4 GiB", frame(0xFFFFFFFFu, 1, 0), "exceeds the limit"},
      {"length past the produced bytes", frame(100, 1, 50), "runs past the 59 bytes produced"},
      {"kind 0", frame(0, 0, 0), "unknown frame kind 0"},
      {"kind 10, past the last", frame(0, 10, 0), "unknown frame kind 10"},
      {"the link's set-up on the ring", frame(0, 8, 0),
       "a shared-memory frame on the request ring"},
      {"a handshake kind", frame(0, 6, 0), "a challenge frame on the request ring"},
      {"a handshake on the ring", frame(0, 4, 0), "hello frame on the request ring"},
      {"a reply on the request ring", frame(0, 2, 0), "reply frame on the request ring"},
      {"index moving backwards",
       [](const ShmRing& ring, ShmRingReader& reader) {
         // Two frames published, one taken, then the index pulled back into the second.
         std::vector<std::uint8_t> two = FrameBytes(3, 1, 1, 3);
         const std::vector<std::uint8_t> second = FrameBytes(3, 2, 1, 3);
         two.insert(two.end(), second.begin(), second.end());
         Place(ring, 0, two);
         ring.head->store(24);
         ShmRingReader::Frame taken;
         std::string error;
         ASSERT_EQ(StatusOf(reader.Poll(taken), error), ShmStatus::Ok) << error;
         ring.head->store(20);
       },
       "moved backwards, from 24 to 20"},
      {"unknown way of sleeping",
       [](const ShmRing& ring, ShmRingReader&) {
         Place(ring, 0, FrameBytes(0, 1, 1, 0));
         ring.producerSleep->store(7);
         ring.head->store(kFrameHeaderSize);
       },
       "unknown way of sleeping (7)"},
      {"an eventfd nobody set up",
       [](const ShmRing& ring, ShmRingReader&) {
         Place(ring, 0, FrameBytes(0, 1, 1, 0));
         ring.producerSleep->store(kShmOnEventFd);
         ring.head->store(kFrameHeaderSize);
       },
       "eventfd that was not set up"},
  };
  for (const Case& c : cases) {
    Mapping mapping(kRing);
    ShmRingReader reader(mapping.Request(), kLimit);
    c.act(mapping.Request(), reader);
    ShmRingReader::Frame frame;
    std::string error;
    EXPECT_EQ(StatusOf(reader.Poll(frame), error), ShmStatus::Invalid) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    // The verdict stands, whatever the peer writes next.
    mapping.Request().head->store(0);
    std::string again;
    EXPECT_EQ(StatusOf(reader.Next(ShmClock::now() + 1s, nullptr, frame), again),
              ShmStatus::Invalid)
        << c.name;
    EXPECT_EQ(again, error) << c.name;
  }
}

TEST(ShmRingTest, RefusesWhatAHostileConsumerWrites) {
  struct Case {
    const char* name;
    // Plays the consumer of the request ring after the producer wrote one 18-byte frame.
    std::function<void(const ShmRing&)> act;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"index past the produced bytes", [](const ShmRing& r) { r.tail->store(19); },
       "is not between 0 and the producer's 18"},
      {"index far behind", [](const ShmRing& r) { r.tail->store(0xFFFFFF00u); }, "is not between"},
      {"unknown way of sleeping", [](const ShmRing& r) { r.consumerSleep->store(9); },
       "unknown way of sleeping (9)"},
      {"unknown way of sleeping, with a count",
       [](const ShmRing& r) { r.consumerSleep->store(9u | 5u << kShmSleepCountShift); },
       "unknown way of sleeping (1289)"},
      {"an eventfd nobody set up", [](const ShmRing& r) { r.consumerSleep->store(kShmOnEventFd); },
       "eventfd"},
  };
  for (const Case& c : cases) {
    Mapping mapping(256);
    ShmRingWriter writer(mapping.Request());
    WritePattern(writer, 1, 9);
    c.act(mapping.Request());
    std::string error;
    const std::vector<std::uint8_t> payload(9, 1);
    EXPECT_EQ(StatusOf(writer.Write(FrameHeader{9, 2, FrameKind::Request}, payload.data(),
                                    ShmClock::now() + 1s, nullptr),
                       error),
              ShmStatus::Invalid)
        << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }

  // The consumer's index moving backwards: taken to 18, then back to 10.
  Mapping mapping(256);
  ShmRingWriter writer(mapping.Request());
  WritePattern(writer, 1, 9);
  mapping.Request().tail->store(18);
  WritePattern(writer, 2, 9);
  mapping.Request().tail->store(10);
  std::string error;
  EXPECT_EQ(StatusOf(writer.Write(FrameHeader{0, 3, FrameKind::Request}, nullptr,
                                  ShmClock::now() + 1s, nullptr),
                     error),
            ShmStatus::Invalid);
  EXPECT_NE(error.find("is not between 18 and the producer's 36"), std::string::npos) << error;
}

// ---------------------------------------------------------------------------------------------
// Waiting

TEST(ShmRingTest, WaitsEndAtTheDeadlineWhenThePeerIsSilent) {
  Mapping mapping(256);
  ShmRingReader reader(mapping.Request(), 1000);
  ShmRingWriter writer(mapping.Request());
  ShmRingReader::Frame frame;
  std::string error;
  auto begin = ShmClock::now();
  EXPECT_EQ(StatusOf(reader.Next(begin + 100ms, nullptr, frame), error), ShmStatus::Timeout);
  auto took = ShmClock::now() - begin;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);

  // A producer that finds no room once the consumer stopped reading.
  WritePattern(writer, 1, 200);
  const std::vector<std::uint8_t> payload(100, 1);
  begin = ShmClock::now();
  EXPECT_EQ(StatusOf(writer.Write(FrameHeader{100, 2, FrameKind::Request}, payload.data(),
                                  begin + 100ms, nullptr),
                     error),
            ShmStatus::Timeout);
  took = ShmClock::now() - begin;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
  // Nothing of it was published: the ring is still in step.
  ASSERT_EQ(StatusOf(reader.Poll(frame), error), ShmStatus::Ok) << error;
  EXPECT_EQ(StatusOf(reader.Poll(frame), error), ShmStatus::Empty);
  EXPECT_EQ(StatusOf(writer.Write(FrameHeader{100, 2, FrameKind::Request}, payload.data(), kForever,
                                  nullptr),
                     error),
            ShmStatus::Ok)
      << error;

  // A deadline in the past looks once and does not wait.
  EXPECT_EQ(StatusOf(reader.Poll(frame), error), ShmStatus::Ok);
  EXPECT_EQ(StatusOf(reader.Next(ShmClock::now() - 1s, nullptr, frame), error), ShmStatus::Timeout);
}

// With a progress grace, a big frame may take longer than its deadline while the consumer keeps
// taking pieces; a consumer that stops still ends the write a grace after its last piece.
TEST(ShmRingThreadTest, AGraceKeepsASlowConsumersBigFrameGoing) {
  Mapping mapping(256);
  ShmWaitPolicy policy;
  policy.progressGrace = 100ms;
  ShmRingWriter writer(mapping.Request(), policy);
  ShmRingReader reader(mapping.Request(), 1u << 20);
  const std::vector<std::uint8_t> payload(2000, 7);  // eight ring-fulls and more
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    ShmRingReader::Frame frame;
    std::string error;
    while (!stop) {
      // Pieces come out a little at a time: the whole frame takes well past the deadline.
      std::this_thread::sleep_for(20ms);
      if (StatusOf(reader.Poll(frame), error) == ShmStatus::Ok) return;
    }
  });
  std::string error;
  const auto begin = ShmClock::now();
  EXPECT_EQ(StatusOf(writer.Write(FrameHeader{2000, 1, FrameKind::Request}, payload.data(),
                                  begin + 50ms, nullptr),
                     error),
            ShmStatus::Ok)
      << error;
  EXPECT_GT(ShmClock::now() - begin, 50ms);
  consumer.join();

  // Nobody takes the next one: the write ends a grace after the deadline, not never.
  const auto again = ShmClock::now();
  EXPECT_EQ(StatusOf(writer.Write(FrameHeader{2000, 2, FrameKind::Request}, payload.data(),
                                  again + 50ms, nullptr),
                     error),
            ShmStatus::Timeout);
  EXPECT_LT(ShmClock::now() - again, 5s);
  stop = true;
}

TEST(ShmRingTest, AWaitWithoutDeadlineEndsWhenThePeerIsDeclaredGone) {
  Mapping mapping(256);
  ShmWaitPolicy policy;
  policy.sleepSlice = 10ms;
  ShmRingReader reader(mapping.Request(), 1000, policy);
  ShmRingWriter writer(mapping.Request(), policy);
  int asked = 0;
  const ShmPeerAlive aliveTwice = [&asked] { return ++asked <= 2; };
  ShmRingReader::Frame frame;
  std::string error;
  EXPECT_EQ(StatusOf(reader.Next(kForever, aliveTwice, frame), error), ShmStatus::PeerGone);
  EXPECT_EQ(asked, 3);

  WritePattern(writer, 1, 240);
  asked = 0;
  const std::vector<std::uint8_t> payload(100, 1);
  EXPECT_EQ(StatusOf(writer.Write(FrameHeader{100, 2, FrameKind::Request}, payload.data(), kForever,
                                  aliveTwice),
                     error),
            ShmStatus::PeerGone);
  EXPECT_EQ(asked, 3);
}

TEST(ShmRingTest, TheProducerWakesOnlyAConsumerThatSaidItSleeps) {
  struct Case {
    const char* name;
    std::uint32_t sleep;  // what the consumer announced
    bool withEventFd;
    std::uint64_t wakes;
    bool eventFdSignalled;
  };
  const std::vector<Case> cases = {
      {"awake: no system call", kShmAwake, true, 0, false},
      {"asleep on the futex", kShmOnIndex, true, 1, false},
      {"asleep on the futex, its 300th sleep", kShmOnIndex | 300u << kShmSleepCountShift, true, 1,
       false},
      {"asleep on the eventfd", kShmOnEventFd, true, 1, true},
  };
  for (const Case& c : cases) {
    Mapping mapping(256);
    const int eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(eventFd, 0);
    ShmRingWriter writer(mapping.Request());
    if (c.withEventFd) writer.SetWakeEventFd(eventFd);
    mapping.Request().consumerSleep->store(c.sleep);
    WritePattern(writer, 1, 4);
    EXPECT_EQ(writer.Wakes(), c.wakes) << c.name;
    EXPECT_EQ(mapping.Request().consumerSleep->load(), kShmAwake) << c.name;
    pollfd pfd{eventFd, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, 0), c.eventFdSignalled ? 1 : 0) << c.name;
    // A second frame finds the announcement taken back: no second wake-up.
    WritePattern(writer, 2, 4);
    EXPECT_EQ(writer.Wakes(), c.wakes) << c.name;
    ::close(eventFd);
  }
}

TEST(ShmRingTest, AConsumerSleepingOnTheEventFdIsSignalledOnce) {
  Mapping mapping(256);
  const int eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(eventFd, 0);
  ShmRingWriter writer(mapping.Request());
  writer.SetWakeEventFd(eventFd);
  ShmRingReader reader(mapping.Request(), 1000);
  pollfd pfd{eventFd, POLLIN, 0};

  ASSERT_TRUE(reader.ArmEventWake()) << "nothing to read: the consumer may sleep";
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);
  WritePattern(writer, 1, 4);
  WritePattern(writer, 2, 4);
  ASSERT_EQ(::poll(&pfd, 1, 0), 1);
  std::uint64_t count = 0;
  ASSERT_EQ(::read(eventFd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, 1u) << "one signal for the sleeper, none for the frame behind";
  EXPECT_EQ(writer.Wakes(), 1u);

  // Bytes waiting: the consumer must read instead of sleeping.
  EXPECT_FALSE(reader.ArmEventWake());
  ShmRingReader::Frame frame;
  std::string error;
  ASSERT_EQ(StatusOf(reader.Poll(frame), error), ShmStatus::Ok) << error;
  EXPECT_EQ(frame.header.requestId, 1u);
  // Poll took the announcement back, so the next frame signals nobody.
  EXPECT_EQ(mapping.Request().consumerSleep->load(), kShmAwake);
  ASSERT_EQ(StatusOf(reader.Poll(frame), error), ShmStatus::Ok) << error;
  WritePattern(writer, 3, 4);
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);
  ::close(eventFd);
}

// A producer that must not wait (an event loop's) writes what fits, keeps its place in the frame
// for later, asks to be rung for room, and is rung once by the consumer that makes some.
TEST(ShmRingTest, AProducerThatMustNotWaitGoesOnWhereItStopped) {
  Mapping mapping(256);
  const int eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(eventFd, 0);
  ShmRingWriter writer(mapping.Request());
  ShmRingReader reader(mapping.Request(), 4000);
  reader.SetWakeEventFd(eventFd);
  pollfd pfd{eventFd, POLLIN, 0};
  const auto writeNow = [&](std::uint32_t id, const std::vector<std::uint8_t>& payload,
                            std::uint64_t& done) {
    std::uint8_t header[kFrameHeaderSize];
    EncodeHeader(FrameHeader{static_cast<std::uint32_t>(payload.size()), id, FrameKind::Request},
                 header);
    std::string error;
    const ShmStatus status = StatusOf(
        writer.WriteNow(header, payload.data(), static_cast<std::uint32_t>(payload.size()), done),
        error);
    EXPECT_NE(status, ShmStatus::Invalid) << error;
    return status;
  };

  // The second frame fits in the ring but not behind the first: nothing of it goes in.
  const std::vector<std::uint8_t> first = Pattern(150, 1);
  const std::vector<std::uint8_t> second = Pattern(150, 2);
  std::uint64_t done = 0;
  ASSERT_EQ(writeNow(1, first, done), ShmStatus::Ok);
  done = 0;
  ASSERT_EQ(writeNow(2, second, done), ShmStatus::Empty);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(mapping.Request().head->load(), 159u);
  ASSERT_TRUE(writer.ArmRoomWake()) << "no room came: the producer may sleep";
  EXPECT_FALSE(writer.TailMoved());
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);

  // Taking the first frame makes room and rings the doorbell, once.
  ExpectPattern(reader, 1, 150);
  EXPECT_TRUE(writer.TailMoved());
  ASSERT_EQ(::poll(&pfd, 1, 0), 1);
  std::uint64_t count = 0;
  ASSERT_EQ(::read(eventFd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(reader.Wakes(), 1u);
  ASSERT_EQ(writeNow(2, second, done), ShmStatus::Ok);
  EXPECT_EQ(mapping.Request().producerSleep->load(), kShmAwake) << "the announcement withdrawn";
  ExpectPattern(reader, 2, 150);

  // Room made between the last look and the announcement: no sleep.
  done = 0;
  ASSERT_EQ(writeNow(3, Pattern(200, 3), done), ShmStatus::Ok);
  done = 0;
  ASSERT_EQ(writeNow(4, Pattern(200, 4), done), ShmStatus::Empty);
  ExpectPattern(reader, 3, 200);
  EXPECT_FALSE(writer.ArmRoomWake());
  ASSERT_EQ(writeNow(4, Pattern(200, 4), done), ShmStatus::Ok);
  ExpectPattern(reader, 4, 200);

  // A frame bigger than the ring goes in as far as there is room each time, and arrives whole.
  const std::vector<std::uint8_t> big = Pattern(3000, 5);
  done = 0;
  std::uint64_t last = 0;
  int pieces = 0;
  ShmRingReader::Frame frame;
  std::string error;
  while (writeNow(5, big, done) == ShmStatus::Empty) {
    EXPECT_GT(done, last) << "no progress with room in the ring";
    last = done;
    ++pieces;
    ASSERT_EQ(StatusOf(reader.Poll(frame), error), ShmStatus::Empty) << error;
  }
  EXPECT_GE(pieces, 3000 / 256);
  ASSERT_EQ(StatusOf(reader.Poll(frame), error), ShmStatus::Ok) << error;
  EXPECT_TRUE(BytesOf(*frame.payload) == big);
  ::close(eventFd);
}

// ---------------------------------------------------------------------------------------------
// Wake-ups, with interleavings forced through the rings' load probes

// Sleep slices longer than the test may take, and no spinning: only a wake-up from the peer ends
// a sleep before its deadline, and a lost one shows as a wait that lasted until then.
ShmWaitPolicy SleepUntilWoken() {
  ShmWaitPolicy policy;
  policy.spin = 0ns;
  policy.sleepSlice = 1h;
  return policy;
}
// The deadline of a wait that only a wake-up should end: a lost one fails the test this late.
constexpr auto kWakeDeadline = 5s;

pid_t ThreadId() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Waits (up to the test's patience) until the thread `tid` of this process is blocked in a system
// call. A side that has announced its sleep and is blocked is in its futex wait.
bool AwaitBlocked(const std::atomic<pid_t>& tid) {
  const auto giveUp = Patience();
  while (tid.load() == 0 && ShmClock::now() < giveUp) std::this_thread::sleep_for(1ms);
  const std::string path = "/proc/self/task/" + std::to_string(tid.load()) + "/stat";
  while (ShmClock::now() < giveUp) {
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    // The state follows the thread's name, which is in parentheses and may hold anything.
    const std::size_t name = line.rfind(')');
    if (name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S') return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Waits until a side has announced a sleep on the index and its thread has gone into it.
void AwaitSleeper(const ShmWord& announcement, const std::atomic<pid_t>& tid) {
  const auto giveUp = Patience();
  while ((announcement.load() & kShmSleepWayMask) != kShmOnIndex && ShmClock::now() < giveUp) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(announcement.load() & kShmSleepWayMask, kShmOnIndex) << "no sleep was announced";
  EXPECT_TRUE(AwaitBlocked(tid)) << "the side never went to sleep";
}

// The steps of an interleaving forced between two threads. A side waits for the other's step up
// to the test's patience, so that an order that never comes fails the test instead of hanging it.
class Steps {
 public:
  void Reach(const std::string& step) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      reached_.insert(step);
    }
    changed_.notify_all();
  }
  void Await(const std::string& step) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kPatience, [&] { return reached_.count(step) != 0; })) {
      ADD_FAILURE() << "this step never came: " << step;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> reached_;
};

// Runs `before` right before each load (or compare and exchange) of a peer word by the side
// whose ring it is set on.
class LoadHook final : public ShmLoadProbe {
 public:
  explicit LoadHook(std::function<void(const ShmWord&)> before) : before_(std::move(before)) {}
  void Loading(const ShmWord& word) override { before_(word); }

 private:
  std::function<void(const ShmWord&)> before_;
};

TEST(ShmRingThreadTest, ASleepingSideIsWokenByItsPeer) {
  const ShmWaitPolicy policy = SleepUntilWoken();
  {
    Mapping mapping(256);
    ShmRingReader reader(mapping.Request(), 1000, policy);
    ShmRingWriter writer(mapping.Request(), policy);
    ShmStatus status = ShmStatus::Invalid;
    bool beforeDeadline = false;
    std::atomic<pid_t> tid{0};
    std::thread consumer([&] {
      tid = ThreadId();
      ShmRingReader::Frame frame;
      std::string error;
      const auto deadline = ShmClock::now() + kWakeDeadline;
      status = StatusOf(reader.Next(deadline, nullptr, frame), error);
      beforeDeadline = ShmClock::now() < deadline;
    });
    AwaitSleeper(*mapping.Request().consumerSleep, tid);
    WritePattern(writer, 1, 4);
    consumer.join();
    EXPECT_EQ(status, ShmStatus::Ok);
    EXPECT_TRUE(beforeDeadline) << "the consumer was not woken: it slept to its deadline";
    EXPECT_EQ(writer.Wakes(), 1u);
  }
  {
    Mapping mapping(256);
    ShmRingReader reader(mapping.Request(), 1000, policy);
    ShmRingWriter writer(mapping.Request(), policy);
    WritePattern(writer, 1, 200);
    ShmStatus status = ShmStatus::Invalid;
    bool beforeDeadline = false;
    std::atomic<pid_t> tid{0};
    std::thread producer([&] {
      tid = ThreadId();
      const std::vector<std::uint8_t> payload(100, 1);
      std::string error;
      const auto deadline = ShmClock::now() + kWakeDeadline;
      status = StatusOf(
          writer.Write(FrameHeader{100, 2, FrameKind::Request}, payload.data(), deadline, nullptr),
          error);
      beforeDeadline = ShmClock::now() < deadline;
    });
    AwaitSleeper(*mapping.Request().producerSleep, tid);
    ShmRingReader::Frame frame;
    std::string error;
    EXPECT_EQ(StatusOf(reader.Poll(frame), error), ShmStatus::Ok) << error;
    producer.join();
    EXPECT_EQ(status, ShmStatus::Ok);
    EXPECT_TRUE(beforeDeadline) << "the producer was not woken: it slept to its deadline";
    EXPECT_EQ(reader.Wakes(), 1u);
  }
}

// One interleaving forced on a ring, through the probes of its two sides. The sleeping side,
// right before its look at the index after its first announcement, waits until the publishing
// side has published and is held up; after its second announcement, until the publisher is done
// with its first publication. The publisher is held up right before its `heldAt`-th touch of the
// sleeper's announcement (1: its look, 2: its taking) until the sleeper has announced its second
// sleep.
class HeldUpPublisher {
 public:
  static constexpr const char* kSleeperAnnounced = "the sleeper announced its first sleep";
  static constexpr const char* kPublisherHeld = "the publisher published and is held up";
  static constexpr const char* kSleeperAgain =
      "the sleeper took what was published and announced a second sleep";
  static constexpr const char* kPublisherDone = "the publisher is done with its first publication";
  static constexpr const char* kSleeperSleeps = "the sleeper goes to sleep";

  HeldUpPublisher(const ShmWord& index, const ShmWord& announcement, int heldAt)
      : sleeper_([this, &index, &announcement](const ShmWord& word) {
          if (&word != &index || announcement.load() == kShmAwake) return;
          if (++looks_ == 1) {
            steps_.Reach(kSleeperAnnounced);
            steps_.Await(kPublisherHeld);
          } else if (looks_ == 2) {
            steps_.Reach(kSleeperAgain);
            steps_.Await(kPublisherDone);
            steps_.Reach(kSleeperSleeps);
          }
        }),
        publisher_([this, &announcement, heldAt](const ShmWord& word) {
          if (&word != &announcement || ++touches_ != heldAt) return;
          steps_.Reach(kPublisherHeld);
          steps_.Await(kSleeperAgain);
        }) {}

  ShmLoadProbe* Sleeper() { return &sleeper_; }
  ShmLoadProbe* Publisher() { return &publisher_; }

  // The publisher's part: `publish` runs twice, the second time once the sleeper sleeps (had it
  // not gone to sleep yet, its wait would return at once and hide a lost wake-up).
  void Publish(const std::atomic<pid_t>& sleeperThread, const std::function<void()>& publish) {
    steps_.Await(kSleeperAnnounced);
    publish();
    steps_.Reach(kPublisherDone);
    steps_.Await(kSleeperSleeps);
    EXPECT_TRUE(AwaitBlocked(sleeperThread)) << "the sleeper never went to sleep";
    publish();
  }

 private:
  Steps steps_;
  int looks_ = 0;    // the sleeper's looks at the index right after announcing a sleep
  int touches_ = 0;  // the publisher's touches of the announcement
  LoadHook sleeper_;
  LoadHook publisher_;
};

// The side that publishes stores its index and is held up before it takes the peer's sleep
// announcement: before it looks at the announcement, or between its look and its taking.
// Meanwhile the peer finds the index moved before its sleep began, takes what was published, and
// announces a new sleep for what comes next. Should the late side then spend its wake-up on that
// new sleep before it began, the next publication finds nobody announced and wakes nobody: the
// peer sleeps to its deadline (in the runtime, a whole sleep slice).
TEST(ShmRingThreadTest, ASideHeldUpBeforeItTakesTheAnnouncementLosesNoWakeUp) {
  const ShmWaitPolicy policy = SleepUntilWoken();
  for (const auto& [window, heldAt] :
       {std::pair<const char*, int>{"held up between storing the index and looking", 1},
        {"held up between looking at the announcement and taking it", 2}}) {
    SCOPED_TRACE(window);
    {
      SCOPED_TRACE("a consumer waiting for frames");
      Mapping mapping(256);
      ShmRing consumerView = mapping.Request();
      ShmRing producerView = mapping.Request();
      HeldUpPublisher forced(*consumerView.head, *consumerView.consumerSleep, heldAt);
      consumerView.probe = forced.Sleeper();
      producerView.probe = forced.Publisher();
      ShmRingReader reader(consumerView, 1000, policy);
      ShmRingWriter writer(producerView, policy);
      std::atomic<pid_t> tid{0};
      bool beforeDeadline = false;
      std::thread consumer([&] {
        tid = ThreadId();
        ExpectPattern(reader, 1, 4);
        ShmRingReader::Frame frame;
        std::string error;
        const auto deadline = ShmClock::now() + kWakeDeadline;
        EXPECT_EQ(StatusOf(reader.Next(deadline, nullptr, frame), error), ShmStatus::Ok) << error;
        beforeDeadline = ShmClock::now() < deadline;
        EXPECT_EQ(frame.header.requestId, 2u);
      });
      std::uint32_t id = 0;
      forced.Publish(tid, [&] { WritePattern(writer, ++id, 4); });
      consumer.join();
      EXPECT_TRUE(beforeDeadline) << "the consumer slept to its deadline: its wake-up was lost";
    }
    {
      SCOPED_TRACE("a producer waiting for room");
      // Frames of the ring's size: each fills it.
      constexpr std::uint32_t kRing = 64;
      constexpr std::size_t kPayload = kRing - kFrameHeaderSize;
      Mapping mapping(kRing);
      ShmRing producerView = mapping.Request();
      ShmRing consumerView = mapping.Request();
      HeldUpPublisher forced(*producerView.tail, *producerView.producerSleep, heldAt);
      producerView.probe = forced.Sleeper();
      consumerView.probe = forced.Publisher();
      ShmRingWriter writer(producerView, policy);
      ShmRingReader reader(consumerView, 1000, policy);
      std::atomic<pid_t> tid{0};
      bool beforeDeadline = false;
      std::thread producer([&] {
        tid = ThreadId();
        WritePattern(writer, 1, kPayload);
        WritePattern(writer, 2, kPayload);
        const std::vector<std::uint8_t> payload = Pattern(kPayload, 3);
        std::string error;
        const auto deadline = ShmClock::now() + kWakeDeadline;
        EXPECT_EQ(StatusOf(writer.Write(FrameHeader{kPayload, 3, FrameKind::Request},
                                        payload.data(), deadline, nullptr),
                           error),
                  ShmStatus::Ok)
            << error;
        beforeDeadline = ShmClock::now() < deadline;
      });
      forced.Publish(tid, [&] {
        ShmRingReader::Frame frame;
        std::string error;
        EXPECT_EQ(StatusOf(reader.Poll(frame), error), ShmStatus::Ok) << error;
      });
      producer.join();
      EXPECT_TRUE(beforeDeadline) << "the producer slept to its deadline: its wake-up was lost";
      ExpectPattern(reader, 3, kPayload);
    }
  }
}

// A peer that moves `word` by `by` right after a side's first load of it, until put back: a side
// that loaded the word again for the same purpose would see another value than the one it
// checked.
class MovingPeer final : public ShmLoadProbe {
 public:
  MovingPeer(ShmWord* word, std::uint32_t by) : word_(word), by_(by) {}
  void Loaded(const ShmWord& word) override {
    if (&word != word_ || moved_) return;
    saved_ = word_->load();
    word_->store(saved_ + by_);
    moved_ = true;
  }
  void PutBack() {
    if (moved_) word_->store(saved_);
    moved_ = false;
  }

 private:
  ShmWord* word_;
  std::uint32_t by_;
  std::uint32_t saved_ = 0;
  bool moved_ = false;
};

// Each side acts on one load of the peer's index per operation: what the peer writes into it
// after that load changes nothing of what the operation does.
TEST(ShmRingTest, ASideActsOnItsOneLoadOfThePeersIndex) {
  constexpr std::uint32_t kRing = 256;
  {
    SCOPED_TRACE("a producer whose index runs ahead of its bytes");
    // A frame bigger than the ring, published piece by piece; beyond each piece, bytes that are
    // no part of the frame, which a consumer that believed the moved index would take.
    constexpr std::uint32_t kPiece = 100;
    constexpr std::uint32_t kLength = 600;
    Mapping mapping(kRing);
    ShmRing ring = mapping.Request();
    MovingPeer peer(ring.head, kPiece);
    ring.probe = &peer;
    ShmRingReader reader(ring, 1000);
    std::vector<std::uint8_t> bytes = FrameBytes(kLength, 1, 1, 0);
    const std::vector<std::uint8_t> payload = Pattern(kLength, 1);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    ShmRingReader::Frame frame;
    std::string error;
    ShmStatus status = ShmStatus::Empty;
    for (std::uint32_t at = 0; at < bytes.size() && status == ShmStatus::Empty; at += kPiece) {
      const auto n = std::min<std::uint32_t>(kPiece, static_cast<std::uint32_t>(bytes.size()) - at);
      Place(ring, at, std::vector<std::uint8_t>(bytes.begin() + at, bytes.begin() + at + n));
      Place(ring, at + n, std::vector<std::uint8_t>(kPiece, 0xEE));
      ring.head->store(at + n);
      status = StatusOf(reader.Poll(frame), error);
      peer.PutBack();
    }
    ASSERT_EQ(status, ShmStatus::Ok) << error;
    EXPECT_TRUE(BytesOf(*frame.payload) == payload) << "bytes past the index were taken";
  }
  {
    SCOPED_TRACE("a producer whose index falls back after the look");
    Mapping mapping(kRing);
    ShmRing ring = mapping.Request();
    MovingPeer peer(ring.head, ~std::uint32_t{0});  // one byte back
    ring.probe = &peer;
    ShmRingReader reader(ring, 1000);
    const std::vector<std::uint8_t> bytes = FrameBytes(50, 1, 1, 50);
    Place(ring, 0, bytes);
    ring.head->store(static_cast<std::uint32_t>(bytes.size()));
    ShmRingReader::Frame frame;
    std::string error;
    ASSERT_EQ(StatusOf(reader.Poll(frame), error), ShmStatus::Ok) << error;
    EXPECT_EQ(frame.payload->Size(), 50u);
  }
  {
    SCOPED_TRACE("a consumer whose index runs ahead after the look");
    // Two frames fill the ring but 7 bytes and nothing is taken; the consumer's index then moves
    // to the producer's after each look, as if all were taken.
    constexpr std::uint32_t kWritten = 249;
    Mapping mapping(kRing);
    ShmRing ring = mapping.Request();
    MovingPeer peer(ring.tail, kWritten);
    ring.probe = &peer;
    ShmRingWriter writer(ring);
    WritePattern(writer, 1, 100);
    peer.PutBack();
    WritePattern(writer, 2, kWritten - 100 - 2 * kFrameHeaderSize);
    peer.PutBack();
    const std::vector<std::uint8_t> payload(91, 0xEE);
    std::string error;
    EXPECT_EQ(StatusOf(writer.Write(FrameHeader{91, 3, FrameKind::Request}, payload.data(),
                                    ShmClock::now() - 1s, nullptr),
                       error),
              ShmStatus::Timeout)
        << "a frame went into room that was never made";
    peer.PutBack();
    ShmRingReader reader(mapping.Request(), 1000);
    ExpectPattern(reader, 1, 100);
    ExpectPattern(reader, 2, kWritten - 100 - 2 * kFrameHeaderSize);
  }
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
