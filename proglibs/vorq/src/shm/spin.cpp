#include "shm/spin.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "shm/wake.hpp"

namespace kov::proglibs::vorq::detail {

ShmSpinEnd SpinWhilePeerWorks(const ShmWord& word, std::uint32_t seen, const ShmWord& peerActivity,
                              const ShmSpinRule& rule, ShmSpinSeats* seats,
                              ShmClock::time_point wokenUntil) {
  // The clock and the peer's activity are read once every few dozen looks at the word, and not
  // before the first few dozen: a reply of a peer at work mostly comes within them, and a read of
  // the peer's line (which it keeps writing) or of the clock would only delay the look that sees
  // it.
  ShmClock::time_point start{};
  ShmClock::time_point movedAt{};
  std::uint32_t activity = 0;
  std::optional<ShmSpinSeats::Seat> seat;
  for (bool first = true;; first = false) {
    for (int i = 0; i < 64; ++i) {
      if (word.load(std::memory_order_acquire) != seen) return ShmSpinEnd::Moved;
      CpuRelax();
    }
    const std::uint32_t now = peerActivity.load(std::memory_order_relaxed);
    const std::uint32_t state = now & kShmActivityStateMask;
    const bool working = state == kShmPolling || state == kShmBusy;
    if (!working && wokenUntil == ShmClock::time_point{}) return ShmSpinEnd::PeerIdle;
    const ShmClock::time_point at = ShmClock::now();
    if (!working && at >= wokenUntil) return ShmSpinEnd::PeerIdle;
    if (first) {
      if (seats != nullptr && !seat.emplace(*seats)) return ShmSpinEnd::NoSeat;
      start = movedAt = at;
      activity = now;
    } else if (now != activity) {
      activity = now;
      movedAt = at;
    } else if (at - movedAt >= rule.stall) {
      return ShmSpinEnd::Stalled;
    }
    if (at - start >= rule.most) return ShmSpinEnd::Spent;
  }
}

namespace {

unsigned DefaultSeats() {
  const unsigned cpus = std::thread::hardware_concurrency();
  return std::max(1u, cpus > 1 ? cpus - 1 : 1u);
}

}  // namespace

ShmSpinSeats::ShmSpinSeats(unsigned seats) : seats_(seats == 0 ? DefaultSeats() : seats) {}

bool ShmSpinSeats::TryTake() {
  unsigned taken = taken_.load(std::memory_order_relaxed);
  do {
    if (taken >= seats_) return false;
  } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  return true;
}

void ShmSpinSeats::Give() {
  taken_.fetch_sub(1, std::memory_order_release);
}

}  // namespace kov::proglibs::vorq::detail
