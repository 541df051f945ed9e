// Who holds a server session: the hand-off between carriers, and the debug builds' check that
// only the holder runs it, on one thread at a time.

#include "wire/servercarrier.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kov::proglibs::vorq::detail {
namespace {

class TestCarrier final : public ServerCarrier {
 public:
  Outcome<Sent> SendReply(const FrameHeader& /*header*/, const std::uint8_t* /*payload*/) override {
    return {Sent::Whole, {}};
  }
  void Close() override {}
  bool PeerThere() override { return true; }
};

class SessionHolderTest : public ::testing::Test {
 protected:
  void SetUp() override { holder_.HoldBy(loop_); }

  SessionHolder holder_;
  TestCarrier loop_;
  TestCarrier own_;
  TestCarrier rings_;
};

TEST_F(SessionHolderTest, AHandOffMovesTheSessionToTheOtherCarrierAndBack) {
  EXPECT_TRUE(holder_.HeldBy(loop_));
  holder_.AssertHeldBy(loop_);
  holder_.HandOff(loop_, own_);
  EXPECT_FALSE(holder_.HeldBy(loop_));
  EXPECT_TRUE(holder_.HeldBy(own_));
  // The thread of its own runs it now, and then the loop's again.
  std::thread([&] { holder_.AssertHeldBy(own_); }).join();
  holder_.HandOff(own_, loop_);
  holder_.AssertHeldBy(loop_);
  EXPECT_TRUE(holder_.HeldBy(loop_));
}

TEST_F(SessionHolderTest, RingsThatJoinTheLoopRunTheSessionBesideIt) {
  EXPECT_FALSE(holder_.Joined());
  holder_.Join(loop_, rings_);
  EXPECT_TRUE(holder_.Joined());
  holder_.AssertHeldBy(rings_);
  holder_.AssertHeldBy(loop_);
  EXPECT_TRUE(holder_.HeldBy(loop_));
  EXPECT_FALSE(holder_.HeldBy(rings_));
}

TEST_F(SessionHolderTest, DebugBuildsStopACarrierThatDoesNotHoldTheSession) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out";
#else
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  holder_.AssertHeldBy(loop_);
  // A carrier that was never given it, one that gave it away, and a thread that runs it beside
  // the one that does, without a hand-off.
  EXPECT_DEATH(holder_.AssertHeldBy(own_), "");
  EXPECT_DEATH(holder_.HandOff(own_, loop_), "");
  EXPECT_DEATH(std::thread([&] { holder_.AssertHeldBy(loop_); }).join(), "");
  holder_.HandOff(loop_, own_);
  EXPECT_DEATH(holder_.AssertHeldBy(loop_), "");
  // Over shared memory the session never leaves its loop.
  holder_.HandOff(own_, loop_);
  holder_.Join(loop_, rings_);
  EXPECT_DEATH(holder_.HandOff(loop_, own_), "");
#endif
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
