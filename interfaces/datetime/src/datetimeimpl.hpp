#pragma once

// The data of a DateTime. Private to the library and not exported: DateTime is the only way in.

namespace kov::iface::datetime {

static_assert(sizeof(int) == 4, "DateTime fields are signed 32-bit integers");

// Made only through std::make_shared, so that the object and its counts are one allocation.
class DateTimeImpl {
 public:
  DateTimeImpl() = default;
  DateTimeImpl(const DateTimeImpl&) = default;
  DateTimeImpl& operator=(const DateTimeImpl&) = default;
  virtual ~DateTimeImpl() {}

  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

}  // namespace kov::iface::datetime
