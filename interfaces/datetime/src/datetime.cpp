// The DateTime value: construction, copy, move, fields and comparisons.
#include "datetime/datetime.hpp"

#include <cassert>
#include <utility>

#include "datetimeimpl.hpp"

namespace kov::iface::datetime {
namespace {

// The library's one clone function: every fresh DateTime carries a pointer to it.
std::shared_ptr<DateTimeImpl> CloneDateTimeImpl(const DateTimeImpl& source) {
  return std::make_shared<DateTimeImpl>(source);
}

// The fields of a holding object. A moved-from object is empty, and reading it is a caller's error;
// debug builds stop at this assertion instead of following a null pointer.
const DateTimeImpl& Held(const std::shared_ptr<DateTimeImpl>& impl) {
  assert(impl != nullptr && "DateTime used after being moved from");
  return *impl;
}

DateTimeImpl& HeldForWrite(const std::shared_ptr<DateTimeImpl>& impl) {
  assert(impl != nullptr && "DateTime used after being moved from");
  return *impl;
}

std::shared_ptr<DateTimeImpl> CopyOf(std::shared_ptr<DateTimeImpl> (*clone)(const DateTimeImpl&),
                                     const std::shared_ptr<DateTimeImpl>& impl) {
  return impl != nullptr ? clone(*impl) : nullptr;
}

}  // namespace

DateTime::DateTime() : cloneImpl(&CloneDateTimeImpl), impl(std::make_shared<DateTimeImpl>()) {}

// The six fields in the order of the public interface, which fixes this signature.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
DateTime::DateTime(int year, int month, int day, int hour, int minute, int second) : DateTime() {
  impl->year = year;
  impl->month = month;
  impl->day = day;
  impl->hour = hour;
  impl->minute = minute;
  impl->second = second;
}

DateTime::DateTime(const DateTime& other)
    : cloneImpl(other.cloneImpl), impl(CopyOf(other.cloneImpl, other.impl)) {}

DateTime::DateTime(DateTime&& other) noexcept
    : cloneImpl(other.cloneImpl), impl(std::move(other.impl)) {}

DateTime::~DateTime() = default;

DateTime& DateTime::operator=(const DateTime& other) {
  if (this == &other) return *this;
  // Copy first: if the allocation throws, nothing here has changed yet.
  std::shared_ptr<DateTimeImpl> copy = CopyOf(other.cloneImpl, other.impl);
  cloneImpl = other.cloneImpl;
  impl.swap(copy);
  return *this;  // `copy` now holds the former implementation and releases it here
}

DateTime& DateTime::operator=(DateTime&& other) noexcept {
  // Taking the source's implementation out before touching ours makes a self-move safe without a
  // test for it: `taken` holds our own implementation, and the swap puts it straight back.
  std::shared_ptr<DateTimeImpl> taken = std::move(other.impl);
  cloneImpl = other.cloneImpl;
  impl.swap(taken);
  return *this;  // `taken` holds the former implementation (none on a self-move)
}

int DateTime::getYear() const {
  return Held(impl).year;
}
int DateTime::getMonth() const {
  return Held(impl).month;
}
int DateTime::getDay() const {
  return Held(impl).day;
}
int DateTime::getHour() const {
  return Held(impl).hour;
}
int DateTime::getMinute() const {
  return Held(impl).minute;
}
int DateTime::getSecond() const {
  return Held(impl).second;
}

void DateTime::setYear(int year) {
  HeldForWrite(impl).year = year;
}
void DateTime::setMonth(int month) {
  HeldForWrite(impl).month = month;
}
void DateTime::setDay(int day) {
  HeldForWrite(impl).day = day;
}
void DateTime::setHour(int hour) {
  HeldForWrite(impl).hour = hour;
}
void DateTime::setMinute(int minute) {
  HeldForWrite(impl).minute = minute;
}
void DateTime::setSecond(int second) {
  HeldForWrite(impl).second = second;
}

bool DateTime::equals(const DateTime& other) const {
  const DateTimeImpl& a = Held(impl);
  const DateTimeImpl& b = Held(other.impl);
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

bool DateTime::lessThan(const DateTime& other) const {
  const DateTimeImpl& a = Held(impl);
  const DateTimeImpl& b = Held(other.impl);
  if (a.year != b.year) return a.year < b.year;
  if (a.month != b.month) return a.month < b.month;
  if (a.day != b.day) return a.day < b.day;
  if (a.hour != b.hour) return a.hour < b.hour;
  if (a.minute != b.minute) return a.minute < b.minute;
  if (a.second != b.second) return a.second < b.second;
  return false;
}

bool operator==(const DateTime& a, const DateTime& b) {
  return a.equals(b);
}
bool operator!=(const DateTime& a, const DateTime& b) {
  return !(a == b);
}
bool operator<(const DateTime& a, const DateTime& b) {
  return a.lessThan(b);
}
bool operator>(const DateTime& a, const DateTime& b) {
  return b < a;
}
bool operator<=(const DateTime& a, const DateTime& b) {
  return !(b < a);
}
bool operator>=(const DateTime& a, const DateTime& b) {
  return !(a < b);
}

}  // namespace kov::iface::datetime
