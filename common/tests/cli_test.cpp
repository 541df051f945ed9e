/*
 * Checks the number parser and the option parser by what they return, store and print. Most parser
 * tests go through the helper Parse, which builds the same small program for each command line and
 * gives back an Outcome with all its effects. Messages and the usage text are largely compared as
 * whole strings, so a change of wording or column width in the parser has to be made here too.
 */
#include "common/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

TEST(ParseNumberTest, TakesWholeDecimalNumbersInRangeOnly) {
  struct Case {
    const char* text;
    long low;
    long high;
    std::optional<long> expected;
  };
  // "007" is plain decimal 7, not octal. The range for "1e3" reaches 5000, so that it is refused
  // for its form and not because 1000 would be too large.
  const Case cases[] = {
      {"0", 0, 10, 0},
      {"10", 0, 10, 10},
      {"-5", -10, 10, -5},
      {"007", 0, 10, 7},
      {"11", 0, 10, std::nullopt},
      {"-1", 0, 10, std::nullopt},
      {"", 0, 10, std::nullopt},
      {"-", 0, 10, std::nullopt},
      {"+3", 0, 10, std::nullopt},
      {" 3", 0, 10, std::nullopt},
      {"3 ", 0, 10, std::nullopt},
      {"3x", 0, 10, std::nullopt},
      {"0x3", 0, 10, std::nullopt},
      {"1e3", 0, 5000, std::nullopt},
      {"2147483647", 0, 2147483647L, 2147483647L},
      // Past what a long holds (32 bits on Windows, 64 on Linux): refused, not wrapped.
      {"99999999999999999999", 0, 2147483647L, std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, since all rows share one expectation.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cli::ParseNumber(c.text, c.low, c.high), c.expected);
  }
}

// A program with one option of each kind; what a command line sets, prints and returns.
struct Outcome {
  std::optional<int> code;
  std::string out;
  std::string err;
  // A start value that differs from what the tests pass, so an untouched target can be told from
  // one that was set.
  long calls = 7;
  std::string endpoint;
  bool json = false;
  std::vector<std::string> operands;
};

// Takes the arguments by value because the parser needs writable strings. The parser refers to
// members of `run`, but is used only within this call.
Outcome Parse(std::vector<std::string> args, bool takesOperands = false) {
  Outcome run;
  cli::Parser parser("prog", "1.2.3");
  parser.Number("calls", "N", "calls to make", 0, 100, run.calls)
      .Value("endpoint", "E", "where\nto go",
             [&run](const std::string& value) {
               // Searching backwards from position 0 can match only at the start, so this tests
               // for a prefix.
               if (value.rfind("unix:", 0) != 0) return "bad endpoint \"" + value + "\"";
               run.endpoint = value;
               return std::string();
             })
      .Flag("json", "one object", run.json)
      .Flag("jitter", "a flag that shares a prefix with --json", run.json)
      .Epilogue("More words.\n");
  if (takesOperands) parser.Operands(1, 2, run.operands);
  // Must come before the pointers are collected: inserting moves the strings and would leave those
  // pointers dangling.
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  // Ends argv with a null as main's does; args.size() below does not count it.
  argv.push_back(nullptr);
  std::ostringstream out;
  std::ostringstream err;
  run.code = parser.Parse(static_cast<int>(args.size()), argv.data(), out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

TEST(ParserTest, ValuesTakeBothGnuFormsAndTheLastOneWins) {
  // The endpoint holds a '=' of its own: only the first one parts name from value. --calls is
  // given twice, in both forms, and 9 replaces 5.
  const Outcome run = Parse({"--calls", "5", "--endpoint=unix:/a=b", "--json", "--calls=9"});
  EXPECT_EQ(run.code, std::nullopt) << run.err;
  EXPECT_EQ(run.calls, 9);
  EXPECT_EQ(run.endpoint, "unix:/a=b");
  EXPECT_TRUE(run.json);
  EXPECT_EQ(run.err, "");
  // An unambiguous prefix is the option; an empty value is a value.
  EXPECT_EQ(Parse({"--cal", "3"}).calls, 3);
  // "--calls=" hands over an empty value, which the number parser refuses; it does not count as a
  // missing one.
  EXPECT_EQ(Parse({"--calls="}).err,
            "prog: --calls: \"\" is not a number from 0 to 100 (see prog --help)\n");
}

TEST(ParserTest, BadUsageIsOneLineNamingTheFaultAndExitCodeTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  // The rows cover unknown, incomplete, ambiguous and refused options, then operands. "-1" after
  // --calls is read as its value although it starts with a dash, so the complaint is about the
  // range. After "--", "--json" is an operand, which this program does not take.
  const Case cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--bogus=1"}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"--calls"}, "option --calls needs a value"},
      {{"--json", "--endpoint"}, "option --endpoint needs a value"},
      {{"--json=yes"}, "option --json takes no value"},
      {{"--j"}, "ambiguous option --j (--json, --jitter)"},
      {{"--calls", "101"}, "--calls: \"101\" is not a number from 0 to 100"},
      {{"--calls", "-1"}, "--calls: \"-1\" is not a number from 0 to 100"},
      {{"--calls", "ten"}, "--calls: \"ten\" is not a number from 0 to 100"},
      {{"--endpoint", "pipe:x"}, "--endpoint: bad endpoint \"pipe:x\""},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"--", "--json"}, "unexpected argument \"--json\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome run = Parse(c.args);
    EXPECT_EQ(run.code, cli::kBadUsage);
    EXPECT_EQ(run.err, "prog: " + c.said + " (see prog --help)\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST(ParserTest, HelpAndVersionPrintAndEndWithZero) {
  for (const char* arg : {"-h", "--help", "--he"}) {
    SCOPED_TRACE(arg);
    // Help ends the reading at once, so the --bogus behind it is never seen and `err` stays empty.
    // "--he" works because no other option starts that way.
    const Outcome run = Parse({arg, "--bogus"});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "usage: prog [options]\n"
              "  --calls N      calls to make\n"
              "  --endpoint E   where\n"
              "                 to go\n"
              "  --json         one object\n"
              "  --jitter       a flag that shares a prefix with --json\n"
              "  -h, --help     this text\n"
              "  -V, --version  print the version and exit\n"
              "More words.\n"
              "Exit codes: 0 done, 1 failed, 2 bad usage.\n");
  }
  for (const char* arg : {"-V", "--version"}) {
    SCOPED_TRACE(arg);
    // An option before --version is carried out first, yet adds nothing to the output.
    const Outcome run = Parse({"--json", arg});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "prog 1.2.3\n");
  }
  // Options are read in order: a fault before --help is reported as such.
  EXPECT_EQ(Parse({"--bogus", "--help"}).code, cli::kBadUsage);
}

