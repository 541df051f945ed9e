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

namespace {

// Every ToString: the value through its type's inserter, into a fresh stream.
template <typename T>
std::string Render(const T& value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}

}  // namespace

// The shared-pointer instances write only the stored pointer, so IDummy and InterfaceBrokers
// need no more than their declarations here.
template <>
std::string ToString<unsigned char>(const unsigned char& value) {
  return Render(value);
}
template <>
std::string ToString<int>(const int& value) {
  return Render(value);
}
template <>
std::string ToString<double>(const double& value) {
  return Render(value);
}
template <>
std::string ToString<std::string>(const std::string& value) {
  return Render(value);
}
template <>
std::string ToString<std::shared_ptr<IDummy>>(const std::shared_ptr<IDummy>& value) {
  return Render(value);
}
template <>
std::string ToString<std::shared_ptr<InterfaceBrokers>>(
    const std::shared_ptr<InterfaceBrokers>& value) {
  return Render(value);
}
template <>
std::string ToString<DateTime>(const DateTime& value) {
  return Render(value);
}
template <>
std::string ToString<long long>(const long long& value) {
  return Render(value);
}
template <>
std::string ToString<bool>(const bool& value) {
  return Render(value);
}

}  // namespace kov::iface::datetime
