#pragma once

// The module's value type: a date and a time of day as six plain signed integers.
//
// This header is the whole of what a program needs to use DateTime: it includes nothing of the
// vorq runtime or of vex.

#include <iosfwd>
#include <memory>
#include <string>

#include "datetime/export.hpp"

namespace kov::iface::datetime {

// Hidden inside the library; never exported.
class DateTimeImpl;

// A calendar date and time of day (year, month, day, hour, minute, second), stored exactly as
// given: no time zone, no validation, no normalisation. Comparisons look at the six numbers as
// they stand, in that order.
//
// The data lives in a DateTimeImpl on the heap, but every copy gets an implementation of its
// own, so DateTime behaves as a plain value: two objects never share data.
//
// A moved-from DateTime is empty. It may be destroyed, assigned to, copied (the copy is empty
// too) and moved from; nothing else. Reading, changing, comparing or rendering an empty object is
// a caller error, caught by an assertion in debug builds.
//
// No locks: concurrent reads of one object are fine; a change needs the caller's exclusion.
class DATETIME_API DateTime {
 public:
  // All six fields 0. One allocation.
  DateTime();
  // Values are stored unchanged, whatever their range. One allocation.
  DateTime(int year, int month, int day, int hour, int minute, int second);
  // Clones the source's implementation through the source's cloneImpl (one allocation); a copy
  // of an empty object is empty and allocates nothing.
  DateTime(const DateTime& other);
  // Takes the source's implementation and leaves the source empty. Allocates nothing.
  DateTime(DateTime&& other) noexcept;
  ~DateTime();

  // The copy is made before the old value is released: if it cannot be made (std::bad_alloc),
  // this object keeps its former value.
  DateTime& operator=(const DateTime& other);
  // Leaves the source empty. Moving an object into itself leaves it unchanged.
  DateTime& operator=(DateTime&& other) noexcept;

  int getYear() const;
  int getMonth() const;
  int getDay() const;
  int getHour() const;
  int getMinute() const;
  int getSecond() const;

  void setYear(int year);
  void setMonth(int month);
  void setDay(int day);
  void setHour(int hour);
  void setMinute(int minute);
  void setSecond(int second);

  // All six fields equal.
  bool equals(const DateTime& other) const;
  // The first field (year, month, ..., second) that differs decides, in signed comparison;
  // nothing carries from one field into the next. Strict: equal values give false.
  bool lessThan(const DateTime& other) const;

  // "DateTime; year=Y; month=M; day=D; hour=H; minute=M; second=S", rendered in a fresh
  // stream with default settings, so no caller's stream settings reach the numbers.
  std::string toString() const;

 private:
  using CloneFunction = std::shared_ptr<DateTimeImpl> (*)(const DateTimeImpl&);

  // Copies go through the pointer that the source carries rather than a direct call, so that
  // the copy is always made by the library that made the source.
  CloneFunction cloneImpl;
  // Empty only after this object has been moved from.
  std::shared_ptr<DateTimeImpl> impl;
};

DATETIME_API bool operator==(const DateTime& a, const DateTime& b);
DATETIME_API bool operator!=(const DateTime& a, const DateTime& b);
DATETIME_API bool operator<(const DateTime& a, const DateTime& b);
DATETIME_API bool operator>(const DateTime& a, const DateTime& b);
DATETIME_API bool operator<=(const DateTime& a, const DateTime& b);
DATETIME_API bool operator>=(const DateTime& a, const DateTime& b);

// Writes toString() as one string insertion: the stream's width, fill and adjustment apply to
// the whole text (and the width is reset); its number settings do not apply.
DATETIME_API std::ostream& operator<<(std::ostream& stream, const DateTime& value);

}  // namespace kov::iface::datetime
