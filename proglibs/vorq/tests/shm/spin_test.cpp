// When a side spins: while the peer's activity says it works on the connection and its count
// moves, and only with one of the process's seats for spinning.

#include "shm/spin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace kov::proglibs::vorq::detail {
namespace {

using namespace std::chrono_literals;

std::uint32_t ActivityOf(std::uint32_t state, std::uint32_t count) {
  return state | count << kShmActivityCountShift;
}

// A rule whose windows are long next to a thread's scheduling, so that no case depends on
// timing: a spin ends by what the peer's words say, or after a window in which nothing happened.
ShmSpinRule PatientRule() {
  ShmSpinRule rule;
  rule.stall = 200ms;
  rule.most = 60s;
  return rule;
}

TEST(SpinWhilePeerWorks, EndsAtOnceWhenTheWordMoved) {
  ShmWord word{1};
  ShmWord peer{ActivityOf(kShmBusy, 0)};
  EXPECT_EQ(SpinWhilePeerWorks(word, 0, peer, PatientRule()), ShmSpinEnd::Moved);
}

// A peer that says it is not on this connection, or says what no peer says, is not spun for.
TEST(SpinWhilePeerWorks, AnIdleOrUnknownPeerIsNotSpunFor) {
  for (const std::uint32_t state : {std::uint32_t{kShmIdle}, 3u, 0xFFu}) {
    ShmWord word{0};
    ShmWord peer{ActivityOf(state, 7)};
    EXPECT_EQ(SpinWhilePeerWorks(word, 0, peer, PatientRule()), ShmSpinEnd::PeerIdle)
        << "state " << state;
  }
}

// A peer this end has just woken (its doorbell rung) still says Idle until its thread runs: it is
// spun for as one at work until `wokenUntil`, and is followed again once that has passed.
TEST(SpinWhilePeerWorks, APeerJustWokenIsSpunForUntilItRuns) {
  ShmWord word{0};
  ShmWord peer{ActivityOf(kShmIdle, 5)};
  // Woken long ago: idle as it says.
  EXPECT_EQ(SpinWhilePeerWorks(word, 0, peer, PatientRule(), nullptr, ShmClock::now() - 1s),
            ShmSpinEnd::PeerIdle);
  // Woken now and never coming: slept for once the window has passed, not at once.
  const ShmClock::time_point start = ShmClock::now();
  EXPECT_EQ(SpinWhilePeerWorks(word, 0, peer, PatientRule(), nullptr, start + 20ms),
            ShmSpinEnd::PeerIdle);
  EXPECT_GE(ShmClock::now() - start, 20ms);
  // Woken now, it says Busy a while later and answers: the spin sees the answer.
  std::thread peerThread([&] {
    std::this_thread::sleep_for(5ms);
    peer.store(ActivityOf(kShmBusy, 6));
    std::this_thread::sleep_for(5ms);
    word.store(1);
  });
  EXPECT_EQ(SpinWhilePeerWorks(word, 0, peer, PatientRule(), nullptr, ShmClock::now() + 60s),
            ShmSpinEnd::Moved);
  peerThread.join();
  // Woken, but a peer that stands still for the stall window is still slept for.
  word.store(0);
  peer.store(ActivityOf(kShmIdle, 6));
  ShmSpinRule rule = PatientRule();
  rule.stall = 1ms;
  EXPECT_EQ(SpinWhilePeerWorks(word, 0, peer, rule, nullptr, ShmClock::now() + 60s),
            ShmSpinEnd::Stalled);
}

// A busy peer whose count stands still (preempted, or in a long call) is spun for one stall
// window, then slept for.
TEST(SpinWhilePeerWorks, APeerThatStopsMovingIsSpunForOneWindow) {
  ShmWord word{0};
  ShmWord peer{ActivityOf(kShmBusy, 3)};
  ShmSpinRule rule = PatientRule();
  rule.stall = 1ms;
  EXPECT_EQ(SpinWhilePeerWorks(word, 0, peer, rule), ShmSpinEnd::Stalled);
}

// A peer that keeps moving keeps the spin going past many stall windows, until the word moves:
// the spinner's request is served behind others without it falling asleep.
TEST(SpinWhilePeerWorks, APeerThatKeepsMovingKeepsTheSpinGoing) {
  ShmWord word{0};
  ShmWord peer{ActivityOf(kShmPolling, 0)};
  ShmSpinRule rule = PatientRule();
  rule.stall = 50ms;
  std::thread peerThread([&] {
    // 40 steps of 5 ms: 4 stall windows in all, none of them without a step.
    for (std::uint32_t n = 1; n <= 40; ++n) {
      std::this_thread::sleep_for(5ms);
      peer.store(ActivityOf(n % 2 == 0 ? kShmBusy : kShmPolling, n));
    }
    word.store(1);
  });
  EXPECT_EQ(SpinWhilePeerWorks(word, 0, peer, rule), ShmSpinEnd::Moved);
  peerThread.join();
}

// However busy the peer, the spin has an end: past it the caller sleeps.
TEST(SpinWhilePeerWorks, TheSpinHasALongest) {
  ShmWord word{0};
  ShmWord peer{ActivityOf(kShmBusy, 0)};
  std::atomic<bool> stop{false};
  std::thread peerThread([&] {
    for (std::uint32_t n = 1; !stop; ++n) {
      peer.store(ActivityOf(kShmBusy, n));
      std::this_thread::yield();
    }
  });
  ShmSpinRule rule = PatientRule();
  rule.most = 5ms;
  EXPECT_EQ(SpinWhilePeerWorks(word, 0, peer, rule), ShmSpinEnd::Spent);
  stop = true;
  peerThread.join();
}

// A spin that goes on past its first looks holds one of the process's seats while it spins, gives
// it back when it ends, and with every seat taken sleeps at once; one whose word moves within its
// first looks needs none.
TEST(SpinWhilePeerWorks, SpinsOnOnlyWithASeat) {
  ShmSpinSeats seats(1);
  ShmWord word{0};
  ShmWord peer{ActivityOf(kShmBusy, 0)};
  ShmSpinRule rule = PatientRule();
  rule.stall = 1ms;
  {
    const ShmSpinSeats::Seat taken(seats);
    ASSERT_TRUE(taken);
    EXPECT_EQ(SpinWhilePeerWorks(word, 0, peer, rule, &seats), ShmSpinEnd::NoSeat);
    word.store(1);
    EXPECT_EQ(SpinWhilePeerWorks(word, 0, peer, rule, &seats), ShmSpinEnd::Moved);
    word.store(0);
  }
  EXPECT_EQ(SpinWhilePeerWorks(word, 0, peer, rule, &seats), ShmSpinEnd::Stalled);
  std::atomic<bool> seatHeld{false};
  std::thread peerThread([&] {
    // The spinner holds the one seat from its first look at the peer on.
    while (seats.Taken() == 0) std::this_thread::yield();
    seatHeld = true;
    word.store(1);
  });
  EXPECT_EQ(SpinWhilePeerWorks(word, 0, peer, PatientRule(), &seats), ShmSpinEnd::Moved);
  peerThread.join();
  EXPECT_TRUE(seatHeld);
  EXPECT_EQ(seats.Taken(), 0u) << "the seat was given back";
}

TEST(ShmSpinSeats, NoMoreSpinAtOnceThanThereAreSeats) {
  ShmSpinSeats seats(2);
  {
    const ShmSpinSeats::Seat first(seats);
    const ShmSpinSeats::Seat second(seats);
    const ShmSpinSeats::Seat third(seats);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_FALSE(third);
  }
  // All given back, the one refused among them.
  const ShmSpinSeats::Seat again(seats);
  const ShmSpinSeats::Seat andAgain(seats);
  EXPECT_TRUE(again);
  EXPECT_TRUE(andAgain);
}

TEST(ShmSpinSeats, ManyThreadsNeverHoldMoreThanTheSeats) {
  ShmSpinSeats seats(3);
  std::atomic<unsigned> holding{0};
  std::atomic<unsigned> most{0};
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        const ShmSpinSeats::Seat seat(seats);
        if (!seat) continue;
        const unsigned now = holding.fetch_add(1) + 1;
        unsigned seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        holding.fetch_sub(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), 3u);
  EXPECT_GE(most.load(), 1u);
}

TEST(ShmSpinSeats, ByDefaultOneFewerThanTheCpus) {
  const ShmSpinSeats seats;
  const unsigned cpus = std::thread::hardware_concurrency();
  EXPECT_EQ(seats.Seats(), cpus > 1 ? cpus - 1 : 1u);
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
