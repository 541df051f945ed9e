#include "shm/ring.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "shm/wake.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// How much of a big payload is asked of the stream source ahead of its bytes.
constexpr std::size_t kPayloadStep = std::size_t{64} * 1024;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Wait protocol, the same in both directions (here for a consumer waiting for bytes):
//
//   consumer: finds head == its tail, spins a while, then
//             consumerSleep = kShmOnIndex | n << 8   (seq_cst; n counts its announcements)
//             h = head                               (seq_cst)
//             if h == tail: FUTEX_WAIT(&consumerSleep, what it announced, slice)
//                           (Windows: wait for head's event)
//             consumerSleep = kShmAwake
//   producer: copies the bytes in, then
//             head = new head                        (seq_cst)
//             a = consumerSleep                      (seq_cst)
//             if a != kShmAwake and consumerSleep still holds a: set it to kShmAwake (one
//             compare and exchange) and wake as a says (FUTEX_WAKE(&consumerSleep))
//
// No wake-up is lost: of the producer's "store head, load consumerSleep" and the consumer's
// "store consumerSleep, load head", all seq_cst, at least one sees the other's store. Either the
// consumer sees the new head and does not sleep, or the producer sees the announcement, takes it
// and wakes; and FUTEX_WAIT itself returns at once when the announcement has been taken already,
// so a wake-up that comes between the consumer's look at head and its sleep is not missed either
// (on Windows the event stays set until the consumer waits for it). A producer held up after its
// store of head may find an announcement made after the consumer saw that head, for a later
// publication: taking it costs the consumer an early return and a new announcement, which the
// later publication finds. A producer held up between its look and its taking leaves alone an
// announcement made meanwhile (the count tells them apart), for the publication it waits for.
//
// When nobody sleeps the producer makes no system call and no locked instruction, so a busy
// ping-pong costs none. The sleep has a timeout in any case: a peer that dies or lies cannot keep
// a side asleep past its deadline, or past a slice without its liveness being asked. A peer that
// scribbles on the announcements costs at most wake-ups for nothing, a sleep to the end of its
// slice (no worse than a peer that stops publishing), or, for an unknown way of sleeping, the
// connection.
//
// A side in an event loop (the server) announces the doorbell instead (ArmEventWake for bytes,
// ArmRoomWake for room) and returns to its loop, which watches the doorbell; the peer rings it the
// same way, and the loop's own timers take the place of the sleep's timeout.

// ---------------------------------------------------------------------------------------------
// Reader

ShmRingReader::ShmRingReader(const ShmRing& ring, std::uint32_t maxPayload, ShmWaitPolicy policy)
    : ring_(ring), maxPayload_(maxPayload), policy_(policy) {}

ShmStatus ShmRingReader::Fail(std::string why) {
  if (failed_.empty()) failed_ = std::move(why);
  return ShmStatus::Invalid;
}

ShmRingReader::Outcome ShmRingReader::Report(ShmStatus status) {
  if (status == ShmStatus::Invalid) return {status, failed_};
  if (status == ShmStatus::Refused) return {status, std::exchange(refusal_, std::string())};
  return {status, {}};
}

bool ShmRingReader::TakeRefusal(Frame& out) {
  std::optional<BudgetShare::Refusal> refused = share_.TakeRefused();
  if (!refused) return false;
  out.header = refused->header;
  out.payload = nullptr;
  refusal_ = std::move(refused->why);
  return true;
}

bool ShmRingReader::KindAccepted(FrameKind kind) const {
  if (ring_.direction == ShmDirection::Request) return kind == FrameKind::Request;
  return kind == FrameKind::Reply || kind == FrameKind::Error;
}

void ShmRingReader::CopyOut(std::uint32_t at, std::uint8_t* out, std::uint32_t n) const {
  const std::uint32_t offset = at & (ring_.capacity - 1);
  const std::uint32_t first = std::min(n, ring_.capacity - offset);
  std::memcpy(out, ring_.data + offset, first);
  std::memcpy(out + first, ring_.data, n - first);
}

