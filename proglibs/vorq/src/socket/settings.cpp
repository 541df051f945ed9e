/*
 * Builds the settings from environment variables: it starts from a default Settings and overwrites
 * a field only when its variable is set and, for numbers and the link kind, acceptable. Rejected
 * values are logged and leave the default in place.
 */
#include "vorq/socketbackend.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "log.hpp"

namespace kov::proglibs::vorq {
namespace {

// A whole number from `low` to `high`, or empty (reported) for anything else.
bool ReadNumber(const char* name, unsigned long long low, unsigned long long high,
                unsigned long long& out) {
  const char* text = std::getenv(name);
  // Unset and empty count the same and are not reported.
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtoull would skip leading blanks and take a sign, turning "-1" into a huge value, so the
  // first character must be a digit.
  const bool digits = *text >= '0' && *text <= '9';
  const unsigned long long value = digits ? std::strtoull(text, &end, 10) : 0;
  // "12x" fails because `end` stops at the x. An overflowing number comes back as ULLONG_MAX,
  // above every `high` passed below, so errno need not be checked.
  if (!digits || end == nullptr || *end != '\0' || value < low || value > high) {
    VORQ_INFO(std::string("ignoring ") + name + "=\"" + text + "\": not a whole number from " +
              std::to_string(low) + " to " + std::to_string(high));
    return false;
  }
  out = value;
  return true;
}

}  // namespace

Settings Settings::FromEnvironment() {
  Settings settings;
  // Taken unchecked: unlike the numbers, a variable set to empty text still replaces the default.
  if (const char* endpoint = std::getenv("VORQ_ENDPOINT")) settings.endpoint = endpoint;
  if (const char* dir = std::getenv("VORQ_RUNTIME_DIR")) settings.runtimeDir = dir;
  unsigned long long value = 0;
  // A frame must hold at least a handshake; more than 2 GiB does not fit the length field's use.
  if (ReadNumber("VORQ_MAX_FRAME_BYTES", 1024, 0x7fffffffULL, value)) {
    settings.maxFrameBytes = static_cast<std::uint32_t>(value);
  }
  if (ReadNumber("VORQ_MAX_CONNECTIONS", 1, 1u << 20, value)) {
    settings.maxConnections = static_cast<std::size_t>(value);
  }
  if (ReadNumber("VORQ_MAX_PENDING", 1, 1u << 20, value)) {
    settings.maxPending = static_cast<std::size_t>(value);
  }
  // Up to one day, 86400000 ms; 0 is accepted too.
  if (ReadNumber("VORQ_CALL_TIMEOUT_MS", 0, 24ULL * 3600 * 1000, value)) {
    settings.callTimeout = std::chrono::milliseconds(static_cast<long long>(value));
  }
  if (ReadNumber("VORQ_TRACE_FRAMES", 0, 1, value)) settings.traceFrames = value == 1;
  if (const char* link = std::getenv("VORQ_LINK"); link != nullptr && *link != '\0') {
    // The match is exact, so "SHM" is reported and ignored.
    if (std::strcmp(link, "shm") == 0) {
      settings.link = LinkKind::SharedMemory;
    } else if (std::strcmp(link, "socket") == 0) {
      settings.link = LinkKind::Socket;
    } else {
      VORQ_INFO(std::string("ignoring VORQ_LINK=\"") + link + "\": not shm or socket");
    }
  }
  return settings;
}

}  // namespace kov::proglibs::vorq
