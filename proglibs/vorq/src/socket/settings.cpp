/*
 * Builds the backend's settings from VORQ_ environment variables and picks the endpoint configured
 * for a service. FromEnvironment starts from the default Settings and overwrites a field only when
 * its variable is set and accepted, so a bad number or link name is logged and the default stays.
 * Per-service endpoints go into a map keyed by variable suffix, which EndpointOf later searches
 * with the same spelling that EndpointVariable produces.
 */
#include "vorq/socketbackend.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#ifndef _WIN32
#include <unistd.h>  // environ
#endif

#include "log.hpp"

namespace kov::proglibs::vorq {
namespace {

// A whole number from `low` to `high`, or empty (reported) for anything else.
bool ReadNumber(const char* name, unsigned long long low, unsigned long long high,
                unsigned long long& out) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtoull would skip leading spaces and take a sign, turning "-1" into a huge value, so the
  // first character must be a digit.
  const bool digits = *text >= '0' && *text <= '9';
  const unsigned long long value = digits ? std::strtoull(text, &end, 10) : 0;
  // `*end` must be the terminator: "10s" parses as 10 but stops at the "s" and is rejected.
  if (!digits || end == nullptr || *end != '\0' || value < low || value > high) {
    VORQ_INFO(std::string("ignoring ") + name + "=\"" + text + "\": not a whole number from " +
              std::to_string(low) + " to " + std::to_string(high));
    return false;
  }
  out = value;
  return true;
}

constexpr char kEndpointPrefix[] = "VORQ_ENDPOINT_";

char** Environment() {
#ifdef _WIN32
  return _environ;
#else
  return environ;
#endif
}

// Every VORQ_ENDPOINT_<SUFFIX>=E with a suffix and an endpoint, keyed by the suffix.
void ReadServiceEndpoints(Settings& settings) {
  char** const variables = Environment();
  if (variables == nullptr) return;
  const std::size_t prefix = std::strlen(kEndpointPrefix);
  for (char** variable = variables; *variable != nullptr; ++variable) {
    const std::string entry = *variable;
    const auto equals = entry.find('=');
    // Windows keeps the names as they were set and compares them without case.
    std::string name = entry.substr(0, equals);
#ifdef _WIN32
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
#endif
    // The length test drops a bare prefix, which would give an empty key. Without "=", substr
    // above returned the whole entry, so npos has to be excluded here.
    if (equals == std::string::npos || name.size() <= prefix ||
        name.compare(0, prefix, kEndpointPrefix) != 0 || equals + 1 == entry.size()) {
      continue;
    }
    settings.serviceEndpoints[name.substr(prefix)] = entry.substr(equals + 1);
  }
}

}  // namespace

// Letters are raised to upper case and whatever is not an ASCII letter or digit becomes "_":
// "my-svc.2" gives VORQ_ENDPOINT_MY_SVC_2. Names such as "a-b" and "A.b" therefore share one
// variable.
std::string EndpointVariable(const std::string& service) {
  std::string name = kEndpointPrefix;
  for (const char c : service) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    name +=
        letter ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : (digit ? c : '_');
  }
  return name;
}

std::string Settings::EndpointOf(const std::string& service) const {
  // sizeof counts the terminating null, hence the 1 taken off.
  const std::string suffix = EndpointVariable(service).substr(sizeof kEndpointPrefix - 1);
  // An entry under the exact service name wins over one under the suffix. An empty entry counts as
  // absent, and the general endpoint comes last.
  for (const std::string* key : {&service, &suffix}) {
    const auto found = serviceEndpoints.find(*key);
    if (found != serviceEndpoints.end() && !found->second.empty()) return found->second;
  }
  return endpoint;
}

Settings Settings::FromEnvironment() {
  Settings settings;
  if (const char* endpoint = std::getenv("VORQ_ENDPOINT")) settings.endpoint = endpoint;
  ReadServiceEndpoints(settings);
  if (const char* dir = std::getenv("VORQ_RUNTIME_DIR")) settings.runtimeDir = dir;
  // Shared by the reads below; ReadNumber writes it only when it returns true.
  unsigned long long value = 0;
  // A frame must hold at least a handshake; more than 2 GiB does not fit the length field's use.
  if (ReadNumber("VORQ_MAX_FRAME_BYTES", 1024, 0x7fffffffULL, value)) {
    settings.maxFrameBytes = static_cast<std::uint32_t>(value);
  }
  // At least a whole handshake's worth, so that a hello arriving in pieces always fits.
  if (ReadNumber("VORQ_MAX_PARTIAL_FRAME_BYTES", 64ULL * 1024,
                 std::numeric_limits<std::size_t>::max(), value)) {
    settings.maxPartialFrameBytes = static_cast<std::size_t>(value);
  }
  if (ReadNumber("VORQ_MAX_CONNECTIONS", 1, 1u << 20, value)) {
    settings.maxConnections = static_cast<std::size_t>(value);
  }
  if (ReadNumber("VORQ_MAX_PENDING", 1, 1u << 20, value)) {
    settings.maxPending = static_cast<std::size_t>(value);
  }
  // Zero is allowed and means no limit of its own for the handshake, which then uses a multiple of
  // kHandshakeTimeout.
  if (ReadNumber("VORQ_CALL_TIMEOUT_MS", 0, 24ULL * 3600 * 1000, value)) {
    settings.callTimeout = std::chrono::milliseconds(static_cast<long long>(value));
  }
  if (ReadNumber("VORQ_TRACE_FRAMES", 0, 1, value)) settings.traceFrames = value == 1;
  if (ReadNumber("VORQ_SERVE_BEYOND_LOOPBACK", 0, 1, value)) {
    settings.serveBeyondLoopback = value == 1;
  }
  if (const char* link = std::getenv("VORQ_LINK"); link != nullptr && *link != '\0') {
    // The match is exact, so "SHM" is reported and leaves the link unchanged.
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