bool ShmRingReader::PublishTail() {
  if (tail_ == published_) return true;
  ring_.tail->store(tail_, std::memory_order_seq_cst);
  published_ = tail_;
  const std::uint32_t sleep = TakeAnnouncement(ring_, *ring_.producerSleep);
  if (sleep == kShmAwake) return true;
  if ((sleep & kShmSleepWayMask) == kShmOnIndex) {
    WakeSleeper(ring_.producerSleep, ring_.tailMoved);
    ++wakes_;
  } else if ((sleep & kShmSleepWayMask) == kShmOnEventFd) {
    if (eventFd_ < 0) {
      Fail("the producer asked to be woken through an eventfd that was not set up");
      return false;
    }
    RingEventFd(eventFd_);
    ++wakes_;
  } else {
    Fail("the producer announced an unknown way of sleeping (" + std::to_string(sleep) + ")");
    return false;
  }
  return true;
}

ShmRingReader::Outcome ShmRingReader::Poll(Frame& out) {
  return Report(Take(out));
}

ShmStatus ShmRingReader::Take(Frame& out) {
  if (!failed_.empty()) return ShmStatus::Invalid;
  if (armed_) {
    ring_.consumerSleep->store(kShmAwake, std::memory_order_relaxed);
    armed_ = false;
  }
  std::uint32_t available = 0;
  if (!LookAtHead(available)) return ShmStatus::Invalid;
  if (TakeRefusal(out)) return ShmStatus::Refused;
  if (share_.Dropping()) {
    const auto n = static_cast<std::uint32_t>(share_.Drop(available));
    tail_ += n;
    available -= n;
    if (!PublishTail()) return ShmStatus::Invalid;
    if (share_.Dropping()) return ShmStatus::Empty;
  }
  if (!pending_.payload) {
    if (available == 0) return ShmStatus::Empty;
    const ShmStatus begun = BeginFrame(available);
    if (begun != ShmStatus::Ok) return begun;
  }
  return TakePayload(available, out);
}

bool ShmRingReader::LookAtHead(std::uint32_t& available) {
  const std::uint32_t head = LoadPeer(ring_, *ring_.head, std::memory_order_acquire);
  available = head - tail_;
  if (available > ring_.capacity) {
    Fail("the producer's index is " + std::to_string(available) +
         " bytes ahead of the consumer's, more than the ring's " + std::to_string(ring_.capacity));
    return false;
  }
  if (available < knownHead_ - tail_) {
    Fail("the producer's index moved backwards, from " + std::to_string(knownHead_) + " to " +
         std::to_string(head));
    return false;
  }
  knownHead_ = head;
  return true;
}

ShmStatus ShmRingReader::BeginFrame(std::uint32_t& available) {
  if (available < kFrameHeaderSize) {
    return Fail("a frame header was published in part (" + std::to_string(available) + " bytes)");
  }
  // Decoded from a private copy: the peer may rewrite the ring's bytes while they are read.
  std::uint8_t bytes[kFrameHeaderSize];
  CopyOut(tail_, bytes, kFrameHeaderSize);
  const HeaderResult header = DecodeHeader(bytes, kFrameHeaderSize, maxPayload_);
  if (header.status == DecodeStatus::Invalid) return Fail(header.error);
  if (!KindAccepted(header.header.kind)) {
    return Fail(std::string("a ") + FrameKindName(header.header.kind) + " frame on the " +
                (ring_.direction == ShmDirection::Request ? "request" : "reply") + " ring");
  }
  const std::uint64_t total = kFrameHeaderSize + std::uint64_t{header.header.length};
  if (total <= ring_.capacity && available < total) {
    return Fail("a frame of " + std::to_string(total) + " bytes runs past the " +
                std::to_string(available) + " bytes produced");
  }
  tail_ += kFrameHeaderSize;
  available -= kFrameHeaderSize;
  pending_.header = header.header;
  const std::size_t first = std::min<std::size_t>(header.header.length, kPayloadStep);
  pending_.payload = source_ ? source_(first) : std::make_shared<ByteStream>();
  filled_ = 0;
  return ShmStatus::Ok;
}

