// Capture: which capture receives records, from which threads, and what fields the C functions
// put into a record.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vex/vex.h"
#include "vex/vex.hpp"

namespace {

// Checks how records travel from the C functions and LogDiagnostic through the tracer into a
// Capture. Each test opens a Capture first, since without one the records would go to the
// process's output, then logs and compares what the Capture returns. The capture stack belongs to
// the whole process, so a Capture still open in one place takes records made elsewhere. Trace logs
// with fixed fields, and Texts cuts records down to the part most comparisons need.
void Trace(const char* text) {
  vex_trc_log("t.cpp", 7, "fn", "TAG", vex_trc_msg(text));
}

std::vector<std::string> Texts(const std::vector<vex::Record>& records) {
  std::vector<std::string> texts;
  texts.reserve(records.size());
  for (const vex::Record& record : records) texts.push_back(record.text);
  return texts;
}

using Texts_t = std::vector<std::string>;

TEST(CaptureTest, KeepsRecordsInOrder) {
  vex::Capture capture;
  Trace("one");
  // A diagnostic between two traces shows that all kinds share one list in logging order, and that
  // filtering keeps the order of what remains.
  vex_sds_log("d.cpp", 3, "g", "TAG", vex_sds_fatal(1, 42, "two"));
  Trace("three");
  EXPECT_EQ(Texts(capture.Records()), (Texts_t{"one", "two", "three"}));
  EXPECT_EQ(Texts(capture.Traces()), (Texts_t{"one", "three"}));
  EXPECT_EQ(Texts(capture.Fatals()), (Texts_t{"two"}));
}

TEST(CaptureTest, SeparatesDiagnosticsByKindAndKeepsTheirCodes) {
  vex::Capture capture;
  vex::LogDiagnostic(vex::Record::Kind::Warning, "w.cpp", 1, "w", "TAG", 7001, "warned");
  vex::LogDiagnostic(vex::Record::Kind::Info, "i.cpp", 2, "i", "TAG", 7001, "told");
  vex::LogDiagnostic(vex::Record::Kind::Fatal, "f.cpp", 3, "f", "TAG", 11504, "failed");
  // Three changes happen to this call: the kind Trace becomes Info, code 5 is dropped because an
  // Info keeps none, and the null text becomes an empty string.
  vex::LogDiagnostic(vex::Record::Kind::Trace, "t.cpp", 4, "t", "TAG", 5, nullptr);
  EXPECT_EQ(Texts(capture.Warnings()), (Texts_t{"warned"}));
  EXPECT_EQ(Texts(capture.Infos()), (Texts_t{"told", ""})) << "a trace asked for is an info";
  EXPECT_EQ(Texts(capture.Fatals()), (Texts_t{"failed"}));
  EXPECT_TRUE(capture.Traces().empty());
  const std::vector<vex::Record> records = capture.Records();
  // Ends the test on a wrong count, since the indexing below would otherwise read past the end.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].code, 7001);
  EXPECT_EQ(records[1].code, 0) << "an info carries no code";
  EXPECT_EQ(records[2].code, 11504);
}

TEST(CaptureTest, InnermostCaptureGetsTheRecords) {
  vex::Capture outer;
  Trace("a");
  {
    vex::Capture inner;
    Trace("b");
    {
      vex::Capture innermost;
      Trace("c");
      EXPECT_EQ(Texts(innermost.Records()), (Texts_t{"c"}));
    }
    // The innermost capture has left the stack by now, so this record goes to `inner` again.
    // `outer` gets neither "b", "c" nor "d".
    Trace("d");
    EXPECT_EQ(Texts(inner.Records()), (Texts_t{"b", "d"}));
  }
  Trace("e");
  EXPECT_EQ(Texts(outer.Records()), (Texts_t{"a", "e"}));
}

TEST(CaptureTest, CaptureEndedOutOfOrderStopsReceiving) {
  vex::Capture outer;
  // Allocated with new so that it can end before `inner`, which scopes alone would not allow. The
  // stack goes from outer, middle, inner to outer, inner; removing the last entry instead of the
  // matching one would send "x" to the deleted capture's state.
  auto* middle = new vex::Capture;
  vex::Capture inner;
  delete middle;  // not the innermost one
  Trace("x");
  EXPECT_EQ(Texts(inner.Records()), (Texts_t{"x"}));
  EXPECT_TRUE(outer.Records().empty());
}

TEST(CaptureTest, TakesRecordsFromOtherThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  vex::Capture capture;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string text = std::to_string(t) + "/" + std::to_string(i);
        // The message only points at `text`, but Log copies it into the record before returning,
        // so a string local to this loop is enough.
        Trace(text.c_str());
      }
    });
  }
  // Reading while the others write is allowed too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for 800 of the 1600 records, so that copies are taken while writers are still adding.
  // The deadline turns lost records into a failed count below rather than an endless loop.
  while (capture.Records().size() < static_cast<std::size_t>(kThreads * kPerThread / 2) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // Joining first makes the final count complete. It is also required: destroying a std::thread
  // that is still joinable ends the program.
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> texts = Texts(capture.Records());
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Each text is unique, such as "3/17" for thread 3 and record 17, so equal sizes mean that no
  // record was stored twice.
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size());
}

