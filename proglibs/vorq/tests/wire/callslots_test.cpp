// The table of a connection's calls in flight: ids that find their slot and tell a late reply
// from a current one, a reply that reaches its own caller whether it spins or sleeps, in any
// order, and what ends every wait (the connection broken, the deadline, the reader's role).

#include "wire/callslots.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kov::proglibs::vorq::detail {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<ByteStream> StreamOf(std::uint32_t value) {
  auto stream = std::make_shared<ByteStream>();
  stream->Write(reinterpret_cast<const std::uint8_t*>(&value), sizeof value);
  return stream;
}

std::uint32_t ValueOf(const ByteStream& stream) {
  std::uint32_t value = 0;
  std::copy_n(stream.Data(), sizeof value, reinterpret_cast<std::uint8_t*>(&value));
  return value;
}

Deadline In(std::chrono::milliseconds span) {
  return Clock::now() + span;
}

TEST(CallSlotsTest, IdsAreDistinctNeverZeroAndAsManyAsTheLimit) {
  CallSlots slots(100);
  std::set<std::uint32_t> ids;
  for (int i = 0; i < 100; ++i) {
    const std::uint32_t id = slots.Take();
    ASSERT_NE(id, 0u) << "call " << i;
    EXPECT_TRUE(ids.insert(id).second) << "id " << id << " twice";
  }
  EXPECT_EQ(slots.Take(), 0u) << "more calls than the limit";
  // A slot given back is taken again under a new id: a reply to the old one is late.
  const std::uint32_t old = *ids.begin();
  slots.Release(old);
  const std::uint32_t again = slots.Take();
  ASSERT_NE(again, 0u);
  EXPECT_EQ(ids.count(again), 0u);
  EXPECT_EQ(slots.Deliver(old, FrameKind::Reply, StreamOf(1)), CallSlots::Delivered::Late);
  EXPECT_EQ(slots.Deliver(again, FrameKind::Reply, StreamOf(2)), CallSlots::Delivered::ToCaller);
}

// What a peer may put in a reply's id, against a table with calls in every state.
TEST(CallSlotsTest, ARepliesIdIsCheckedAgainstWhatTheTableGaveOut) {
  CallSlots slots(8);
  const std::uint32_t waiting = slots.Take();
  const std::uint32_t overdue = slots.Take();
  const std::uint32_t done = slots.Take();
  ASSERT_TRUE(slots.MarkOverdue(overdue));
  ASSERT_EQ(slots.Deliver(done, FrameKind::Reply, StreamOf(3)), CallSlots::Delivered::ToCaller);
  struct Case {
    const char* what;
    std::uint32_t id;
    CallSlots::Delivered expected;
  };
  const Case cases[] = {
      {"index 0", 0, CallSlots::Delivered::Unknown},
      {"an index past the slots made", 0xFFF, CallSlots::Delivered::Unknown},
      {"every bit", 0xFFFFFFFF, CallSlots::Delivered::Unknown},
      {"a second reply to a call done", done, CallSlots::Delivered::Late},
      {"a waiting call's slot under another generation", waiting + (1u << 4),
       CallSlots::Delivered::Late},
      {"the late reply of an overdue call", overdue, CallSlots::Delivered::Late},
      {"that late reply again", overdue, CallSlots::Delivered::Late},
      {"the waiting call's own", waiting, CallSlots::Delivered::ToCaller},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slots.Deliver(c.id, FrameKind::Reply, StreamOf(0)), c.expected) << c.what;
  }
  // The overdue call's slot is free again after its late reply: the table takes 8 calls anew.
  std::shared_ptr<ByteStream> reply;
  slots.Finish(waiting, reply);
  slots.Finish(done, reply);
  for (int i = 0; i < 8; ++i) EXPECT_NE(slots.Take(), 0u) << "call " << i;
}

// A call given up on while overdue frees its slot for a new call, whose id its late reply does not
// reach; only the overdue call of that very id is forgotten.
TEST(CallSlotsTest, AForgottenOverdueCallsSlotServesANewCall) {
  CallSlots slots(1);
  const std::uint32_t overdue = slots.Take();
  EXPECT_FALSE(slots.Forget(overdue)) << "a call still waiting";
  ASSERT_TRUE(slots.MarkOverdue(overdue));
  EXPECT_EQ(slots.Take(), 0u);
  EXPECT_FALSE(slots.Forget(overdue + (1u << 1))) << "another generation";
  EXPECT_FALSE(slots.Forget(0));
  EXPECT_TRUE(slots.Forget(overdue));
  EXPECT_FALSE(slots.Forget(overdue)) << "twice";
  const std::uint32_t next = slots.Take();
  ASSERT_NE(next, 0u);
  EXPECT_NE(next, overdue);
  EXPECT_EQ(slots.Deliver(overdue, FrameKind::Reply, StreamOf(1)), CallSlots::Delivered::Late);
  EXPECT_FALSE(slots.Answered(next));
  EXPECT_EQ(slots.Deliver(next, FrameKind::Reply, StreamOf(2)), CallSlots::Delivered::ToCaller);
  EXPECT_TRUE(slots.Answered(next));
}

