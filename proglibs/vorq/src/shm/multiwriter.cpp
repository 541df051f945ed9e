#include "shm/multiwriter.hpp"

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

#include "shm/wake.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// Looks at a word of this process's own producers before it sleeps on it: the producer looked for
// is copying a frame of a few dozen bytes into the ring, which takes well under a microsecond
// unless it was preempted between its reservation and its publication, and then only giving it
// the CPU helps.
constexpr int kTurnSpins = 256;

#ifdef __linux__
// The publication word is a private futex: it lives in this process's memory (the peer cannot
// write it), and only this process's producers wait on it.
void WaitOnWord(const std::atomic<std::uint32_t>& word, std::uint32_t seen,
                std::chrono::nanoseconds timeout) {
  const auto ns = timeout.count();
  timespec relative{};
  relative.tv_sec = static_cast<time_t>(ns / 1000000000);
  relative.tv_nsec = static_cast<long>(ns % 1000000000);
  ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen,
            &relative, nullptr, 0);
}

void WakeWord(const std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}
#endif

}  // namespace

void ShmRingMultiWriter::WaitForTurn(std::uint32_t turn) {
  for (int spins = 0; spins < kTurnSpins; ++spins) {
    if (published_.load(std::memory_order_acquire) == turn) return;
    CpuRelax();
  }
#ifdef __linux__
  // Counted before the word is looked at again, and the publisher stores the word before it looks
  // at the count: of the two, one sees the other, so a publication never misses a sleeper, and a
  // publication with nobody asleep makes no system call. The sleep has a slice all the same: the
  // producer waited for is one of ours, and a wait must not depend on a wake-up alone.
  for (;;) {
    turnSleepers_.fetch_add(1, std::memory_order_seq_cst);
    const std::uint32_t seen = published_.load(std::memory_order_seq_cst);
    if (seen != turn) WaitOnWord(published_, seen, policy_.sleepSlice);
    turnSleepers_.fetch_sub(1, std::memory_order_relaxed);
    if (seen == turn || published_.load(std::memory_order_acquire) == turn) return;
  }
#else
  // Windows: the CPU given up to the producer looked for, which is what it needs when it was
  // preempted.
  while (published_.load(std::memory_order_acquire) != turn) std::this_thread::yield();
#endif
}

void ShmRingMultiWriter::Published(std::uint32_t to) {
  published_.store(to, std::memory_order_seq_cst);
#ifdef __linux__
  // Against a producer about to sleep for its turn (WaitForTurn): the store first, then the count.
  if (turnSleepers_.load(std::memory_order_seq_cst) != 0) WakeWord(published_);
#endif
}

ShmRingMultiWriter::ShmRingMultiWriter(const ShmRing& ring, ShmWaitPolicy policy)
    : ring_(ring), policy_(policy) {}

ShmStatus ShmRingMultiWriter::Fail(std::string why) {
  {
    common::MutexLock lock(failMutex_);
    if (failed_.empty()) failed_ = std::move(why);
  }
  broken_.store(true, std::memory_order_release);
  NudgeSleepers();
  return ShmStatus::Invalid;
}

ShmRingMultiWriter::Outcome ShmRingMultiWriter::Report(ShmStatus status) {
  if (status != ShmStatus::Invalid) return {status, {}};
  common::MutexLock lock(failMutex_);
  return {status, failed_};
}

ShmRingMultiWriter::Outcome ShmRingMultiWriter::Write(const FrameHeader& header,
                                                      const std::uint8_t* payload,
                                                      ShmClock::time_point deadline,
                                                      const ShmPeerAlive& peerAlive) {
  std::uint8_t headerBytes[kFrameHeaderSize];
  EncodeHeader(header, headerBytes);
  const Bytes frame{headerBytes, payload, kFrameHeaderSize + std::uint64_t{header.length}};
  return Report(Send(frame, deadline, peerAlive));
}

