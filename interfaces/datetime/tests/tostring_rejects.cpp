// Compiled, not run: ToString of a type it has no text form for must not compile, with a message
// that says which types it takes. Each REJECT_ case is one such call; without one the file holds
// the calls that must compile.

#include <memory>
#include <string>

#include "datetime/tostring.hpp"

namespace dt = kov::iface::datetime;

std::string Accepted() {
  std::string all;
  all += dt::ToString(static_cast<unsigned char>('A'));
  all += dt::ToString(1);
  all += dt::ToString(0.5);
  all += dt::ToString(std::string("text"));
  all += dt::ToString(std::shared_ptr<dt::IDummy>());
  all += dt::ToString(std::shared_ptr<dt::InterfaceBrokers>());
  all += dt::ToString(1LL);
  all += dt::ToString(true);
  return all;
}

#if defined(REJECT_LONG)
std::string Rejected() {
  return dt::ToString(1L);
}
#elif defined(REJECT_UNSIGNED)
std::string Rejected() {
  return dt::ToString(1U);
}
#elif defined(REJECT_LITERAL)
std::string Rejected() {
  return dt::ToString("text");
}
#elif defined(REJECT_EXPLICIT)
std::string Rejected() {
  return dt::ToString<float>(1.0F);
}
#endif
