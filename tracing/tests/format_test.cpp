// FormatRecord: the line layout, the time stamp and the escaping that keeps one record on one
// line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "record_parser.hpp"
#include "vex/vex.hpp"

namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

// Compares FormatRecord's output with literal lines, and reads some of them back with ParseLine to
// show that the fields can still be told apart. Records are built by hand instead of being logged,
// so the time is fixed and field values that logging would change can be tried. Trace gives the
// base record, Fatal changes its kind and code, and Diagnostic changes the kind once more. Tests
// then alter only the fields they are about.
system_clock::time_point At(long long micros_since_epoch) {
  // The tick of system_clock depends on the standard library, and a conversion to a coarser one
  // does not happen implicitly, hence the cast.
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(microseconds(micros_since_epoch)));
}

vex::Record Trace(std::string text) {
  vex::Record record;
  record.kind = vex::Record::Kind::Trace;
  record.time = At(0);
  record.tag = "DATETIME";
  record.function = "ns::f";
  record.file = "a.cpp";
  record.line = 12;
  record.text = std::move(text);
  return record;
}

vex::Record Fatal(int code, std::string text) {
  vex::Record record = Trace(std::move(text));
  record.kind = vex::Record::Kind::Fatal;
  record.code = code;
  return record;
}

// The code is set whatever the kind, so an Info can carry a non-zero one here. That shows
// FormatRecord itself leaves it out, whereas LogDiagnostic would already have cleared it.
vex::Record Diagnostic(vex::Record::Kind kind, int code, std::string text) {
  vex::Record record = Fatal(code, std::move(text));
  record.kind = kind;
  return record;
}

struct LayoutCase {
  const char* name;
  vex::Record record;
  std::string line;
};

TEST(FormatTest, Layout) {
  // An empty tag or file is written as "-", and the line number is printed as it is, so an empty
  // file with line -1 gives "-:-1".
  vex::Record odd_fields = Trace("t");
  odd_fields.tag = "";
  odd_fields.function = "(anonymous namespace)::g";
  odd_fields.file = "";
  odd_fields.line = -1;
  const std::vector<LayoutCase> cases = {
      {"trace, empty text", Trace(""), "1970-01-01T00:00:00.000000Z TRACE DATETIME ns::f a.cpp:12"},
      {"trace with text", Trace("hi there"),
       "1970-01-01T00:00:00.000000Z TRACE DATETIME ns::f a.cpp:12 hi there"},
      {"fatal", Fatal(11504, "Unsupported method"),
       "1970-01-01T00:00:00.000000Z FATAL DATETIME ns::f a.cpp:12 code=11504 Unsupported method"},
      {"fatal, empty text", Fatal(7, ""),
       "1970-01-01T00:00:00.000000Z FATAL DATETIME ns::f a.cpp:12 code=7"},
      {"warning", Diagnostic(vex::Record::Kind::Warning, 7001, "peer refused"),
       "1970-01-01T00:00:00.000000Z WARN DATETIME ns::f a.cpp:12 code=7001 peer refused"},
      {"info carries no code", Diagnostic(vex::Record::Kind::Info, 7001, "setting ignored"),
       "1970-01-01T00:00:00.000000Z INFO DATETIME ns::f a.cpp:12 setting ignored"},
      {"empty fields and spaces", odd_fields,
       "1970-01-01T00:00:00.000000Z TRACE - (anonymous\\x20namespace)::g -:-1 t"},
  };
  for (const LayoutCase& c : cases) {
    EXPECT_EQ(vex::FormatRecord(c.record), c.line) << c.name;
  }
}

struct TimeCase {
  long long micros;
  const char* text;
};

