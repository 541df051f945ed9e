#pragma once

// Text forms of the values that the module's messages carry.

#include <memory>
#include <string>

#include "datetime/export.hpp"

namespace kov::iface::datetime {

class DateTime;
struct IDummy;
struct InterfaceBrokers;

// The value as the standard stream inserter for its type writes it into a fresh output string
// stream with default settings (decimal, width 0, precision 6, no boolean words) and the global
// locale of the moment:
//   unsigned char  one character with that code (0 gives a string of length 1 holding NUL)
//   int, long long decimal with "-" for negative values
//   double         general format, 6 significant digits ("0.5", "100", "1.23457e+06")
//   std::string    the string itself, embedded NULs included
//   shared_ptr     the stored raw pointer as the pointer inserter writes it
//   DateTime       DateTime::toString()
//   bool           "1" or "0"
// Defined in the library and exported for exactly these nine types; any other type fails to link.
template <typename T>
std::string ToString(const T& value);

extern template DATETIME_API std::string ToString<unsigned char>(const unsigned char&);
extern template DATETIME_API std::string ToString<int>(const int&);
extern template DATETIME_API std::string ToString<double>(const double&);
extern template DATETIME_API std::string ToString<std::string>(const std::string&);
extern template DATETIME_API std::string ToString<std::shared_ptr<IDummy>>(
    const std::shared_ptr<IDummy>&);
extern template DATETIME_API std::string ToString<std::shared_ptr<InterfaceBrokers>>(
    const std::shared_ptr<InterfaceBrokers>&);
extern template DATETIME_API std::string ToString<DateTime>(const DateTime&);
extern template DATETIME_API std::string ToString<long long>(const long long&);
extern template DATETIME_API std::string ToString<bool>(const bool&);

}  // namespace kov::iface::datetime
