#pragma once

// The command line of every program of the project: GNU conventions through getopt_long (on
// Linux glibc's, on Windows MinGW-w64's), and one parser of numbers.
//
//   --name VALUE and --name=VALUE, an unambiguous prefix of a long name, "--" ending the options,
//   -h/--help and -V/--version on every program; operands may stand between options.
//
// A program describes its options once; the same description gives its usage text. Bad usage is
// one line on standard error that says what was wrong and points to --help, and exit code 2.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The exit code of bad usage.
inline constexpr int kBadUsage = 2;

// A whole decimal number within [low, high]: an optional '-' and digits, nothing before or after
// them (no blanks, no '+', no base prefix); nullopt otherwise, and for a number out of range.
std::optional<long> ParseNumber(std::string_view text, long low, long high);

// Writes "PROGRAM: WHAT (see PROGRAM --help)" as one line to `err`; returns kBadUsage.
int BadUsage(const std::string& program, const std::string& what, std::ostream& err);

class Parser {
 public:
  // Takes a value and gives back what was wrong with it, or an empty text when it was taken.
  using Apply = std::function<std::string(const std::string& value)>;

  // `synopsis` follows the program's name on the usage line, e.g. "[options]".
  Parser(std::string program, std::string version, std::string synopsis = "[options]");

  // An option without a value. `help` may hold line breaks; the usage text indents them.
  Parser& Flag(const std::string& name, const std::string& help, bool& target);
  // An option with a value, handed to `apply` as given.
  Parser& Value(const std::string& name, const std::string& valueName, const std::string& help,
                Apply apply);
  Parser& Text(const std::string& name, const std::string& valueName, const std::string& help,
               std::string& target);
  // A number within [low, high] (ParseNumber); anything else is bad usage that names the range.
  Parser& Number(const std::string& name, const std::string& valueName, const std::string& help,
                 long low, long high, long& target);
  // What is left once the options are read: between `min` and `max` operands, else bad usage.
  // Without this a program takes none.
  Parser& Operands(std::size_t min, std::size_t max, std::vector<std::string>& target);
  // Text printed after the options in the usage text (each line ends with '\n').
  Parser& Epilogue(const std::string& text);
  // Bad usage goes to `report` (what was wrong, without the program's name or the hint) instead
  // of the line on standard error: for a program that reports its failures its own way too.
  Parser& OnBadUsage(std::function<void(const std::string& what)> report);

  std::string Usage() const;
  const std::string& Program() const { return program_; }

  // Reads the command line. nullopt: the program goes on with what the options set. Otherwise the
  // program exits at once with the code returned: 0 after --help (the usage on `out`) or
  // --version ("PROGRAM VERSION" on `out`), kBadUsage after one line on `err`.
  //
  // getopt_long keeps its state in globals, which this resets first: parse one command line at a
  // time, from one thread. argv's order may change (operands move behind the options).
  std::optional<int> Parse(int argc, char** argv, std::ostream& out, std::ostream& err) const;
  // The same, on the standard streams.
  std::optional<int> Parse(int argc, char** argv) const;

 private:
  struct Option {
    std::string name;
    char letter = 0;  // a short form (-h, -V), or none
    bool takesValue = false;
    std::string valueName;
    std::string help;
    Apply apply;           // for an option with a value
    bool* flag = nullptr;  // for one without; null for --help and --version
  };

  Parser& Add(Option option);
  std::string Ambiguity(const std::string& name) const;
  // The option that getopt_long answered with `code`, or null.
  const Option* Find(int code) const;
  // What was wrong with the option getopt just refused.
  std::string Misuse(int argc, char** argv) const;
  // Carries out one option read: nullopt to read on, else the exit code.
  std::optional<int> Take(const Option& o, std::ostream& out, std::ostream& err) const;
  // Checks the operands' count and hands them to their target: nullopt, or kBadUsage.
  std::optional<int> TakeOperands(std::vector<std::string> operands, std::ostream& err) const;
  int Fault(const std::string& what, std::ostream& err) const;

  std::string program_;
  std::string version_;
  std::string synopsis_;
  std::string epilogue_;
  std::function<void(const std::string&)> report_;
  std::vector<Option> options_;
  std::vector<std::string>* operands_ = nullptr;
  std::size_t minOperands_ = 0;
  std::size_t maxOperands_ = 0;
};

}  // namespace cli