ShmStatus ShmRingReader::TakePayload(std::uint32_t available, Frame& out) {
  const std::size_t length = pending_.header.length;
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(available, length - filled_));
  if (n > 0) {
    // Memory follows the bytes that arrived: all of a frame that fits in the ring (it is all
    // there), and for a bigger one at most twice what has come so far, never the announced
    // length up front. A frame that does not arrive whole takes from the budget as it grows.
    ByteStream::Buffer& bytes = pending_.payload->Bytes();
    const std::size_t want = filled_ + n;
    const std::size_t capacity = bytes.capacity() < want
                                     ? std::min(length, std::max(want, 2 * bytes.capacity()))
                                     : bytes.capacity();
    const bool whole = filled_ == 0 && want == length;
    if (!whole && !share_.HoldUpTo(capacity)) {
      // Reported now; the next Poll drops what is here, with a look at the index of its own.
      share_.Refuse(pending_.header, filled_);
      pending_ = Frame{};
      filled_ = 0;
      if (!PublishTail()) return ShmStatus::Invalid;
      TakeRefusal(out);
      return ShmStatus::Refused;
    }
    if (capacity > bytes.capacity()) bytes.reserve(capacity);
    bytes.resize(want);
    CopyOut(tail_, bytes.data() + filled_, n);
    tail_ += n;
    filled_ = want;
  }
  if (!PublishTail()) return ShmStatus::Invalid;
  if (filled_ < length) return ShmStatus::Empty;
  out = std::move(pending_);
  pending_ = Frame{};
  filled_ = 0;
  share_.Release();
  return ShmStatus::Ok;
}

ShmRingReader::Outcome ShmRingReader::Next(ShmClock::time_point deadline,
                                           const ShmPeerAlive& peerAlive, Frame& out) {
  return Report(Wait(deadline, peerAlive, out));
}

ShmStatus ShmRingReader::Wait(ShmClock::time_point deadline, const ShmPeerAlive& peerAlive,
                              Frame& out) {
  for (;;) {
    const ShmStatus status = Take(out);
    if (status != ShmStatus::Empty) return status;
    // Take took every byte published, so there is nothing more to read while head == tail_.
    if (ShmClock::now() >= deadline) return ShmStatus::Timeout;
    if (SpinWhile(*ring_.head, tail_, policy_.spin)) continue;
    const std::uint32_t announced = Announce(*ring_.consumerSleep, kShmOnIndex, sleeps_);
    if (LoadPeer(ring_, *ring_.head, std::memory_order_seq_cst) == tail_) {
      SleepUntilTaken(ring_.consumerSleep, announced, ring_.headMoved,
                      SleepFor(deadline, policy_.sleepSlice));
    }
    ring_.consumerSleep->store(kShmAwake, std::memory_order_relaxed);
    if (LoadPeer(ring_, *ring_.head, std::memory_order_relaxed) == tail_ && peerAlive &&
        !peerAlive()) {
      return ShmStatus::PeerGone;
    }
  }
}

bool ShmRingReader::ArmEventWake() {
  // A broken ring is reported by the next Poll.
  if (!failed_.empty()) return false;
  Announce(*ring_.consumerSleep, kDoorbellSleep, sleeps_);
  armed_ = true;
  return LoadPeer(ring_, *ring_.head, std::memory_order_seq_cst) == tail_;
}

bool ShmRingReader::SpinForBytes(std::chrono::nanoseconds budget) const {
  return SpinWhile(*ring_.head, tail_, budget);
}

bool ShmRingReader::HeadMoved() const {
  return ring_.head->load(std::memory_order_relaxed) != knownHead_;
}

std::size_t ShmRingReader::PendingPayloadCapacity() const {
  return pending_.payload ? pending_.payload->Bytes().capacity() : 0;
}

// ---------------------------------------------------------------------------------------------
// Writer

