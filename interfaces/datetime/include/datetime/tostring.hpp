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
// Defined in the library and exported for exactly these nine types; any other type fails to
// compile.
template <typename T>
std::string ToString(const T& value);

template <>
DATETIME_API std::string ToString<unsigned char>(const unsigned char& value);
template <>
DATETIME_API std::string ToString<int>(const int& value);
template <>
DATETIME_API std::string ToString<double>(const double& value);
template <>
DATETIME_API std::string ToString<std::string>(const std::string& value);
template <>
DATETIME_API std::string ToString<std::shared_ptr<IDummy>>(const std::shared_ptr<IDummy>& value);
template <>
DATETIME_API std::string ToString<std::shared_ptr<InterfaceBrokers>>(
    const std::shared_ptr<InterfaceBrokers>& value);
template <>
DATETIME_API std::string ToString<DateTime>(const DateTime& value);
template <>
DATETIME_API std::string ToString<long long>(const long long& value);
template <>
DATETIME_API std::string ToString<bool>(const bool& value);

namespace detail {
template <typename T>
inline constexpr bool kHasNoTextForm = false;
}  // namespace detail

// Every other type comes here, where the compiler says which types there are rather than the
// linker that a symbol is missing.
template <typename T>
std::string ToString(const T& /*value*/) {
  static_assert(detail::kHasNoTextForm<T>,
                "ToString takes unsigned char, int, double, std::string, "
                "std::shared_ptr<IDummy>, std::shared_ptr<InterfaceBrokers>, DateTime, long long "
                "or bool");
  return {};
}

}  // namespace kov::iface::datetime
