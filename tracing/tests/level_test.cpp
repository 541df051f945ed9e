// The trace switch: which levels trace_enabled reports as wanted, and that diagnostics do not
// depend on it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vex/vex.h"
#include "vex/vex.hpp"

namespace {

class LevelTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = vex::TraceLevel(); }
  void TearDown() override { vex::SetTraceLevel(saved_); }

 private:
  int saved_ = 0;
};

struct LevelCase {
  int set;      // given to SetTraceLevel
  int asked;    // given to trace_enabled
  bool wanted;  // trace_enabled's answer, as a truth value
};

TEST_F(LevelTest, TraceEnabledFollowsTheLevel) {
  const std::vector<LevelCase> cases = {
      {0, 1, false},
      {0, 2, false},
      {0, 0, false},
      {0, -1, false},
      {1, 1, true},
      {1, 2, false},
      {2, 1, true},
      {2, 2, true},
      {2, 3, false},
      {5, 5, true},
      {5, 6, false},
      {5, 0, false},
      {5, -3, false},
      {-4, 1, false},
      {1000, 999, true},
      {3, 2147483647, false},
      {2147483647, 2147483647, true},
  };
  for (const LevelCase& c : cases) {
    vex::SetTraceLevel(c.set);
    EXPECT_EQ(trace_enabled(c.asked) != 0, c.wanted)
        << "level set to " << c.set << ", asked for " << c.asked;
  }
}

TEST_F(LevelTest, NegativeLevelCountsAsZero) {
  vex::SetTraceLevel(-7);
  EXPECT_EQ(vex::TraceLevel(), 0);
}

TEST_F(LevelTest, LevelReadsBackAsSet) {
  for (const int level : {0, 1, 2, 9}) {
    vex::SetTraceLevel(level);
    EXPECT_EQ(vex::TraceLevel(), level) << "level " << level;
  }
}

TEST_F(LevelTest, DiagnosticsAreRecordedWhateverTheLevel) {
  for (const int level : {0, 1, 7}) {
    vex::SetTraceLevel(level);
    vex::Capture capture;
    vex_sds_log("f.cpp", 1, "fn", "TAG", vex_sds_fatal(1, 11504, "boom"));
    EXPECT_EQ(capture.Fatals().size(), 1u) << "level " << level;
  }
}

// vex_trc_log records what it is given; the level is the caller's question to trace_enabled.
TEST_F(LevelTest, TraceLogRecordsWithoutAskingTheLevelAgain) {
  vex::SetTraceLevel(0);
  vex::Capture capture;
  vex_trc_log("f.cpp", 1, "fn", "TAG", vex_trc_msg(""));
  EXPECT_EQ(capture.Traces().size(), 1u);
}

}  // namespace