ShmRingWriter::ShmRingWriter(const ShmRing& ring, ShmWaitPolicy policy)
    : ring_(ring), policy_(policy) {}

ShmStatus ShmRingWriter::Fail(std::string why) {
  if (failed_.empty()) failed_ = std::move(why);
  return ShmStatus::Invalid;
}

ShmRingWriter::Outcome ShmRingWriter::Report(ShmStatus status) const {
  if (status == ShmStatus::Invalid) return {status, failed_};
  return {status, {}};
}

void ShmRingWriter::CopyIn(std::uint32_t at, const std::uint8_t* data, std::uint32_t n) {
  const std::uint32_t offset = at & (ring_.capacity - 1);
  const std::uint32_t first = std::min(n, ring_.capacity - offset);
  std::memcpy(ring_.data + offset, data, first);
  std::memcpy(ring_.data, data + first, n - first);
}

bool ShmRingWriter::ReadTail(std::uint32_t& room) {
  const std::uint32_t tail = LoadPeer(ring_, *ring_.tail, std::memory_order_acquire);
  // Between the consumer's index as last seen and ours, in free-running arithmetic.
  if (tail - knownTail_ > head_ - knownTail_) {
    Fail("the consumer's index " + std::to_string(tail) + " is not between " +
         std::to_string(knownTail_) + " and the producer's " + std::to_string(head_));
    return false;
  }
  knownTail_ = tail;
  room = ring_.capacity - (head_ - tail);
  return true;
}

bool ShmRingWriter::PublishHead() {
  ring_.head->store(head_, std::memory_order_seq_cst);
  const std::uint32_t sleep = TakeAnnouncement(ring_, *ring_.consumerSleep);
  if (sleep == kShmAwake) return true;
  const std::uint32_t way = sleep & kShmSleepWayMask;
  if (way == kShmOnIndex) {
    WakeSleeper(ring_.consumerSleep, ring_.headMoved);
    ++wakes_;
  } else if (way == kShmOnEventFd) {
    if (eventFd_ < 0) {
      Fail("the consumer asked to be woken through an eventfd that was not set up");
      return false;
    }
    RingEventFd(eventFd_);
    ++wakes_;
  } else {
    Fail("the consumer announced an unknown way of sleeping (" + std::to_string(sleep) + ")");
    return false;
  }
  return true;
}

ShmStatus ShmRingWriter::WaitForRoom(std::uint32_t need, ShmClock::time_point deadline,
                                     const ShmPeerAlive& peerAlive, std::uint32_t& room) {
  for (;;) {
    if (!ReadTail(room)) return ShmStatus::Invalid;
    if (room >= need) return ShmStatus::Ok;
    if (ShmClock::now() >= deadline) return ShmStatus::Timeout;
    if (SpinWhile(*ring_.tail, knownTail_, policy_.spin)) continue;
    const std::uint32_t announced = Announce(*ring_.producerSleep, kShmOnIndex, sleeps_);
    if (LoadPeer(ring_, *ring_.tail, std::memory_order_seq_cst) == knownTail_) {
      SleepUntilTaken(ring_.producerSleep, announced, ring_.tailMoved,
                      SleepFor(deadline, policy_.sleepSlice));
    }
    ring_.producerSleep->store(kShmAwake, std::memory_order_relaxed);
    if (LoadPeer(ring_, *ring_.tail, std::memory_order_relaxed) == knownTail_ && peerAlive &&
        !peerAlive()) {
      return ShmStatus::PeerGone;
    }
  }
}

namespace {

// What a frame's next piece needs free: all of a frame that fits in the ring, so that it is
// published in one step; of a bigger one first its header, then any room at all.
std::uint32_t RoomNeeded(std::uint64_t total, std::uint64_t done, std::uint32_t capacity) {
  if (total <= capacity) return static_cast<std::uint32_t>(total);
  return done == 0 ? static_cast<std::uint32_t>(kFrameHeaderSize) : 1u;
}

}  // namespace

