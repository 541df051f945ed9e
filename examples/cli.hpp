#pragma once

// Command-line helpers shared by the example programs.

#include <cstdlib>
#include <iostream>
#include <string>

namespace examples {

// Reads a whole decimal number within [low, high]; false (and `out` untouched) otherwise.
inline bool ParseNumber(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

// The endpoints this platform's link takes, for the usage texts: Windows has no Unix sockets.
#ifdef _WIN32
inline constexpr const char* kEndpointForms = "tcp:HOST:PORT";
#else
inline constexpr const char* kEndpointForms = "unix:PATH|tcp:HOST:PORT";
#endif

// The last line of every program's usage text.
inline constexpr const char* kExitCodes = "Exit codes: 0 done, 1 failed, 2 bad usage.\n";

// Says what was wrong with the command line in one line that points to --help; returns the exit
// code of bad usage.
inline int BadUsage(const char* program, const std::string& what) {
  std::cerr << program << ": " << what << " (see " << program << " --help)\n";
  return 2;
}

}  // namespace examples
