#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "shm/ring.hpp"

// When a side of the shared-memory link spins rather than sleeps. A spin helps only while the
// peer is on a CPU and working towards what the spinner waits for; past that it takes a CPU from
// the peer (or from anybody else's work) and gains nothing. So a side spins
// - only while the peer's activity word (ShmActivity) says it is awake on this connection, and its
//   count keeps moving: a count that stands still for a stall window means the peer was preempted
//   or is busy with something long, and then sleeping costs less than spinning on; and
// - only with a seat (ShmSpinSeats): a process spins on at most as many threads as its machine
//   runs at once, so that 32 or 512 busy connections do not preempt the peers they wait for.
namespace kov::proglibs::vorq::detail {

// How a spin that follows the peer's activity is bounded.
struct ShmSpinRule {
  // The longest the peer's count may stand still while spinning still helps: the spin budget of
  // a wait that cannot see the peer (kShmSpinBudget, whose figures say 10 us catch nearly every
  // reply of a busy peer). The server's hot sets tried 3 and 30 us (ShmHotSetRule, poller.cpp):
  // 3 us made the p99 of a single call worse, 30 us hurt one caller on a machine with every CPU
  // busy.
  std::chrono::nanoseconds stall = kShmSpinBudget;
  // The longest spin however busy the peer: past it the caller sleeps, and a peer that keeps
  // moving for that long is serving others first. For the server's hot sets 50 and 1000 us moved
  // nothing beyond the noise.
  std::chrono::nanoseconds most = std::chrono::microseconds(200);
  // How long a server still looks at a busy connection whose client says it has no call in
  // flight: a client that calls in a loop publishes its next request within a microsecond or so
  // of taking its reply, and a doorbell for each of those would cost it a system call a call;
  // one that does not call again soon is left to its doorbell after this. Only a server reads
  // it, and the server's hot sets use 10 us (ShmHotSetRule, poller.cpp, with its figures).
  std::chrono::nanoseconds idle = std::chrono::microseconds(2);
};

// In the order of RuntimeStats::shmSpinEnds, whose counts the client channel keeps by kind.
enum class ShmSpinEnd : std::uint8_t {
  Moved,     // the word no longer holds what it held
  PeerIdle,  // the peer says it is not on this connection (or says something unknown)
  Stalled,   // the peer's count stood still for the stall window
  Spent,     // the spin reached its longest
  NoSeat,    // every seat was taken
};

class ShmSpinSeats;

// Spins while `word` holds `seen` and the peer's activity says spinning helps. Each look at the
// peer's activity reads it once; any value is safe: an unknown state counts as idle. With `seats`,
// the spin goes on past its first few dozen looks only with one of them (held until it ends).
// Until `wokenUntil` a peer that says it is idle counts as one at work, its count as standing
// still: the spinner woke it and it is on its way, which it cannot say before it runs.
ShmSpinEnd SpinWhilePeerWorks(const ShmWord& word, std::uint32_t seen, const ShmWord& peerActivity,
                              const ShmSpinRule& rule, ShmSpinSeats* seats = nullptr,
                              ShmClock::time_point wokenUntil = {});

// The spinning threads a process allows itself: at most `Seats()` at once. A thread that finds no
// seat free sleeps at once instead of spinning. One object for all the connections of a server
// (or of a client process's link), owned by what holds them.
class ShmSpinSeats {
 public:
  // `seats` 0: one fewer than the CPUs the machine runs at once, and at least one.
  explicit ShmSpinSeats(unsigned seats = 0);
  ShmSpinSeats(const ShmSpinSeats&) = delete;
  ShmSpinSeats& operator=(const ShmSpinSeats&) = delete;

  unsigned Seats() const { return seats_; }
  // The seats held now (a glance: it may change at once).
  unsigned Taken() const { return taken_.load(std::memory_order_relaxed); }

  // A seat held while it lives; false (no seat) when all were taken.
  class Seat {
   public:
    explicit Seat(ShmSpinSeats& seats) : seats_(seats.TryTake() ? &seats : nullptr) {}
    ~Seat() {
      if (seats_ != nullptr) seats_->Give();
    }
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    explicit operator bool() const { return seats_ != nullptr; }

   private:
    ShmSpinSeats* seats_;
  };

  bool TryTake();
  void Give();

 private:
  const unsigned seats_;
  std::atomic<unsigned> taken_{0};
};

}  // namespace kov::proglibs::vorq::detail
