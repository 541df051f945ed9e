// The one-line text form of a record (see FormatRecord in vex.hpp).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "vex/vex.hpp"

namespace vex {
namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian), after H. Hinnant's
// days_from_civil/civil_from_days. Done by hand because gmtime is not thread-safe and its safe
// variants differ between the platforms we build for.
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
}

std::string FormatTime(std::chrono::system_clock::time_point time) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  const std::int64_t total = duration_cast<microseconds>(time.time_since_epoch()).count();
  constexpr std::int64_t kPerDay = 86400LL * 1000000LL;
  // Floor division, so that times before 1970 still give a time of day in [0, 24h).
  std::int64_t days = total / kPerDay;
  std::int64_t of_day = total % kPerDay;
  if (of_day < 0) {
    of_day += kPerDay;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  CivilFromDays(days, year, month, day);
  const std::int64_t seconds = of_day / 1000000;
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ",
                static_cast<long long>(year), month, day, static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60),
                static_cast<long long>(of_day % 1000000));
  return text;
}

// Appends `value` escaped so that it can never end the line or fake a field boundary. A backslash
// is escaped too, so a text that itself holds "\n" stays distinguishable from an escaped newline.
void AppendEscaped(std::string& out, const std::string& value, bool escape_space) {
  static const char kHex[] = "0123456789abcdef";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f || (escape_space && c == ' ')) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
}

void AppendField(std::string& out, const std::string& value) {
  if (value.empty()) {
    out += '-';
  } else {
    AppendEscaped(out, value, true);
  }
}

const char* KindName(Record::Kind kind) {
  switch (kind) {
    case Record::Kind::Fatal:
      return " FATAL ";
    case Record::Kind::Warning:
      return " WARN ";
    case Record::Kind::Info:
      return " INFO ";
    case Record::Kind::Trace:
      break;
  }
  return " TRACE ";
}

}  // namespace

std::string FormatRecord(const Record& record) {
  std::string line = FormatTime(record.time);
  line += KindName(record.kind);
  AppendField(line, record.tag);
  line += ' ';
  AppendField(line, record.function);
  line += ' ';
  AppendField(line, record.file);
  line += ':';
  line += std::to_string(record.line);
  if (record.kind == Record::Kind::Fatal || record.kind == Record::Kind::Warning) {
    line += " code=";
    line += std::to_string(record.code);
  }
  if (!record.text.empty()) {
    line += ' ';
    AppendEscaped(line, record.text, false);
  }
  return line;
}

}  // namespace vex