ShmStatus ShmRingMultiWriter::Send(const Bytes& frame, ShmClock::time_point deadline,
                                   const ShmPeerAlive& peerAlive) {
  if (Broken()) return ShmStatus::Invalid;
  return frame.total <= ring_.capacity ? SendWhole(frame, deadline, peerAlive)
                                       : SendInPieces(frame, deadline, peerAlive);
}

bool ShmRingMultiWriter::Room(std::uint32_t reserved, bool fresh, std::uint32_t& room) {
  if (fresh) {
    // Loaded in this order, each once: the index as last checked, the peer's index, then the
    // bound on the head. A consumer takes only bytes it saw published, and the index last checked
    // was read from the mapping before this load: an honest one lies between the two, whichever
    // producer checked it last.
    std::uint32_t known = knownTail_.load(std::memory_order_acquire);
    const std::uint32_t tail = LoadPeer(ring_, *ring_.tail, std::memory_order_acquire);
    const std::uint32_t published = headBound_.load(std::memory_order_acquire);
    if (tail - known > published - known) {
      Fail("the consumer's index " + std::to_string(tail) + " is not between " +
           std::to_string(known) + " and the producer's " + std::to_string(published));
      return false;
    }
    // Moved on, unless another producer moved it as far or further meanwhile (then this load is
    // the older one): never back. Ahead means by less than half the count's range, which the
    // ring's size keeps any honest step within.
    while (tail - known - 1 < 0x80000000u &&
           !knownTail_.compare_exchange_weak(known, tail, std::memory_order_acq_rel)) {
    }
  }
  const std::uint32_t used = reserved - knownTail_.load(std::memory_order_acquire);
  // More than the ring: the index moved past a count of reservations loaded before it; the
  // caller's compare and exchange on that count fails and it looks again.
  room = used > ring_.capacity ? 0 : ring_.capacity - used;
  return true;
}

ShmStatus ShmRingMultiWriter::SendWhole(const Bytes& frame, ShmClock::time_point deadline,
                                        const ShmPeerAlive& peerAlive) {
  const auto total = static_cast<std::uint32_t>(frame.total);
  std::uint32_t at = 0;
  const ShmStatus reserved = Reserve(total, deadline, peerAlive, at);
  if (reserved != ShmStatus::Ok) return reserved;
  CopyIn(at, frame, 0, total);
  return PublishInTurn(at, at + total) ? ShmStatus::Ok : ShmStatus::Invalid;
}

bool ShmRingMultiWriter::RoomFor(std::uint32_t at, std::uint32_t need, std::uint32_t& room) {
  // The index as last checked first: only a ring that looks short is worth a load of the peer's.
  return Room(at, false, room) && (room >= need || Room(at, true, room));
}

ShmStatus ShmRingMultiWriter::Reserve(std::uint32_t total, ShmClock::time_point deadline,
                                      const ShmPeerAlive& peerAlive, std::uint32_t& at) {
  std::uint64_t reserved = reserved_.load(std::memory_order_acquire);
  for (;;) {
    if (Broken()) return ShmStatus::Invalid;
    ShmStatus status = ShmStatus::Ok;
    if ((reserved & kHeld) != 0) {
      status = AwaitHold(deadline);
    } else {
      at = static_cast<std::uint32_t>(reserved);
      std::uint32_t room = 0;
      if (!RoomFor(at, total, room)) return ShmStatus::Invalid;
      if (room >= total) {
        if (reserved_.compare_exchange_weak(reserved, reserved + total,
                                            std::memory_order_acq_rel)) {
          return ShmStatus::Ok;
        }
        continue;  // the exchange loaded the count another producer moved
      }
      // Short of room: worth a wait only if no other producer moved on meanwhile.
      const std::uint64_t now = reserved_.load(std::memory_order_acquire);
      if (now != reserved) {
        reserved = now;
        continue;
      }
      status = Await(knownTail_.load(std::memory_order_acquire), deadline, peerAlive);
    }
    if (status != ShmStatus::Ok) return status;
    reserved = reserved_.load(std::memory_order_acquire);
  }
}

