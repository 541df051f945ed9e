#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <asio/io_context.hpp>

#include "shm/ring.hpp"
#include "shm/spin.hpp"

// A server loop thread's busy shared-memory connections, which it looks at in turn instead of
// sleeping on their doorbells. After a request a connection's next one is likely within
// microseconds; waking for it through the doorbell costs the client a system call and the loop an
// event, and spinning on that one connection would hold up the others of the loop. So the thread
// keeps the connections that served just now in its hot set, and while the set holds any it looks
// at each one's request ring in turn (one load of the head), serves what came, and between passes
// runs what its event loop has ready. A connection leaves the set, arms its doorbell and tells its
// client it sleeps, once it has been quiet for a while; a connection that sleeps holds no thread
// and no entry. At most as many loop threads of a server spin at once as it has seats for
// (ShmSpinSeats); a thread without one puts its hot connections to sleep and blocks in its loop.
namespace kov::proglibs::vorq::detail {

// What a hot set holds: one connection's end of the rings. All of it runs on the loop's thread.
class ShmPolled {
 public:
  // One look of a pass: serves what the client published since the last look (at most a turn of
  // requests) and writes what the client made room for of a held reply. True when it did work.
  // It may leave the set (ShmPoller::Leave), when it has been quiet for long enough.
  virtual bool Look(ShmClock::time_point now) = 0;
  // Leaves the set at once and arms the doorbell: the thread stops looking at it.
  virtual void Sleep() = 0;

  bool InHotSet() const { return inSet_; }

 protected:
  ShmPolled() = default;
  ~ShmPolled() = default;
  ShmPolled(const ShmPolled&) = delete;
  ShmPolled& operator=(const ShmPolled&) = delete;

 private:
  friend class ShmPoller;
  bool inSet_ = false;
};

// When a hot connection has been quiet long enough to leave the set: soon after its client said it
// has no call in flight (the rule's idle window: it may be calling in a loop); after a stall window
// with no request while the client's activity count stood still (its callers were preempted, and
// then the doorbell costs less than the looks); or after the rule's longest with no request
// whatever the client's word says (so that a client that moves its count and sends nothing cannot
// keep a thread looking at it). A state no client writes counts as idle.
class ShmHotWatch {
 public:
  // A request came, or room for a held reply: both windows start again.
  void Worked(ShmClock::time_point now) {
    workedAt_ = now;
    movedAt_ = now;
  }
  // Whether the connection stays in the set, given the client's activity word as read now.
  bool Stays(ShmClock::time_point now, std::uint32_t clientActivity, const ShmSpinRule& rule) {
    if (clientActivity != seen_) {
      seen_ = clientActivity;
      movedAt_ = now;
    }
    const bool callsInFlight = (clientActivity & kShmActivityStateMask) == kShmBusy;
    return now - workedAt_ < rule.most && now - movedAt_ < (callsInFlight ? rule.stall : rule.idle);
  }

 private:
  ShmClock::time_point workedAt_{};
  ShmClock::time_point movedAt_{};
  std::uint32_t seen_ = 0;
};

// The windows of a server's hot sets (ShmHotWatch), with the figures they were chosen by
// (poller.cpp).
ShmSpinRule ShmHotSetRule();

class ShmPoller {
 public:
  // `seats`: the server's, shared by all its loop threads; it must outlive the poller.
  explicit ShmPoller(ShmSpinSeats& seats, const ShmSpinRule& rule = ShmHotSetRule());
  ShmPoller(const ShmPoller&) = delete;
  ShmPoller& operator=(const ShmPoller&) = delete;

  const ShmSpinRule& Rule() const { return rule_; }

  // On the loop's thread. Join: looked at from the next pass on (once, however often it joins).
  // Leave: looked at no more, also when it leaves during a pass.
  void Join(ShmPolled& polled);
  void Leave(ShmPolled& polled);
  std::size_t HotCount() const { return live_; }

  // Runs `io` until it is stopped: while the set holds connections and a seat is free, passes
  // over them with what `io` has ready run between passes (at least every kPollEvery); otherwise
  // the connections sleep and the thread blocks in `io` until a handler ran.
  void Run(asio::io_context& io);

  // One look at each connection of the set, `now` being the time of the pass; true when one of
  // them did work.
  bool Pass(ShmClock::time_point now);
  // Every connection of the set sleeps on its doorbell.
  void SleepAll();

  // How long a spinning loop thread goes at most without running what its event loop has ready
  // (other connections' sockets, doorbells, timers): each time costs a system call, which a
  // single busy connection would otherwise pay for every request. Tried 5, 20 and 100 us: no
  // rate or latency of the benchmarks moved beyond their noise; 5 us costs a spinning thread four
  // times the system calls, and 100 us leaves the loop's sleeping connections that much longer
  // behind the hot ones.
  static constexpr std::chrono::microseconds kPollEvery{20};
  // Reading the clock costs more than a pass over a few quiet connections (a profile of a server
  // with 8 to 512 busy connections had 17% of its samples in it when it was read every pass): it
  // is read after a pass that served, and otherwise once every this many passes, which the
  // windows (microseconds) do not notice. Tried 4, 16 and 64: no rate or latency moved beyond the
  // noise, and 16 keeps the clock within a microsecond of a pass over a few connections.
  static constexpr unsigned kQuietPassesPerClock = 16;

 private:
  void Spin(asio::io_context& io);
  // Drops the places of the connections that left during a pass.
  void Compact();

  ShmSpinSeats& seats_;
  const ShmSpinRule rule_;
  std::vector<ShmPolled*> hot_;  // null: left during the pass
  std::size_t live_ = 0;
  bool passing_ = false;
};

}  // namespace kov::proglibs::vorq::detail
