// The runtime's records: their kinds, and the limiter that bounds what a flood can make us write.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "log.hpp"
#include "vex/vex.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

using namespace std::chrono_literals;

TEST(LogTest, WarningsAndInfosAreRecordedWithTheirKindAndTag) {
  vex::Capture capture;
  VORQ_WARNING("peer refused");
  VORQ_INFO(std::string("setting ignored"));
  // The fatal assertion stops the test here if nothing was recorded, because indexing an empty
  // vector with [0] below would be undefined.
  ASSERT_EQ(capture.Warnings().size(), 1u);
  EXPECT_EQ(capture.Warnings()[0].text, "peer refused");
  EXPECT_EQ(capture.Warnings()[0].tag, "VORQ");
  EXPECT_EQ(capture.Warnings()[0].code, kTransportDiagnosticCode);
  ASSERT_EQ(capture.Infos().size(), 1u);
  EXPECT_EQ(capture.Infos()[0].text, "setting ignored");
  EXPECT_TRUE(capture.Fatals().empty()) << "the runtime makes no fatal diagnostics";
}

// One call to Admit, at an offset from the case's start. heldBack is compared only for a record
// that is written.
struct Event {
  std::chrono::milliseconds at;
  bool written;
  std::uint64_t heldBack;  // when written
};

TEST(LogLimiterTest, LetsABurstThroughThenOneAnIntervalWithTheCountHeldBack) {
  struct Case {
    const char* name;
    unsigned burst;
    std::vector<Event> events;
  };
  // With a burst of 3, the records at 0, 1 and 2 ms pass and those at 3 and 500 ms are counted.
  // The one at 1002 ms passes and reports 2, which restarts the count. It brings no new burst:
  // 1003 ms is held back, and 2003 ms reports that 1.
  const std::vector<Case> cases = {
      {"a burst, then the rest of the interval is held back",
       3,
       {{0ms, true, 0},
        {1ms, true, 0},
        {2ms, true, 0},
        {3ms, false, 0},
        {500ms, false, 0},
        {1002ms, true, 2},
        {1003ms, false, 0},
        {2003ms, true, 1}}},
      {"a quiet interval writes the next one at once, with nothing held back",
       1,
       {{0ms, true, 0}, {5000ms, true, 0}, {5001ms, false, 0}, {9000ms, true, 1}}},
      {"no burst at all: the first record is still written",
       0,
       {{0ms, true, 0}, {10ms, false, 0}, {20ms, false, 0}, {1000ms, true, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLimiter limiter(c.burst, 1s);
    // Times are handed to Admit instead of being read from the clock, so the cases need no
    // sleeping and their edges are exact.
    const LogLimiter::Clock::time_point start{};
    for (const Event& e : c.events) {
      // No case expects 99, so an Admit that returns true without setting the count fails even
      // where 0 is expected.
      std::uint64_t heldBack = 99;
      const bool written = limiter.Admit(start + e.at, heldBack);
      EXPECT_EQ(written, e.written) << "at " << e.at.count() << " ms";
      if (written && e.written) {
        EXPECT_EQ(heldBack, e.heldBack) << "at " << e.at.count() << " ms";
      }
    }
  }
}

TEST(LogLimiterTest, AFloodWritesABoundedNumberOfLines) {
  vex::Capture capture;
  LogLimiter limiter;
  int built = 0;
  const auto text = [&] {
    ++built;
    return std::string("connection refused");
  };
  // The macro must evaluate its text argument only once the limiter has admitted the record. A
  // plain function taking a string would run text() 10000 times.
  for (int i = 0; i < 10000; ++i) VORQ_WARNING_LIMITED(limiter, text());
  // All within far less than the interval, so only the burst is written, and no text is built
  // for the records that are held back.
  EXPECT_LE(capture.Warnings().size(), 6u);
  EXPECT_EQ(built, static_cast<int>(capture.Warnings().size()));
  EXPECT_EQ(LogLimiter::WithHeldBack("x", 0), "x");
  EXPECT_EQ(LogLimiter::WithHeldBack("x", 7), "x (7 more like it not logged)");
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
