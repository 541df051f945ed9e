#include "shm/poller.hpp"

#include <algorithm>

#include "os/cpurelax.hpp"

namespace kov::proglibs::vorq::detail {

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
  // Reading the clock costs more than a pass over a few quiet connections (a profile of a server
  // with 8 to 512 busy connections had 17% of its samples in it when it was read every pass): it
  // is read after a pass that served, and otherwise once every few passes, which the windows
  // (microseconds) do not notice.
  constexpr unsigned kQuietPassesPerClock = 16;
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
