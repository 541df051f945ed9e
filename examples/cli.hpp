#pragma once

// Command-line helpers shared by the example programs.

#include <cstdlib>

namespace examples {

// Reads a whole decimal number within [low, high]; false (and `out` untouched) otherwise.
inline bool ParseNumber(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

}  // namespace examples