ShmStatus ShmRingMultiWriter::TakeHold(ShmClock::time_point deadline, std::uint32_t& at) {
  std::uint64_t reserved = reserved_.load(std::memory_order_acquire);
  for (;;) {
    if (Broken()) return ShmStatus::Invalid;
    if ((reserved & kHeld) == 0) {
      if (reserved_.compare_exchange_weak(reserved, reserved | kHeld, std::memory_order_acq_rel)) {
        at = static_cast<std::uint32_t>(reserved);
        // The frames reserved before the hold go in first.
        WaitForTurn(at);
        return ShmStatus::Ok;
      }
      continue;
    }
    const ShmStatus status = AwaitHold(deadline);
    if (status != ShmStatus::Ok) return status;
    reserved = reserved_.load(std::memory_order_acquire);
  }
}

ShmStatus ShmRingMultiWriter::SendInPieces(const Bytes& frame, ShmClock::time_point deadline,
                                           const ShmPeerAlive& peerAlive) {
  std::uint32_t at = 0;
  ShmStatus status = TakeHold(deadline, at);
  if (status != ShmStatus::Ok) return status;
  std::uint64_t done = 0;
  while (done < frame.total) {
    // First the whole header, then any room at all.
    const std::uint32_t need = done == 0 ? static_cast<std::uint32_t>(kFrameHeaderSize) : 1u;
    std::uint32_t room = 0;
    if (!Room(at, true, room)) {
      status = ShmStatus::Invalid;
      break;
    }
    if (room < need) {
      status = Await(knownTail_.load(std::memory_order_acquire), deadline, peerAlive);
      if (status != ShmStatus::Ok) break;
      continue;
    }
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(room, frame.total - done));
    CopyIn(at, frame, done, n);
    done += n;
    reserved_.store((at + n) | kHeld, std::memory_order_release);
    const bool woke = PublishInTurn(at, at + n);
    at += n;
    if (!woke) {
      status = ShmStatus::Invalid;
      break;
    }
    if (policy_.progressGrace.count() > 0 && done < frame.total) {
      deadline = std::max(deadline, ShmClock::now() + policy_.progressGrace);
    }
  }
  if (status != ShmStatus::Ok && status != ShmStatus::Invalid && done > 0) {
    // Reported by the writes after this one.
    Fail("a frame of " + std::to_string(frame.total) + " bytes was left unfinished after " +
         std::to_string(done));
  }
  reserved_.store(at, std::memory_order_release);
  NudgeSleepers();
  return status;
}

void ShmRingMultiWriter::CopyIn(std::uint32_t at, const Bytes& frame, std::uint64_t done,
                                std::uint32_t n) {
  // The frame's bytes [done, done + n): the header's first, then the payload's.
  const auto put = [this](std::uint32_t to, const std::uint8_t* data, std::uint32_t count) {
    const std::uint32_t offset = to & (ring_.capacity - 1);
    const std::uint32_t first = std::min(count, ring_.capacity - offset);
    std::memcpy(ring_.data + offset, data, first);
    std::memcpy(ring_.data, data + first, count - first);
  };
  std::uint32_t copied = 0;
  if (done < kFrameHeaderSize) {
    copied = std::min(n, static_cast<std::uint32_t>(kFrameHeaderSize - done));
    put(at, frame.header + done, copied);
  }
  if (copied < n) put(at + copied, frame.payload + (done + copied - kFrameHeaderSize), n - copied);
}

bool ShmRingMultiWriter::PublishInTurn(std::uint32_t from, std::uint32_t to) {
  WaitForTurn(from);
  // Raised before the head moves: a producer that checks the consumer's index and then loads this
  // bound sees at least every head the consumer can have seen.
  headBound_.store(to, std::memory_order_release);
  ring_.head->store(to, std::memory_order_seq_cst);
  Published(to);
  return WakeConsumer();
}