// A call whose request is still being written is passed over by the role's offer (it could not
// read before its write is done), yet its reply and the break reach it.
TEST(CallSlotsTest, TheRoleIsOfferedOnlyToCallsWhoseRequestIsWritten) {
  CallSlots slots(4);
  const std::uint32_t writing = slots.Take(true);
  EXPECT_FALSE(slots.OfferRole()) << "offered to a call still writing";
  slots.Sent(writing);
  EXPECT_TRUE(slots.OfferRole());
  EXPECT_EQ(slots.Await(writing, In(0ms), 0ns), CallSlots::Waited::Role);

  const std::uint32_t answered = slots.Take(true);
  ASSERT_EQ(slots.Deliver(answered, FrameKind::Reply, StreamOf(5)), CallSlots::Delivered::ToCaller);
  slots.Sent(answered);
  EXPECT_EQ(slots.Await(answered, In(0ms), 0ns), CallSlots::Waited::Done);

  const std::uint32_t broken = slots.Take(true);
  slots.BreakAll();
  slots.Sent(broken);
  EXPECT_EQ(slots.Await(broken, In(0ms), 0ns), CallSlots::Waited::Broken);
}

TEST(CallSlotsTest, AReplyThatCameBeforeTheWaitIsThereAtOnce) {
  CallSlots slots(4);
  const std::uint32_t id = slots.Take();
  ASSERT_EQ(slots.Deliver(id, FrameKind::Error, StreamOf(42)), CallSlots::Delivered::ToCaller);
  EXPECT_TRUE(slots.Settled(id));
  EXPECT_EQ(slots.Await(id, In(0ms), 0ns), CallSlots::Waited::Done);
  std::shared_ptr<ByteStream> reply;
  EXPECT_EQ(slots.Finish(id, reply), FrameKind::Error);
  ASSERT_TRUE(reply);
  EXPECT_EQ(ValueOf(*reply), 42u);
  // Too late to mark overdue once the reply is there.
  const std::uint32_t next = slots.Take();
  ASSERT_EQ(slots.Deliver(next, FrameKind::Reply, StreamOf(1)), CallSlots::Delivered::ToCaller);
  EXPECT_FALSE(slots.MarkOverdue(next));
}

TEST(CallSlotsTest, AWaitEndsAtItsDeadlineWithTheSlotStillWaiting) {
  CallSlots slots(4);
  const std::uint32_t id = slots.Take();
  EXPECT_EQ(slots.Await(id, In(20ms), 1us), CallSlots::Waited::Timeout);
  EXPECT_FALSE(slots.Settled(id));
  EXPECT_TRUE(slots.MarkOverdue(id));
}

// Callers that spin and callers that sleep, replies delivered in a shuffled order by a reader
// thread: each caller gets the reply made for its own id, once.
TEST(CallSlotsTest, EachCallerGetsItsOwnReplyInAnyOrder) {
  constexpr int kCallers = 8;
  constexpr int kRounds = 300;
  CallSlots slots(kCallers);
  std::mt19937 random(26);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::uint32_t> ids(kCallers);
    for (std::uint32_t& id : ids) id = slots.Take();
    std::vector<std::uint32_t> got(kCallers, 0);
    std::vector<std::thread> callers;
    callers.reserve(kCallers);
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        // Half spin long enough to see most replies, half sleep at once.
        const auto spin = c % 2 == 0 ? std::chrono::nanoseconds(50us) : 0ns;
        if (slots.Await(ids[c], In(10s), spin) != CallSlots::Waited::Done) return;
        std::shared_ptr<ByteStream> reply;
        slots.Finish(ids[c], reply);
        got[c] = ValueOf(*reply);
      });
    }
    std::vector<std::uint32_t> order = ids;
    std::shuffle(order.begin(), order.end(), random);
    for (const std::uint32_t id : order) {
      EXPECT_EQ(slots.Deliver(id, FrameKind::Reply, StreamOf(id ^ 0x5A5A5A5A)),
                CallSlots::Delivered::ToCaller);
    }
    for (std::thread& t : callers) t.join();
    for (int c = 0; c < kCallers; ++c) {
      ASSERT_EQ(got[c], ids[c] ^ 0x5A5A5A5A) << "round " << round << ", caller " << c;
    }
  }
}

TEST(CallSlotsTest, BreakingWakesEveryWaiterAndTheRoleReachesASleeper) {
  constexpr int kCallers = 4;
  CallSlots slots(kCallers);
  std::vector<std::uint32_t> ids(kCallers);
  for (std::uint32_t& id : ids) id = slots.Take();
  std::atomic<int> roles{0};
  std::atomic<int> broken{0};
  std::vector<std::thread> callers;
  callers.reserve(kCallers);
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (;;) {
        const CallSlots::Waited waited = slots.Await(ids[c], In(10s), 0ns);
        if (waited == CallSlots::Waited::Role) {
          ++roles;
          continue;  // a reader would read now; then it waits again
        }
        if (waited == CallSlots::Waited::Broken) ++broken;
        return;
      }
    });
  }
  // The offer reaches one caller, asleep or not; then the break reaches them all.
  while (!slots.OfferRole()) std::this_thread::yield();
  while (roles.load() == 0) std::this_thread::yield();
  slots.BreakAll();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(roles.load(), 1);
  EXPECT_EQ(broken.load(), kCallers);
  EXPECT_FALSE(slots.OfferRole()) << "nobody waits any more";
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