bool ShmRingWriter::Put(const std::uint8_t* header, const std::uint8_t* payload,
                        std::uint64_t total, std::uint32_t room, std::uint64_t& done) {
  // The frame's bytes [done, done + n): the header's first, then the payload's.
  const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(room, total - done));
  std::uint32_t copied = 0;
  if (done < kFrameHeaderSize) {
    copied = std::min(n, static_cast<std::uint32_t>(kFrameHeaderSize - done));
    CopyIn(head_, header + done, copied);
  }
  if (copied < n) CopyIn(head_ + copied, payload + (done + copied - kFrameHeaderSize), n - copied);
  head_ += n;
  done += n;
  return PublishHead();
}

ShmRingWriter::Outcome ShmRingWriter::Write(const FrameHeader& header, const std::uint8_t* payload,
                                            ShmClock::time_point deadline,
                                            const ShmPeerAlive& peerAlive) {
  return Report(Send(header, payload, deadline, peerAlive));
}

ShmStatus ShmRingWriter::Send(const FrameHeader& header, const std::uint8_t* payload,
                              ShmClock::time_point deadline, const ShmPeerAlive& peerAlive) {
  if (!failed_.empty()) return ShmStatus::Invalid;
  std::uint8_t headerBytes[kFrameHeaderSize];
  EncodeHeader(header, headerBytes);
  const std::uint64_t total = kFrameHeaderSize + std::uint64_t{header.length};
  std::uint64_t done = 0;
  while (done < total) {
    std::uint32_t room = 0;
    const ShmStatus status =
        WaitForRoom(RoomNeeded(total, done, ring_.capacity), deadline, peerAlive, room);
    if (status != ShmStatus::Ok) {
      // Reported by the writes after this one.
      if (done > 0 && status != ShmStatus::Invalid) {
        Fail("a frame of " + std::to_string(total) + " bytes was left unfinished after " +
             std::to_string(done));
      }
      return status;
    }
    if (!Put(headerBytes, payload, total, room, done)) return ShmStatus::Invalid;
    if (policy_.progressGrace.count() > 0 && done < total) {
      deadline = std::max(deadline, ShmClock::now() + policy_.progressGrace);
    }
  }
  return ShmStatus::Ok;
}

ShmRingWriter::Outcome ShmRingWriter::WriteNow(const std::uint8_t* header,
                                               const std::uint8_t* payload, std::uint32_t length,
                                               std::uint64_t& done) {
  return Report(SendNow(header, payload, length, done));
}

ShmStatus ShmRingWriter::SendNow(const std::uint8_t* header, const std::uint8_t* payload,
                                 std::uint32_t length, std::uint64_t& done) {
  if (!failed_.empty()) return ShmStatus::Invalid;
  if (armed_) {
    ring_.producerSleep->store(kShmAwake, std::memory_order_relaxed);
    armed_ = false;
  }
  const std::uint64_t total = kFrameHeaderSize + std::uint64_t{length};
  while (done < total) {
    std::uint32_t room = 0;
    if (!ReadTail(room)) return ShmStatus::Invalid;
    if (room < RoomNeeded(total, done, ring_.capacity)) return ShmStatus::Empty;
    if (!Put(header, payload, total, room, done)) return ShmStatus::Invalid;
  }
  return ShmStatus::Ok;
}

bool ShmRingWriter::ArmRoomWake() {
  // A broken ring is reported by the next WriteNow.
  if (!failed_.empty()) return false;
  Announce(*ring_.producerSleep, kDoorbellSleep, sleeps_);
  armed_ = true;
  return LoadPeer(ring_, *ring_.tail, std::memory_order_seq_cst) == knownTail_;
}

bool ShmRingWriter::SpinForRoom(std::chrono::nanoseconds budget) const {
  return SpinWhile(*ring_.tail, knownTail_, budget);
}

bool ShmRingWriter::TailMoved() const {
  return ring_.tail->load(std::memory_order_relaxed) != knownTail_;
}

}  // namespace kov::proglibs::vorq::detail
