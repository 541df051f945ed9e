#include "shm/poller.hpp"

#include <algorithm>

#include "os/cpurelax.hpp"

namespace kov::proglibs::vorq::detail {

// Measured with bench-calls (the shm, scan, hog and worst parts) and datetime-client against a
// server that counted its connections' trips to the doorbell, on 15 CPUs that other benchmarks
// and builds kept at a load of 30 to 70: single runs of a rate or a p50 moved by 2 to 5 times
// from one run to the next whatever the window, so the windows were chosen by what moves beyond
// that, the doorbells a call, and the worst calls that each of those costs under load.
// - idle, after the client said it has no call in flight (tried 0.5, 2, 5, 10, 20 us): a client
//   that calls in a loop is off its CPU for a few microseconds now and then, and every time that
//   outlasts the window the next call rings the doorbell and waits for the loop thread to wake
//   (tens of microseconds, more under load). Per 100,000 calls of one caller 2 us gave 236-253
//   doorbells, 10 us 40-85 (22-46 in a second series), 20 us 27-30; with 0.5 us the single
//   call's p99 went from 1.6-2.9 us to 7 us. 20 us held loop threads that much longer on
//   connections whose clients had lost their CPUs, and the scan past the CPUs (24 to 512
//   connections) was its lowest with it.
// - stall, while the client's callers wait and its count stands still (3, 10, 30 us): four callers
//   on one connection lose their CPUs often enough on a busy machine that 10 us let the
//   connection go to its doorbell 113-301 times per 100,000 calls, and 30 us 12-21 times, with the
//   p99.9 of four callers at half. But with every CPU busy the spin is what keeps the client off
//   its CPU: one caller's p99 was 55-60 us with 30 us (and idle 10 us) against 35-47 us with the
//   windows before (2 and 10 us) in five alternating runs each, so 10 us stays. 3 us put the single
//   call's p99 from 1.6 to 34 us.
// - most, with no request whatever the client says (50, 200, 1000 us): nothing moved beyond the
//   noise; it bounds what a client that moves its count and sends nothing costs a loop thread.
ShmSpinRule ShmHotSetRule() {
  ShmSpinRule rule;
  rule.idle = std::chrono::microseconds(10);
  rule.stall = std::chrono::microseconds(10);
  rule.most = std::chrono::microseconds(200);
  return rule;
}

ShmPoller::ShmPoller(ShmSpinSeats& seats, const ShmSpinRule& rule) : seats_(seats), rule_(rule) {}

void ShmPoller::Join(ShmPolled& polled) {
  if (polled.inSet_) return;
  polled.inSet_ = true;
  hot_.push_back(&polled);
  ++live_;
}

void ShmPoller::Leave(ShmPolled& polled) {
  if (!polled.inSet_) return;
  polled.inSet_ = false;
  --live_;
  const auto place = std::find(hot_.begin(), hot_.end(), &polled);
  if (place == hot_.end()) return;
  if (passing_) {
    *place = nullptr;  // the pass goes on over the others
  } else {
    hot_.erase(place);
  }
}

void ShmPoller::Compact() {
  hot_.erase(std::remove(hot_.begin(), hot_.end(), nullptr), hot_.end());
}

bool ShmPoller::Pass(ShmClock::time_point now) {
  // Also when a look throws (a handler's exception leaves through the loop): the set stays whole.
  struct Passing {
    explicit Passing(ShmPoller& p) : poller(p) { poller.passing_ = true; }
    ~Passing() {
      poller.passing_ = false;
      poller.Compact();
    }
    Passing(const Passing&) = delete;
    Passing& operator=(const Passing&) = delete;
    ShmPoller& poller;
  } passing(*this);
  bool worked = false;
  // By index: a look may add to the set (which reallocates) or take connections out of it.
  for (std::size_t i = 0; i < hot_.size(); ++i) {
    if (ShmPolled* polled = hot_[i]) worked = polled->Look(now) || worked;
  }
  return worked;
}

void ShmPoller::SleepAll() {
  while (!hot_.empty()) {
    ShmPolled* polled = hot_.back();
    if (polled == nullptr) {
      hot_.pop_back();
    } else {
      polled->Sleep();  // leaves the set (which takes it off the end), or closes
      if (!hot_.empty() && hot_.back() == polled) Leave(*polled);
    }
  }
}

void ShmPoller::Spin(asio::io_context& io) {
  ShmClock::time_point now = ShmClock::now();
  ShmClock::time_point polledAt = now;
  unsigned quiet = 0;
  while (live_ != 0 && !io.stopped()) {
    if (Pass(now)) {
      quiet = 0;
    } else {
      CpuRelax();
      if (++quiet % kQuietPassesPerClock != 0) continue;
    }
    now = ShmClock::now();
    // Every time round a pass: the event loop's handlers may take longer than the interval (a
    // slow system call, a preemption), and must not keep the hot set from its looks.
    if (now - polledAt >= kPollEvery) {
      io.poll();
      polledAt = now = ShmClock::now();
    }
  }
}

void ShmPoller::Run(asio::io_context& io) {
  while (!io.stopped()) {
    if (live_ != 0) {
      const ShmSpinSeats::Seat seat(seats_);
      if (seat) {
        Spin(io);
        continue;
      }
      SleepAll();
    }
    io.run_one();
  }
}

}  // namespace kov::proglibs::vorq::detail
