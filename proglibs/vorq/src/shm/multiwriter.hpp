#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>

#include "common/threadsafety.hpp"
#include "shm/ring.hpp"
#include "wire/frame.hpp"

// The producer's end of a ring for several threads at once: the request ring of a client whose
// callers share one connection. The ring's bytes and words are those of ShmRingWriter, and its
// consumer (ShmRingReader) cannot tell the two apart; what differs is how the producers agree
// among themselves, all in this process's own memory, where the peer cannot reach:
//
// - A frame that fits in the ring takes its place with one compare and exchange on the count of
//   bytes reserved, copies itself in, and is published (the head in the mapping moves) once every
//   frame reserved before it has been: the consumer sees frames whole and in the order of their
//   reservations. No lock is taken, no system call made, unless the consumer sleeps (one wake-up,
//   as with ShmRingWriter) or the ring is full.
// - A frame bigger than the ring holds the ring for itself (a mark beside the count) while it goes
//   in piece by piece; the others wait for it to be done.
// - While the ring is full, one producer at a time announces its sleep in the mapping (the word
//   has room for one), and the others wait for that one in this process.
//
// Every word of the peer's is read once into a local and checked, as in ShmRingWriter: the
// consumer's index must lie between the one last seen and what was published, whichever of the
// producers looks; a violation breaks the ring for all of them.
namespace kov::proglibs::vorq::detail {

class ShmRingMultiWriter {
 public:
  using Outcome = detail::Outcome<ShmStatus>;

  explicit ShmRingMultiWriter(const ShmRing& ring, ShmWaitPolicy policy = {});

  // The eventfd a consumer may ask to be woken through (kShmOnEventFd); not owned. Without one,
  // such a request is a protocol violation. Set before the first Write.
  void SetWakeEventFd(int fd) { eventFd_ = fd; }

  // Writes one frame, from any number of threads at once: Ok, Timeout, PeerGone, Invalid, as
  // ShmRingWriter::Write. A Timeout or PeerGone leaves the ring in step unless part of a frame
  // bigger than the ring had gone in, after which every later write fails.
  Outcome Write(const FrameHeader& header, const std::uint8_t* payload,
                ShmClock::time_point deadline, const ShmPeerAlive& peerAlive);

  // How a producer short of room spins on the consumer's index before it sleeps: true once the
  // index no longer holds `seen`, false when spinning is not worth it any more. By default the
  // policy's spin. Set before the first Write.
  using RoomSpin = std::function<bool(const ShmWord& tail, std::uint32_t seen)>;
  void SetRoomSpin(RoomSpin spin) { roomSpin_ = std::move(spin); }

  // Wake-ups sent to a sleeping consumer: the system calls the producers made for it.
  std::uint64_t Wakes() const { return wakes_.load(std::memory_order_relaxed); }

 private:
  // A frame's bytes: its encoded header, then its payload.
  struct Bytes {
    const std::uint8_t* header;
    const std::uint8_t* payload;
    std::uint64_t total;
  };
  ShmStatus Send(const Bytes& frame, ShmClock::time_point deadline, const ShmPeerAlive& peerAlive);
  ShmStatus SendWhole(const Bytes& frame, ShmClock::time_point deadline,
                      const ShmPeerAlive& peerAlive);
  ShmStatus SendInPieces(const Bytes& frame, ShmClock::time_point deadline,
                         const ShmPeerAlive& peerAlive);
  Outcome Report(ShmStatus status);
  // Breaks the ring for every producer with `why` (the first reason is kept): Invalid.
  ShmStatus Fail(std::string why) EXCLUDES(failMutex_);
  bool Broken() const { return broken_.load(std::memory_order_acquire); }

