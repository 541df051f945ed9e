/*
 * Turns a program's option descriptions into the tables of getopt_long, runs it, and maps each
 * answer back to the option it stands for. The builder methods append to options_, and an option's
 * position there gives the code by which getopt_long reports it. Parse reads codes in a loop: Find
 * turns a code into an option, Take carries it out, and Misuse words a refusal. Operands are
 * checked after the last option. Targets are held by address or reference, so they must still
 * exist when Parse runs. Every failure found in Parse passes through Fault.
 */
#include "common/cli.hpp"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <sstream>
#include <system_error>
#include <utility>

namespace cli {

namespace {

// getopt_long hands back this plus the option's index for a long option; a short form comes back
// as its letter, which is always below it.
constexpr int kFirstLongCode = 256;

// The "Exit codes" line every program's usage ends with.
constexpr const char* kExitCodes = "Exit codes: 0 done, 1 failed, 2 bad usage.\n";

}  // namespace

std::optional<long> ParseNumber(std::string_view text, long low, long high) {
  long value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars itself refuses a leading blank or '+'. "3x" yields 3 but stops before the x, so
  // stop != end refuses it. On overflow all digits are consumed and value stays 0, which may lie
  // within the range, so only the error code tells.
  if (text.empty() || error != std::errc() || stop != end || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

int BadUsage(const std::string& program, const std::string& what, std::ostream& err) {
  err << program << ": " << what << " (see " << program << " --help)" << std::endl;
  return kBadUsage;
}

Parser::Parser(std::string program, std::string version, std::string synopsis)
    : program_(std::move(program)), version_(std::move(version)), synopsis_(std::move(synopsis)) {
  // Help must be added first and version second: Usage and Take know them by the indexes 0 and 1,
  // not by name.
  Option help;
  help.name = "help";
  help.letter = 'h';
  help.help = "this text";
  Add(std::move(help));
  Option versionOption;
  versionOption.name = "version";
  versionOption.letter = 'V';
  versionOption.help = "print the version and exit";
  Add(std::move(versionOption));
}

Parser& Parser::Add(Option option) {
  options_.push_back(std::move(option));
  return *this;
}

// Take only ever writes true through the address kept here, so a flag that is not given leaves the
// target as the caller set it.
Parser& Parser::Flag(const std::string& name, const std::string& help, bool& target) {
  Option option;
  option.name = name;
  option.help = help;
  option.flag = &target;
  return Add(std::move(option));
}

Parser& Parser::Value(const std::string& name, const std::string& valueName,
                      const std::string& help, Apply apply) {
  Option option;
  option.name = name;
  option.takesValue = true;
  option.valueName = valueName;
  option.help = help;
  option.apply = std::move(apply);
  return Add(std::move(option));
}

Parser& Parser::Text(const std::string& name, const std::string& valueName, const std::string& help,
                     std::string& target) {
  // The empty text returned tells Take that the value was taken; this option refuses none.
  return Value(name, valueName, help, [&target](const std::string& value) {
    target = value;
    return std::string();
  });
}

Parser& Parser::Number(const std::string& name, const std::string& valueName,
                       const std::string& help, long low, long high, long& target) {
  return Value(name, valueName, help, [&target, low, high](const std::string& value) {
    const std::optional<long> number = ParseNumber(value, low, high);
    // A refused number leaves the target as it was.
    if (!number) {
      return "\"" + value + "\" is not a number from " + std::to_string(low) + " to " +
             std::to_string(high);
    }
    target = *number;
    return std::string();
  });
}

Parser& Parser::Operands(std::size_t min, std::size_t max, std::vector<std::string>& target) {
  operands_ = &target;
  minOperands_ = min;
  maxOperands_ = max;
  return *this;
}

// Repeated calls add up, in call order.
Parser& Parser::Epilogue(const std::string& text) {
  epilogue_ += text;
  return *this;
}

Parser& Parser::OnBadUsage(std::function<void(const std::string& what)> report) {
  report_ = std::move(report);
  return *this;
}

int Parser::Fault(const std::string& what, std::ostream& err) const {
  if (report_) {
    report_(what);
    return kBadUsage;
  }
  return BadUsage(program_, what, err);
}

// Builds each option's left column twice: once to find the widest, once to print it padded to that
// width.
std::string Parser::Usage() const {
  // The program's own options first, then --help and --version (the first two).
  std::vector<const Option*> order;
  for (std::size_t i = 2; i < options_.size(); ++i) order.push_back(&options_[i]);
  order.push_back(&options_[0]);
  order.push_back(&options_[1]);
  const auto left = [](const Option& o) {
    std::string text = "  ";
    text += o.letter != 0 ? std::string("-") + o.letter + ", " : std::string();
    text += "--" + o.name;
    if (o.takesValue) text += " " + o.valueName;
    return text;
  };
  // The help texts start two blanks after the widest left part: with "  -V, --version" (15
  // characters) as the widest, at column 17.
  std::size_t column = 0;
  for (const Option* o : order) column = std::max(column, left(*o).size());
  column += 2;

  std::ostringstream out;
  out << "usage: " << program_ << " " << synopsis_ << "\n";
  for (const Option* o : order) {
    std::string head = left(*o);
    head.resize(column, ' ');
    std::istringstream lines(o->help);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
      // Only the first help line carries the option; the others get blanks of the same width.
      out << (first ? head : std::string(column, ' ')) << line << "\n";
      first = false;
    }
    // An empty help text gives no line at all, so the option is printed here on its own.
    if (first) out << head << "\n";
  }
  out << epilogue_ << kExitCodes;
  return out.str();
}

// Names the long options that `name` is a prefix of when there is more than one.
std::string Parser::Ambiguity(const std::string& name) const {
  std::string matches;
  std::size_t count = 0;
  for (const Option& o : options_) {
    if (o.name.compare(0, name.size(), name) == 0) {
      matches += (count++ == 0 ? "" : ", ") + ("--" + o.name);
    }
  }
  // The empty text for a single match makes Misuse speak of an unknown option.
  return count > 1 ? matches : std::string();
}

const Parser::Option* Parser::Find(int code) const {
  if (code >= kFirstLongCode) {
    // Undoes the sum made in Parse: code 258 is options_[2], the first option added after --help
    // and --version.
    const auto index = static_cast<std::size_t>(code - kFirstLongCode);
    return index < options_.size() ? &options_[index] : nullptr;
  }
  for (const Option& o : options_) {
    // Options without a short form have letter 0, and optopt is 0 for an unknown long option.
    // Without the test for 0, Misuse would blame the first such option.
    if (code != 0 && o.letter == code) return &o;
  }
  return nullptr;
}

std::string Parser::Misuse(int argc, char** argv) const {
  // Which option it was comes from optopt when getopt knew it; an unknown long option is the
  // argument just read.
  if (const Option* known = Find(optopt)) {
    // A known option is refused for one of two reasons, and takesValue tells which: a value was
    // missing, or one was given with '=' to an option that takes none.
    return "option --" + known->name + (known->takesValue ? " needs a value" : " takes no value");
  }
  if (optopt != 0) return std::string("unknown option -") + static_cast<char>(optopt);
  // getopt has already moved past the refused argument, so it stands just before optind. The
  // bounds keep the index within argv.
  std::string arg = optind > 0 && optind <= argc ? argv[optind - 1] : "";
  // Cuts the value off, so "--bogus=1" is reported as "--bogus"; without a '=' the whole argument
  // stays.
  arg = arg.substr(0, arg.find('='));
  const std::string candidates = arg.rfind("--", 0) == 0 ? Ambiguity(arg.substr(2)) : "";
  std::string what = candidates.empty() ? "unknown option " : "ambiguous option ";
  what += arg;
  if (!candidates.empty()) what += " (" + candidates + ")";
  return what;
}

// Compares addresses, so `o` must be the element of options_ itself, as Find returns it, and not a
// copy.
std::optional<int> Parser::Take(const Option& o, std::ostream& out, std::ostream& err) const {
  if (&o == &options_[0]) {
    out << Usage();
    return 0;
  }
  if (&o == &options_[1]) {
    out << program_ << " " << version_ << std::endl;
    return 0;
  }
  if (o.takesValue) {
    const std::string problem = o.apply(optarg != nullptr ? optarg : "");
    // Gives the full name even when a prefix was typed: "--cal 101" is reported under --calls if
    // 101 is out of range.
    if (!problem.empty()) return Fault("--" + o.name + ": " + problem, err);
  } else if (o.flag != nullptr) {
    *o.flag = true;
  }
  return std::nullopt;
}

std::optional<int> Parser::TakeOperands(std::vector<std::string> operands,
                                        std::ostream& err) const {
  if (operands_ == nullptr && !operands.empty()) {
    return Fault("unexpected argument \"" + operands.front() + "\"", err);
  }
  if (operands_ != nullptr) {
    if (operands.size() > maxOperands_) {
      // The first operand too many sits at index maxOperands_: with a maximum of 2, "a b c" names
      // "c".
      return Fault("unexpected argument \"" + operands[maxOperands_] + "\"", err);
    }
    if (operands.size() < minOperands_) {
      return Fault("wants at least " + std::to_string(minOperands_) + " argument" +
                       (minOperands_ == 1 ? "" : "s"),
                   err);
    }
    *operands_ = std::move(operands);
  }
  return std::nullopt;
}

std::optional<int> Parser::Parse(int argc, char** argv, std::ostream& out,
                                 std::ostream& err) const {
  std::vector<option> longs;
  std::string shorts = ":";  // a missing value comes back as ':', apart from an unknown option
  for (std::size_t i = 0; i < options_.size(); ++i) {
    const Option& o = options_[i];
    // The names are borrowed from options_, which must not change while getopt_long runs. The null
    // flag pointer makes getopt_long return the code rather than store it.
    longs.push_back(option{o.name.c_str(), o.takesValue ? required_argument : no_argument, nullptr,
                           kFirstLongCode + static_cast<int>(i)});
    if (o.letter != 0) {
      shorts += o.letter;
      if (o.takesValue) shorts += ':';
    }
  }
  // getopt_long finds the end of the table by this zeroed entry.
  longs.push_back(option{nullptr, 0, nullptr, 0});

  // 0 starts getopt over, forgetting a command line read before (glibc and MinGW-w64 alike).
  optind = 0;
  // Keeps getopt from printing its own message beside the one from Fault.
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
    if (code == -1) break;
    if (code == ':' || code == '?') return Fault(Misuse(argc, argv), err);
    const Option* o = Find(code);
    if (o == nullptr) return Fault("unknown option", err);
    // Stops at the first option that ends the program. Options read before it have already set
    // their targets; the operands have not been handed over.
    if (const std::optional<int> exit = Take(*o, out, err)) return exit;
  }
  // optind is now the first operand: "prog one --json -- --calls" has become "prog --json -- one
  // --calls" with optind 3. The lower bound skips the program's name, the upper one keeps the
  // range valid when argc is 0.
  return TakeOperands(
      std::vector<std::string>(argv + std::min(std::max(optind, 1), argc), argv + argc), err);
}

std::optional<int> Parser::Parse(int argc, char** argv) const {
  return Parse(argc, argv, std::cout, std::cerr);
}

}  // namespace cli