TEST(ParserTest, OperandsMayStandAnywhereAndDoubleDashEndsTheOptions) {
  // "one" stands before an option and is still an operand. "--calls" follows the "--", so it is an
  // operand too and the number keeps its 7.
  Outcome run = Parse({"one", "--json", "--", "--calls"}, true);
  EXPECT_EQ(run.code, std::nullopt) << run.err;
  EXPECT_TRUE(run.json);
  EXPECT_EQ(run.calls, 7);
  EXPECT_EQ(run.operands, (std::vector<std::string>{"one", "--calls"}));

  // The helper asks for one or two operands: none is too few, and of three the third is named.
  run = Parse({"--json"}, true);
  EXPECT_EQ(run.code, cli::kBadUsage);
  EXPECT_THAT(run.err, HasSubstr("wants at least 1 argument (see prog --help)"));
  run = Parse({"a", "b", "c"}, true);
  EXPECT_EQ(run.code, cli::kBadUsage);
  EXPECT_THAT(run.err, HasSubstr("unexpected argument \"c\""));
}

// A program that reports failures its own way gets what was wrong, and nothing is printed.
TEST(ParserTest, BadUsageCanGoToTheProgramsOwnReport) {
  std::vector<std::string> reported;
  bool json = false;
  cli::Parser parser("prog", "1");
  parser.Flag("json", "", json).OnBadUsage([&reported](const std::string& what) {
    reported.push_back(what);
  });
  // Parse wants writable char pointers, which string literals cannot give; both strings must
  // outlive the call.
  std::string arg0 = "prog";
  std::string arg1 = "--bogus";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(parser.Parse(2, argv, out, err), cli::kBadUsage);
  // The report gets the bare fault, without "prog: " and the hint to --help.
  EXPECT_EQ(reported, std::vector<std::string>{"unknown option --bogus"});
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(), "");
}

// getopt keeps its place in globals; a second command line is read from its start.
TEST(ParserTest, EachParseStartsAfresh) {
  // This run stops with getopt's place at 4, beyond the second command line, whose argc is 3. That
  // one is read from its start only because Parse resets optind.
  EXPECT_EQ(Parse({"--calls", "1", "--bogus"}).code, cli::kBadUsage);
  const Outcome run = Parse({"--calls", "2"});
  EXPECT_EQ(run.code, std::nullopt) << run.err;
  EXPECT_EQ(run.calls, 2);
}

}  // namespace
