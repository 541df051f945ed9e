// A program built against nothing but the module's public headers and linked to the datetime
// shared library alone: proof that a user needs no vorq or vex header to use DateTime, and that
// what it needs is exported.
#include <iostream>

#include "datetime/datetime.hpp"
#include "datetime/tostring.hpp"

int main() {
  const kov::iface::datetime::DateTime value(2024, 3, 7, 9, 5, 0);
  std::cout << value << '\n';
  // Also reach the exported template instance; any mismatch shows up as extra output.
  if (kov::iface::datetime::ToString(value) != value.toString()) {
    std::cout << "ToString differs from toString\n";
    return 1;
  }
  return 0;
}
