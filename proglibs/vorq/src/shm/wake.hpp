#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "os/cpurelax.hpp"
#include "shm/ring.hpp"

// The waits and wake-ups of the rings' sides (ring.cpp, multiwriter.cpp): how a side spins on a
// word of the peer's, announces its sleep, sleeps until the peer takes the announcement, and how
// the peer takes it and wakes the sleeper. What differs between systems is in wake.cpp.
namespace kov::proglibs::vorq::detail {

// True as soon as `word` no longer holds `seen`; false when it still does after `budget`.
bool SpinWhile(const ShmWord& word, std::uint32_t seen, std::chrono::nanoseconds budget);

// Sleeps until the peer took `announced` out of `announcement` (and woke the sleeper), or for
// `timeout`. Whether a sleep ended by a wake-up, an announcement taken before it began, a signal
// or the timeout makes no difference to the callers, which look at the index again in every case.
void SleepUntilTaken(ShmWord* announcement, std::uint32_t announced, const ShmWakeSignal& signal,
                     std::chrono::nanoseconds timeout);
// Wakes the side that slept on `announcement` (Linux) or `signal` (Windows).
void WakeSleeper(ShmWord* announcement, const ShmWakeSignal& signal);
// Rings the doorbell of a side asleep in its event loop (Linux; nothing elsewhere).
void RingEventFd(int fd);

// How a side in an event loop sleeps on its doorbell. Windows: on its head's (tail's) event,
// which the loop waits on, so the peer's ordinary wake-up rings it. Linux: on the eventfd the
// loop watches.
#ifdef _WIN32
inline constexpr std::uint32_t kDoorbellSleep = kShmOnIndex;
#else
inline constexpr std::uint32_t kDoorbellSleep = kShmOnEventFd;
#endif

// A word the peer writes, loaded once for a value this side acts upon (not a look in a spin).
std::uint32_t LoadPeer(const ShmRing& ring, const ShmWord& word, std::memory_order order);

// Announces a sleep the given way, with the count that tells it from this side's last one: what
// was announced.
std::uint32_t Announce(ShmWord& word, std::uint32_t way, std::uint32_t& sleeps);

// Takes the peer's sleep announcement for a wake-up, after this side stored its index: the
// announcement taken, or kShmAwake when there was none or it changed before it could be taken.
std::uint32_t TakeAnnouncement(const ShmRing& ring, ShmWord& word);

// The next sleep's length: a slice, or less up to the deadline.
std::chrono::nanoseconds SleepFor(ShmClock::time_point deadline, std::chrono::nanoseconds slice);

}  // namespace kov::proglibs::vorq::detail