bool ShmRingMultiWriter::WakeConsumer() {
  // Every producer looks after its own publication; of several that find one announcement, the
  // one whose compare and exchange takes it wakes the consumer.
  const std::uint32_t sleep = TakeAnnouncement(ring_, *ring_.consumerSleep);
  if (sleep == kShmAwake) return true;
  const std::uint32_t way = sleep & kShmSleepWayMask;
  if (way == kShmOnIndex) {
    WakeSleeper(ring_.consumerSleep, ring_.headMoved);
  } else if (way == kShmOnEventFd && eventFd_ >= 0) {
    RingEventFd(eventFd_);
  } else if (way == kShmOnEventFd) {
    Fail("the consumer asked to be woken through an eventfd that was not set up");
    return false;
  } else {
    Fail("the consumer announced an unknown way of sleeping (" + std::to_string(sleep) + ")");
    return false;
  }
  wakes_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

ShmStatus ShmRingMultiWriter::Await(std::uint32_t seenTail, ShmClock::time_point deadline,
                                    const ShmPeerAlive& peerAlive) {
  if (ShmClock::now() >= deadline) return ShmStatus::Timeout;
  const bool moved =
      roomSpin_ ? roomSpin_(*ring_.tail, seenTail) : SpinWhile(*ring_.tail, seenTail, policy_.spin);
  if (moved) return ShmStatus::Ok;
  if (!sleeperOnMapping_.exchange(true, std::memory_order_acq_rel)) {
    SleepOnMapping(seenTail, deadline);
  } else {
    SleepBehindOther(Behind::Sleeper, deadline);
  }
  if (LoadPeer(ring_, *ring_.tail, std::memory_order_relaxed) == seenTail && peerAlive &&
      !peerAlive()) {
    return ShmStatus::PeerGone;
  }
  return ShmStatus::Ok;
}

ShmStatus ShmRingMultiWriter::AwaitHold(ShmClock::time_point deadline) {
  // The holder sees the peer go, and then breaks the ring (or lets go of it), which ends this.
  if (ShmClock::now() >= deadline) return ShmStatus::Timeout;
  const ShmClock::time_point spun = ShmClock::now() + policy_.spin;
  do {
    for (int i = 0; i < 64; ++i) {
      if (!StillBehind(Behind::Hold)) return ShmStatus::Ok;
      CpuRelax();
    }
  } while (ShmClock::now() < spun);
  SleepBehindOther(Behind::Hold, deadline);
  return ShmStatus::Ok;
}

void ShmRingMultiWriter::SleepOnMapping(std::uint32_t seenTail, ShmClock::time_point deadline) {
  const std::uint32_t announced = Announce(*ring_.producerSleep, kShmOnIndex, sleeps_);
  if (LoadPeer(ring_, *ring_.tail, std::memory_order_seq_cst) == seenTail) {
    SleepUntilTaken(ring_.producerSleep, announced, ring_.tailMoved,
                    SleepFor(deadline, policy_.sleepSlice));
  }
  ring_.producerSleep->store(kShmAwake, std::memory_order_relaxed);
  sleeperOnMapping_.store(false, std::memory_order_release);
  NudgeSleepers();
}

bool ShmRingMultiWriter::StillBehind(Behind what) const {
  if (Broken()) return false;
  if (what == Behind::Sleeper) return sleeperOnMapping_.load(std::memory_order_acquire);
  return (reserved_.load(std::memory_order_acquire) & kHeld) != 0;
}

void ShmRingMultiWriter::SleepBehindOther(Behind what, ShmClock::time_point deadline) {
  const ShmClock::time_point until =
      std::min(deadline, ShmClock::now() +
                             std::chrono::duration_cast<ShmClock::duration>(policy_.sleepSlice));
  common::UniqueMutexLock lock(sleepMutex_);
  // Whoever ends the wait changes its state first and then counts a nudge under the lock: seen
  // here unchanged, the nudge is still to come.
  const std::uint64_t seen = nudges_;
  if (!StillBehind(what)) return;
  while (nudges_ == seen) {
    if (lock.WaitUntil(nudged_, until) == std::cv_status::timeout) return;
  }
}

void ShmRingMultiWriter::NudgeSleepers() {
  {
    common::MutexLock lock(sleepMutex_);
    ++nudges_;
  }
  nudged_.notify_all();
}

}  // namespace kov::proglibs::vorq::detail
