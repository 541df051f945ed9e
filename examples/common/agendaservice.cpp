/*
 * Keeps dated entries in memory and hands them out as shared pointers, so an entry lives until
 * both the agenda and its last holder let go. The service's mutex guards only the list, while each
 * entry's own mutex guards its date, so changing one entry does not block the list. An atomic
 * counter follows entries from constructor to destructor. The text form of a date is written and
 * read here too.
 */
#include "agendaservice.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace examples {

namespace dt = ::kov::iface::datetime;
namespace agenda = ::kov::iface::agenda;

namespace {

std::atomic<long> gAlive{0};

}  // namespace

AgendaEntry::AgendaEntry(std::string title, const dt::DateTime& when, std::uint8_t priority)
    : title_(std::move(title)), priority_(priority), when_(when) {
  gAlive.fetch_add(1);
}

AgendaEntry::~AgendaEntry() {
  gAlive.fetch_sub(1);
}

// Takes no lock, because the title is const after construction.
std::string AgendaEntry::title() {
  return title_;
}

dt::DateTime AgendaEntry::when() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return when_;
}

void AgendaEntry::moveTo(const dt::DateTime& when) {
  const std::lock_guard<std::mutex> lock(mutex_);
  when_ = when;
}

std::uint8_t AgendaEntry::priority() {
  return priority_;
}

// The lock spans the read and the write, so two postponements at once both count. Day 30 postponed
// by 2 becomes 32.
int AgendaEntry::postpone(int days) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Fields are never normalised: the day may run past the month's end, as a DateTime's may.
  when_.setDay(when_.getDay() + days);
  return when_.getDay();
}

long AgendaEntry::Alive() {
  return gAlive.load();
}

std::shared_ptr<agenda::IEntry> AgendaService::add(const std::string& title,
                                                   const dt::DateTime& when,
                                                   std::uint8_t priority) {
  auto entry = std::make_shared<AgendaEntry>(title, when, priority);
  const std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(entry);
  return entry;
}

int AgendaService::count() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(entries_.size());
}

dt::DateTime AgendaService::whenOf(std::shared_ptr<agenda::IEntry> entry) {
  // A reference handed back arrives as the server's own object: this is a local call.
  return entry->when();
}

void AgendaService::remove(std::shared_ptr<agenda::IEntry> entry) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Matches by pointer, not by content: an equal title or date does not count, and an unknown
  // entry changes nothing.
  entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
}

std::string AgendaService::describe(const dt::DateTime& when) {
  return DescribeDate(when);
}

dt::DateTime AgendaService::parse(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char rest = 0;
  // The final %c catches trailing text: a complete date gives 6 conversions, one followed by "x"
  // gives 7 and is refused. Ranges are not checked, so month 13 passes.
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &year, &month, &day, &hour, &minute, &second,
                  &rest) != 6) {
    return dt::DateTime(0, 0, 0, 0, 0, 0);
  }
  return dt::DateTime(year, month, day, hour, minute, second);
}

std::string DescribeDate(const dt::DateTime& when) {
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", when.getYear(), when.getMonth(),
                when.getDay(), when.getHour(), when.getMinute(), when.getSecond());
  return text;
}

}  // namespace examples
