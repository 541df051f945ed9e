#pragma once

#include <cstdint>

// Counts every allocation made through the global operator new in this process, the shared
// libraries included (the program's own operator new takes their calls too). Linking
// allocationcounter.cpp into a program is what switches the counting on.
namespace bench {

// Allocations (calls of any form of operator new) since the program started.
std::uint64_t AllocationCount();

}  // namespace bench
