// Text rendering: DateTime::toString, operator<< and the ToString instances.
#include "datetime/tostring.hpp"

#include <ostream>
#include <sstream>

#include "datetime/datetime.hpp"

namespace kov::iface::datetime {

std::string DateTime::toString() const {
  // A stream of our own: the caller's stream settings (base, width, fill) must not reach the
  // numbers.
  std::ostringstream stream;
  stream << "DateTime"
         << "; year=" << getYear() << "; month=" << getMonth() << "; day=" << getDay()
         << "; hour=" << getHour() << "; minute=" << getMinute() << "; second=" << getSecond();
  return stream.str();
}

std::ostream& operator<<(std::ostream& stream, const DateTime& value) {
  // One string insertion, so width and fill pad the whole text once.
  return stream << value.toString();
}

template <typename T>
std::string ToString(const T& value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}

// The shared-pointer instances write only the stored pointer, so IDummy and InterfaceBrokers
// need no more than their declarations here.
template DATETIME_API std::string ToString<unsigned char>(const unsigned char&);
template DATETIME_API std::string ToString<int>(const int&);
template DATETIME_API std::string ToString<double>(const double&);
template DATETIME_API std::string ToString<std::string>(const std::string&);
template DATETIME_API std::string ToString<std::shared_ptr<IDummy>>(const std::shared_ptr<IDummy>&);
template DATETIME_API std::string ToString<std::shared_ptr<InterfaceBrokers>>(
    const std::shared_ptr<InterfaceBrokers>&);
template DATETIME_API std::string ToString<DateTime>(const DateTime&);
template DATETIME_API std::string ToString<long long>(const long long&);
template DATETIME_API std::string ToString<bool>(const bool&);

}  // namespace kov::iface::datetime
