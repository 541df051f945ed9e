#pragma once

// Reads back the lines that FormatRecord writes, for the tests that look at written output.

#include <optional>
#include <regex>
#include <string>

namespace vex::test_support {

struct ParsedLine {
  std::string time;
  std::string kind;
  std::string tag;
  std::string function;
  std::string file;
  int line = 0;
  std::optional<int> code;
  std::string text;  // still escaped
};

inline std::optional<ParsedLine> ParseLine(const std::string& line) {
  static const std::regex kLine(
      R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) (TRACE|FATAL|WARN|INFO) (\S+) (\S+) (\S+):(-?\d+))"
      R"((?: code=(-?\d+))?(?: (.*))?$)");
  std::smatch match;
  if (!std::regex_match(line, match, kLine)) return std::nullopt;
  ParsedLine parsed;
  parsed.time = match[1];
  parsed.kind = match[2];
  parsed.tag = match[3];
  parsed.function = match[4];
  parsed.file = match[5];
  parsed.line = std::stoi(match[6]);
  if (match[7].matched) parsed.code = std::stoi(match[7]);
  parsed.text = match[8];
  // Only a fatal diagnostic or a warning carries a code.
  if (parsed.code.has_value() != (parsed.kind == "FATAL" || parsed.kind == "WARN")) {
    return std::nullopt;
  }
  return parsed;
}

}  // namespace vex::test_support