TEST(CaptureTest, CapturesMadeOnSeveralThreadsAtOnce) {
  // Captures are process-wide, so the only promise here is that making and ending them from
  // several threads is safe and that every record ends up in one of them.
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) {
        vex::Capture capture;
        // This record may land in another thread's capture if that one was pushed later, so no
        // count is checked for a single capture.
        Trace("y");
        (void)capture.Records();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

TEST(CaptureTest, TraceFieldsComeFromTheCall) {
  vex::Capture capture;
  // Taken from system_clock, the clock Log stamps records with, so the two readings bracket the
  // record's time.
  const auto before = std::chrono::system_clock::now();
  vex_trc_log("src/file.cpp", 123, "ns::Class::Method", "DATETIME", vex_trc_msg("hello"));
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(capture.Records().size(), 1u);
  // Copied by value because Records() returns a temporary vector; a reference to its first element
  // would dangle after this statement.
  const vex::Record record = capture.Records().front();
  EXPECT_EQ(record.kind, vex::Record::Kind::Trace);
  EXPECT_EQ(record.file, "src/file.cpp");
  EXPECT_EQ(record.line, 123);
  EXPECT_EQ(record.function, "ns::Class::Method");
  EXPECT_EQ(record.tag, "DATETIME");
  EXPECT_EQ(record.text, "hello");
  EXPECT_EQ(record.code, 0);
  EXPECT_LE(before, record.time);
  EXPECT_LE(record.time, after);
}

TEST(CaptureTest, DiagnosticFieldsComeFromTheCall) {
  vex::Capture capture;
  const vex_message message = vex_sds_fatal(1, 11504, "Unsupported method");
  EXPECT_EQ(message.kind, 1);
  // Severity is checked on the message because a Record has no field for it.
  EXPECT_EQ(message.severity, 1);
  EXPECT_EQ(message.code, 11504);
  vex_sds_log("src/stub.cpp", 40, "kov::iface::datetime::DummyStub::Receive", "DATETIME", message);
  ASSERT_EQ(capture.Fatals().size(), 1u);
  const vex::Record record = capture.Fatals().front();
  EXPECT_EQ(record.kind, vex::Record::Kind::Fatal);
  EXPECT_EQ(record.file, "src/stub.cpp");
  EXPECT_EQ(record.line, 40);
  EXPECT_EQ(record.function, "kov::iface::datetime::DummyStub::Receive");
  EXPECT_EQ(record.tag, "DATETIME");
  EXPECT_EQ(record.code, 11504);
  EXPECT_EQ(record.text, "Unsupported method");
}

TEST(CaptureTest, TraceMessageOnlyPointsAtTheText) {
  const char* text = "abc";
  const vex_message message = vex_trc_msg(text);
  EXPECT_EQ(message.kind, 0);
  // Comparing two `const char*` with EXPECT_EQ compares addresses, so this passes only if the text
  // was not copied.
  EXPECT_EQ(message.text, text);
}

TEST(CaptureTest, NullTextsBecomeEmpty) {
  vex::Capture capture;
  vex_trc_log(nullptr, 0, nullptr, nullptr, vex_trc_msg(nullptr));
  vex_message message = vex_sds_fatal(1, 5, nullptr);
  EXPECT_NE(message.text, nullptr);
  // This gets past the null check in vex_sds_fatal and leaves the one in Log to do the work.
  // Without that, a std::string would be assigned from a null pointer, which is undefined.
  message.text = nullptr;  // as a C caller might hand it over
  vex_sds_log(nullptr, 0, nullptr, nullptr, message);
  ASSERT_EQ(capture.Records().size(), 2u);
  for (const vex::Record& record : capture.Records()) {
    EXPECT_EQ(record.file, "");
    EXPECT_EQ(record.function, "");
    EXPECT_EQ(record.tag, "");
    EXPECT_EQ(record.text, "");
  }
}

// A fatal diagnostic returns: reaching the next line is the test.
TEST(CaptureTest, FatalDiagnosticReturns) {
  vex::Capture capture;
  EXPECT_EQ(vex_sds_log("f", 1, "g", "T", vex_sds_fatal(1, 1, "x")), 0);
  EXPECT_EQ(capture.Fatals().size(), 1u);
}

}  // namespace
