// How the sides of a ring spin, sleep and wake each other: what differs between systems, and the
// taking of a sleep announcement, which every producer and consumer of a ring shares.
#include "shm/wake.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>

namespace kov::proglibs::vorq::detail {

// True as soon as `word` no longer holds `seen`; false when it still does after `budget`.
bool SpinWhile(const ShmWord& word, std::uint32_t seen, std::chrono::nanoseconds budget) {
  if (budget.count() <= 0) return word.load(std::memory_order_relaxed) != seen;
  const ShmClock::time_point end = ShmClock::now() + budget;
  do {
    // The clock is read once every few dozen looks.
    for (int i = 0; i < 64; ++i) {
      if (word.load(std::memory_order_relaxed) != seen) return true;
      CpuRelax();
    }
  } while (ShmClock::now() < end);
  return false;
}

// What differs between systems: how a side sleeps until the peer takes its announcement, how the
// peer wakes it, and how the doorbell of a consumer in an event loop is rung. Whether a sleep ended
// by a wake-up, an announcement taken before it began, a signal or the timeout makes no difference
// to the callers, which look at the index again in every case.
#ifdef _WIN32

// The sleeper announced itself before it looked at the index for the last time, so a peer that
// moved the index after that look finds the announcement and sets the event, which stays set
// until the sleeper waits: the wait returns at once. An event set for an earlier sleep makes this
// one return early, which is harmless for the same reason.
void SleepUntilTaken(ShmWord* /*announcement*/, std::uint32_t /*announced*/,
                     const ShmWakeSignal& signal, std::chrono::nanoseconds timeout) {
  // Rounded up: a wait of 0 ms for a deadline a few microseconds ahead would spin.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(
      std::max(std::chrono::nanoseconds::zero(), timeout));
  ::WaitForSingleObject(static_cast<HANDLE>(signal.event), static_cast<DWORD>(ms.count()));
}

void WakeSleeper(ShmWord* /*announcement*/, const ShmWakeSignal& signal) {
  ::SetEvent(static_cast<HANDLE>(signal.event));
}

void RingEventFd(int /*fd*/) {}

#else

// The sleeper's futex is its announcement, which the peer takes (sets to kShmAwake) before it
// wakes it: the kernel's check "does the word still hold what I announced" is the check "has my
// announcement not been taken yet", so a wake-up that goes out before the sleep began is not lost
// (the wait returns at once). Had the sleeper waited on the index instead, a peer held up between
// storing the index and taking the announcement could take a newer one, made after the sleeper
// had seen that index, and send its wake-up before the sleep for the next publication began: a
// futex wake-up with nobody waiting is gone, and the next publication finds nobody announced.
// The futexes are shared ones (no FUTEX_PRIVATE_FLAG): the two sides are different processes.
void SleepUntilTaken(ShmWord* announcement, std::uint32_t announced,
                     const ShmWakeSignal& /*signal*/, std::chrono::nanoseconds timeout) {
  const auto ns = std::max<std::int64_t>(0, timeout.count());
  timespec relative{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(announcement), FUTEX_WAIT, announced,
            &relative, nullptr, 0);
}

void WakeSleeper(ShmWord* announcement, const ShmWakeSignal& /*signal*/) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(announcement), FUTEX_WAKE, 1, nullptr,
            nullptr, 0);
}

void RingEventFd(int fd) {
  const std::uint64_t one = 1;
  // A counter that is full already wakes the sleeper just as well.
  (void)!::write(fd, &one, sizeof one);
}

#endif

// A word the peer writes, loaded once for a value this side acts upon (not a look in a spin).
std::uint32_t LoadPeer(const ShmRing& ring, const ShmWord& word, std::memory_order order) {
  if (ring.probe == nullptr) return word.load(order);
  ring.probe->Loading(word);
  const std::uint32_t value = word.load(order);
  ring.probe->Loaded(word);
  return value;
}

// Announces a sleep the given way, with the count that tells it from this side's last one: what
// was announced.
std::uint32_t Announce(ShmWord& word, std::uint32_t way, std::uint32_t& sleeps) {
  const std::uint32_t announced = way | (sleeps++ << kShmSleepCountShift);
  word.store(announced, std::memory_order_seq_cst);
  return announced;
}

// Takes the peer's sleep announcement for a wake-up, after this side stored its index: the
// announcement taken, or kShmAwake when there was none or the one seen changed before it could
// be taken. A peer that changed it has been awake since this side looked: either it stays so, or
// it announced a new sleep, and then looked at the index again only after this side's store, so
// that it does not sleep for what was just published. The new sleep waits for a later
// publication, which finds the announcement and wakes it.
std::uint32_t TakeAnnouncement(const ShmRing& ring, ShmWord& word) {
  // The plain load keeps the common case (nobody asleep) free of a locked instruction.
  const std::uint32_t seen = LoadPeer(ring, word, std::memory_order_seq_cst);
  if (seen == kShmAwake) return kShmAwake;
  std::uint32_t expected = seen;
  if (ring.probe != nullptr) ring.probe->Loading(word);
  if (!word.compare_exchange_strong(expected, kShmAwake, std::memory_order_seq_cst)) {
    return kShmAwake;
  }
  return seen;
}

std::chrono::nanoseconds SleepFor(ShmClock::time_point deadline, std::chrono::nanoseconds slice) {
  return std::min<std::chrono::nanoseconds>(slice, deadline - ShmClock::now());
}

}  // namespace kov::proglibs::vorq::detail