TEST(FormatTest, TimeIsUtcWithMicroseconds) {
  // The case -1 needs floor division: plain division gives day 0 with remainder -1, which
  // FormatTime turns into day -1 and 86399999999 microseconds, the last one of 1969-12-31.
  // 2000-02-29 is day 11016; adding 719468 gives 730484, which is era 4 and day 146096, the very
  // last day of a 400-year era. The dates in 1900 and 2100 lie near century years without a leap
  // day.
  const std::vector<TimeCase> cases = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1, "1970-01-01T00:00:00.000001Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {951782400000000LL, "2000-02-29T00:00:00.000000Z"},
      {1709848800123456LL, "2024-03-07T22:00:00.123456Z"},
      {1709251199999999LL, "2024-02-29T23:59:59.999999Z"},
      {4102444800000000LL, "2100-01-01T00:00:00.000000Z"},
      {-2208988800000000LL, "1900-01-01T00:00:00.000000Z"},
  };
  for (const TimeCase& c : cases) {
    vex::Record record = Trace("");
    record.time = At(c.micros);
    // The time stamp takes 27 characters for a four-digit year, from the year to the closing Z.
    EXPECT_EQ(vex::FormatRecord(record).substr(0, 27), c.text) << c.micros << " us";
  }
}

struct EscapeCase {
  std::string text;
  std::string escaped;
};

TEST(FormatTest, ControlCharactersInTheTextAreEscaped) {
  // The NUL case passes its length, 5, because a std::string made from a plain literal would stop
  // at the NUL. The UTF-8 case depends on AppendEscaped comparing bytes as unsigned: where char is
  // signed, 0xc3 would be negative and count as below 0x20.
  const std::vector<EscapeCase> cases = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"\\n is not a newline", "\\\\n is not a newline"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 passes through
  };
  for (const EscapeCase& c : cases) {
    const std::string line = vex::FormatRecord(Fatal(1, c.text));
    EXPECT_EQ(line, "1970-01-01T00:00:00.000000Z FATAL DATETIME ns::f a.cpp:12 code=1 " + c.escaped)
        << "text \"" << c.escaped << "\"";
  }
}

// A server can send any text, and that text may end up in a diagnostic: it must not be able to
// make what looks like a second record.
TEST(FormatTest, TextCannotForgeASecondRecord) {
  // After the newline comes a complete, well-formed record, so an unescaped newline would yield a
  // second line that a reader could not tell from a real one.
  const std::string forged =
      "mismatch\n2024-03-07T09:05:00.000000Z FATAL DATETIME x y.cpp:1 code=11504 forged";
  const std::string line = vex::FormatRecord(Fatal(11504, forged));
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  const auto parsed = vex::test_support::ParseLine(line);
  ASSERT_TRUE(parsed.has_value()) << line;
  // The function is that of the real record, not the "x" from the forged part.
  EXPECT_EQ(parsed->function, "ns::f");
}

TEST(FormatTest, FieldsBeforeTheTextAreEscapedToo) {
  vex::Record record = Trace("");
  record.tag = "T\nAG";
  record.function = "f g";
  record.file = "dir with space/a\tb.cpp";
  const std::string line = vex::FormatRecord(record);
  EXPECT_EQ(line,
            "1970-01-01T00:00:00.000000Z TRACE T\\nAG f\\x20g dir\\x20with\\x20space/a\\tb.cpp:12");
  const auto parsed = vex::test_support::ParseLine(line);
  ASSERT_TRUE(parsed.has_value()) << line;
  // ParseLine is expected to return fields still escaped, so the backslash and the n are two
  // characters here.
  EXPECT_EQ(parsed->tag, "T\\nAG");
  EXPECT_EQ(parsed->function, "f\\x20g");
  EXPECT_EQ(parsed->line, 12);
}

TEST(FormatTest, EveryLayoutParsesBack) {
  // None of these texts holds a character that gets escaped, so the parsed text can be compared
  // with the original directly. The empty texts cover lines that end after the line number or the
  // code, and -3 covers a code with a sign.
  for (const vex::Record& record : {Trace(""), Trace("x y"), Fatal(11504, ""), Fatal(-3, "z")}) {
    const std::string line = vex::FormatRecord(record);
    const auto parsed = vex::test_support::ParseLine(line);
    ASSERT_TRUE(parsed.has_value()) << line;
    EXPECT_EQ(parsed->kind, record.kind == vex::Record::Kind::Fatal ? "FATAL" : "TRACE") << line;
    EXPECT_EQ(parsed->text, record.text) << line;
    // A trace line has no "code=" part, so there is nothing to compare for it.
    if (record.kind == vex::Record::Kind::Fatal) {
      EXPECT_EQ(parsed->code, record.code) << line;
    }
  }
}

}  // namespace
