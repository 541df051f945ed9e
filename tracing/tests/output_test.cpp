// Written output: records appended to a file as whole lines, also when threads race.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "record_parser.hpp"
#include "temp_file.hpp"
#include "vex/vex.h"
#include "vex/vex.hpp"

namespace {

using vex::test_support::ParseLine;
using vex::test_support::TempFile;

// Every test here sends records to a file of its own and puts stderr back afterwards.
class OutputTest : public ::testing::Test {
 protected:
  // Runs also when an ASSERT_ leaves a test early, so the next test does not inherit this
  // destination.
  void TearDown() override { vex::SetOutputFile(""); }
};

TEST_F(OutputTest, RecordsAreAppendedAsLines) {
  TempFile file("vex_output");
  { std::ofstream(file.Path(), std::ios::binary) << "kept\n"; }
  // The temporary stream that wrote "kept" is closed by now, so the line is on disk; a destination
  // that truncated the file on opening would lose it.
  vex::SetOutputFile(file.Path());
  vex_trc_log("a.cpp", 1, "f", "TAG", vex_trc_msg("first"));
  vex_sds_log("b.cpp", 2, "g", "TAG", vex_sds_fatal(1, 11504, "second"));
  // The file is read while it is still the destination, so each record must have reached it by the
  // time its log call returns.
  const std::vector<std::string> lines = file.Lines();
  ASSERT_EQ(lines.size(), 3u) << file.Contents();
  EXPECT_EQ(lines[0], "kept");
  const auto first = ParseLine(lines[1]);
  const auto second = ParseLine(lines[2]);
  ASSERT_TRUE(first && second) << file.Contents();
  EXPECT_EQ(first->kind, "TRACE");
  EXPECT_EQ(first->text, "first");
  EXPECT_EQ(first->file, "a.cpp");
  EXPECT_EQ(second->kind, "FATAL");
  EXPECT_EQ(second->code, 11504);
  EXPECT_EQ(second->function, "g");
  EXPECT_EQ(second->line, 2);
  // Lines() gives the same result whether or not the last line is terminated, so the final newline
  // is checked on the raw contents.
  EXPECT_EQ(file.Contents().back(), '\n');
}

TEST_F(OutputTest, CapturedRecordsAreNotWritten) {
  TempFile file("vex_output");
  vex::SetOutputFile(file.Path());
  {
    vex::Capture capture;
    vex_trc_log("a.cpp", 1, "f", "TAG", vex_trc_msg("captured"));
  }
  // The capture has gone out of scope, so this record must reach the file; a single line shows
  // both that capturing held one back and that writing resumed.
  vex_trc_log("a.cpp", 1, "f", "TAG", vex_trc_msg("written"));
  const std::vector<std::string> lines = file.Lines();
  ASSERT_EQ(lines.size(), 1u) << file.Contents();
  EXPECT_EQ(ParseLine(lines[0])->text, "written");
}

TEST_F(OutputTest, WholeLinesUnderConcurrentWriters) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  TempFile file("vex_output");
  vex::SetOutputFile(file.Path());
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long texts make a torn write likely if the line were written in pieces.
      const std::string padding(300, static_cast<char>('a' + t));
      for (int i = 0; i < kPerThread; ++i) {
        // Each text starts with a unique id and ends in its thread's own letter: thread 3 at i =
        // 17 sends "3:17 " and 300 times 'd'. A mix of two writers therefore shows up in the text.
        const std::string text = std::to_string(t) + ":" + std::to_string(i) + " " + padding;
        if (i % 2 == 0) {
          vex_trc_log("w.cpp", i, "writer", "TAG", vex_trc_msg(text.c_str()));
        } else {
          vex_sds_log("w.cpp", i, "writer", "TAG", vex_sds_fatal(1, t, text.c_str()));
        }
      }
    });
  }
  // Joining first ensures that all the writes are finished before the file is read.
  for (std::thread& thread : threads) thread.join();

  const std::vector<std::string> lines = file.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::map<std::string, int> seen;
  for (const std::string& line : lines) {
    const auto parsed = ParseLine(line);
    ASSERT_TRUE(parsed.has_value()) << "torn or malformed line: " << line.substr(0, 120);
    // The id ends at the first space, and stoi stops at the colon, so "3:17" gives thread 3.
    const std::string id = parsed->text.substr(0, parsed->text.find(' '));
    const int t = std::stoi(id);
    ASSERT_EQ(parsed->text, id + " " + std::string(300, static_cast<char>('a' + t))) << id;
    ++seen[id];
  }
  // With 16000 lines and 16000 distinct ids, no record was lost or written twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST_F(OutputTest, ForgedLineStaysInsideItsRecord) {
  TempFile file("vex_output");
  vex::SetOutputFile(file.Path());
  vex_sds_log(
      "c.cpp", 9, "kov::iface::datetime::IDummyConnector::Connect", "DATETIME",
      vex_sds_fatal(1, 11504, "version 1.0.0 != 9\n2024-03-07T09:05:00.000000Z TRACE X y z.cpp:1"));
  const std::vector<std::string> lines = file.Lines();
  // A raw newline in the text would have split the record into two lines, the second starting like
  // a genuine trace record.
  ASSERT_EQ(lines.size(), 1u) << file.Contents();
  const auto parsed = ParseLine(lines[0]);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->function, "kov::iface::datetime::IDummyConnector::Connect");
}

TEST_F(OutputTest, FileThatCannotBeOpenedThrowsAndKeepsTheDestination) {
  TempFile file("vex_output");
  vex::SetOutputFile(file.Path());
  // The parent directory does not exist, so the open fails.
  EXPECT_THROW(vex::SetOutputFile(file.Path() + ".missing-dir/x.log"), std::runtime_error);
  vex_trc_log("a.cpp", 1, "f", "TAG", vex_trc_msg("still here"));
  ASSERT_EQ(file.Lines().size(), 1u);
}

TEST_F(OutputTest, EmptyPathGoesBackToStderr) {
  TempFile file("vex_output");
  vex::SetOutputFile(file.Path());
  vex::SetOutputFile("");
  ::testing::internal::CaptureStderr();
  vex_trc_log("a.cpp", 1, "f", "TAG", vex_trc_msg("to stderr"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(file.Lines().empty());
  // The line pattern does not match a newline, so the trailing one is cut off. If err is empty,
  // size() - 1 wraps to the largest value, substr returns an empty string and the assertion below
  // fails with a message.
  const auto parsed = ParseLine(err.substr(0, err.size() - 1));
  ASSERT_TRUE(parsed.has_value()) << err;
  EXPECT_EQ(parsed->text, "to stderr");
}

}  // namespace
