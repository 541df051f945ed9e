// VEX_TRACE_LEVEL and VEX_TRACE_FILE, read once at the first use of vex. This program sets them
// before main, so that the first use in a test sees them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "record_parser.hpp"
#include "temp_file.hpp"
#include "vex/vex.h"
#include "vex/vex.hpp"

namespace {

void SetEnvironment(const char* name, const std::string& value) {
#if defined(_WIN32)
  _putenv((std::string(name) + "=" + value).c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

vex::test_support::TempFile& TraceFile() {
  static vex::test_support::TempFile file("vex_environment");
  return file;
}

const bool kEnvironmentSet = [] {
  SetEnvironment("VEX_TRACE_LEVEL", "3");
  SetEnvironment("VEX_TRACE_FILE", TraceFile().Path());
  return true;
}();

TEST(EnvironmentTest, SettingsApplyAtFirstUse) {
  ASSERT_TRUE(kEnvironmentSet);
  EXPECT_EQ(vex::TraceLevel(), 3);
  EXPECT_NE(trace_enabled(3), 0);
  EXPECT_EQ(trace_enabled(4), 0);

  vex_trc_log("e.cpp", 5, "f", "TAG", vex_trc_msg("to the file"));
  const auto lines = TraceFile().Lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto parsed = vex::test_support::ParseLine(lines[0]);
  ASSERT_TRUE(parsed.has_value()) << lines[0];
  EXPECT_EQ(parsed->text, "to the file");

  // Read once: changing the settings afterwards changes nothing.
  SetEnvironment("VEX_TRACE_LEVEL", "1");
  EXPECT_EQ(vex::TraceLevel(), 3);
  // The C++ call overrides the setting.
  vex::SetTraceLevel(1);
  EXPECT_EQ(trace_enabled(2), 0);
}

}  // namespace