  // A place of `total` bytes for a frame that fits in the ring, at `at`.
  ShmStatus Reserve(std::uint32_t total, ShmClock::time_point deadline,
                    const ShmPeerAlive& peerAlive, std::uint32_t& at);
  // The ring for a frame bigger than it, from `at` on, once the frames before it are published.
  ShmStatus TakeHold(ShmClock::time_point deadline, std::uint32_t& at);
  // Room as last known, or as the peer's index says now when that is short of `need`.
  bool RoomFor(std::uint32_t at, std::uint32_t need, std::uint32_t& room);
  // The room free after the bytes reserved up to `reserved`, from the consumer's index as last
  // checked; `fresh` reads the index from the mapping first and checks it (false: Fail).
  bool Room(std::uint32_t reserved, bool fresh, std::uint32_t& room);
  // Waits until the consumer's index moved past `seenTail`, a big frame let go of the ring, the
  // deadline passed or the peer went: spins, then sleeps (one producer on the mapping's
  // announcement, the others on this process's condition). Ok means "look again".
  ShmStatus Await(std::uint32_t seenTail, ShmClock::time_point deadline,
                  const ShmPeerAlive& peerAlive);
  // Waits until no big frame holds the ring, the ring broke or the deadline passed (Ok or
  // Timeout).
  ShmStatus AwaitHold(ShmClock::time_point deadline);
  void SleepOnMapping(std::uint32_t seenTail, ShmClock::time_point deadline);
  // What a producer that sleeps in this process waits for.
  enum class Behind : std::uint8_t { Sleeper, Hold };
  bool StillBehind(Behind what) const;
  void SleepBehindOther(Behind what, ShmClock::time_point deadline) EXCLUDES(sleepMutex_);
  void NudgeSleepers() EXCLUDES(sleepMutex_);
  // Copies the frame's bytes [done, done + n) in at ring position `at`.
  void CopyIn(std::uint32_t at, const Bytes& frame, std::uint64_t done, std::uint32_t n);
  // Once every frame before `from` is published: moves the head to `to` and wakes a consumer that
  // sleeps for bytes (false: Fail).
  bool PublishInTurn(std::uint32_t from, std::uint32_t to);
  // Waits until every frame reserved before `turn` is published: spins, then sleeps (Linux: on
  // published_ itself, a private futex; elsewhere it yields the CPU).
  void WaitForTurn(std::uint32_t turn);
  // published_ moved to `to`; wakes the producers asleep for their turn, if any.
  void Published(std::uint32_t to);
  bool WakeConsumer();

  const ShmRing ring_;
  const ShmWaitPolicy policy_;
  int eventFd_ = -1;
  RoomSpin roomSpin_;

  // The producers' agreement, in private memory. The low 32 bits of reserved_: bytes reserved (a
  // free-running count, as the head); kHeld above them: a frame bigger than the ring holds it.
  static constexpr std::uint64_t kHeld = std::uint64_t{1} << 32;
  std::atomic<std::uint64_t> reserved_{0};
  // The head as last written to the mapping: whose turn it is to publish. Only this process's
  // producers write it, so a wait on it ends as soon as one of them is done with its copy.
  std::atomic<std::uint32_t> published_{0};
  // Producers asleep in WaitForTurn: a publication with none makes no system call.
  std::atomic<std::uint32_t> turnSleepers_{0};
  // At least the head written to the mapping: raised before each store of the head, when
  // published_ only follows it, so that a consumer's index is never checked against less than it
  // saw.
  std::atomic<std::uint32_t> headBound_{0};
  std::atomic<std::uint32_t> knownTail_{0};  // the consumer's index as last checked
  std::atomic<bool> broken_{false};
  std::atomic<std::uint64_t> wakes_{0};

  // The producer that sleeps on the mapping's announcement, and the count of its announcements.
  std::atomic<bool> sleeperOnMapping_{false};
  std::uint32_t sleeps_ = 0;  // only the producer that holds sleeperOnMapping_
  // The others wait here for it to wake (or for a big frame to let go of the ring).
  common::Mutex sleepMutex_;
  std::condition_variable nudged_;
  std::uint64_t nudges_ GUARDED_BY(sleepMutex_) = 0;

  common::Mutex failMutex_;
  std::string failed_ GUARDED_BY(failMutex_);
};

}  // namespace kov::proglibs::vorq::detail
