/*
 * Checks how a service name maps to its endpoint variable, which endpoint wins when several are
 * set, and how settings are read from the environment. The first tests work on plain values, with
 * a Settings filled in by hand. The later ones change the real process environment through a
 * scoped guard, so they must set the variables before calling FromEnvironment, and the guard
 * undoes the changes when it leaves scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorq/socketbackend.hpp"

namespace kov::proglibs::vorq {
namespace {

// Sets environment variables for one test and puts back what was there before.
class ScopedEnvironment {
 public:
  // Undoes the changes newest first, so a name set twice ends at its original value: with X=a,
  // then Set b and Set c, the saved values are a and b, put back as b and then a.
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Put(it->first, it->second);
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    const char* before = std::getenv(name.c_str());
    // Copied into a string before Put runs, because changing the environment may invalidate the
    // pointer getenv returned.
    saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
    Put(name, value);
  }

 private:
  static void Put(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable on Windows.
    _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
#endif
  }
  // One entry per Set call, in call order; nullopt means the variable did not exist and is to be
  // removed again.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SettingsTest, EachServiceHasOneVariableOfItsOwn) {
  const std::map<std::string, std::string> cases = {
      {"DATETIME", "VORQ_ENDPOINT_DATETIME"},
      {"datetime", "VORQ_ENDPOINT_DATETIME"},
      {"clock.v2", "VORQ_ENDPOINT_CLOCK_V2"},
      {"a-b_c9", "VORQ_ENDPOINT_A_B_C9"},
  };
  for (const auto& [service, variable] : cases) {
    EXPECT_EQ(EndpointVariable(service), variable) << service;
  }
}

TEST(SettingsTest, AServicesOwnEndpointComesBeforeTheProcessWideOne) {
  Settings settings;
  settings.endpoint = "unix:/all";
  settings.serviceEndpoints = {
      {"DATETIME", "unix:/dt"},
      {"CLOCK_V2", "tcp:127.0.0.1:5000"},  // as FromEnvironment keys VORQ_ENDPOINT_CLOCK_V2
      {"EMPTY", ""},
      {"exact.name", "unix:/exact"},
      {"EXACT_NAME", "unix:/by-variable"},
  };
  // An empty entry counts as none, so EMPTY falls back to the process-wide endpoint just as the
  // unlisted OTHER does.
  const std::map<std::string, std::string> cases = {
      {"DATETIME", "unix:/dt"},
      {"clock.v2", "tcp:127.0.0.1:5000"},
      {"EMPTY", "unix:/all"},
      {"OTHER", "unix:/all"},
      // An entry under the very name comes before one under the variable's suffix.
      {"exact.name", "unix:/exact"},
      // Names that differ only in case share a variable, and so an entry keyed by it.
      {"datetime", "unix:/dt"},
  };
  for (const auto& [service, expected] : cases) {
    EXPECT_EQ(settings.EndpointOf(service), expected) << service;
  }
  settings.endpoint.clear();
  EXPECT_EQ(settings.EndpointOf("OTHER"), "") << "the default location";
}

TEST(SettingsTest, FromEnvironmentReadsTheServicesVariables) {
  ScopedEnvironment env;
  env.Set("VORQ_ENDPOINT", "unix:/all");
  env.Set("VORQ_ENDPOINT_DATETIME", "unix:/dt");
  env.Set("VORQ_ENDPOINT_CLOCK_V2", "tcp:127.0.0.1:5000");
  env.Set("VORQ_ENDPOINT_", "unix:/no-service");
  // Removes the variable should the surrounding environment have it, so that the fallback below is
  // really tested.
  env.Set("VORQ_ENDPOINT_UNSET", std::nullopt);
  const Settings settings = Settings::FromEnvironment();
  EXPECT_EQ(settings.endpoint, "unix:/all");
  EXPECT_EQ(settings.EndpointOf("DATETIME"), "unix:/dt");
  EXPECT_EQ(settings.EndpointOf("clock.v2"), "tcp:127.0.0.1:5000");
  EXPECT_EQ(settings.EndpointOf("UNSET"), "unix:/all");
  // A variable that ends right after the prefix names no service and must not create an entry
  // under the empty name.
  EXPECT_EQ(settings.serviceEndpoints.count(""), 0u);
}

TEST(SettingsTest, ServingBeyondLoopbackIsSaidToBeMeantByOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"0", false}, {"1", true}, {"yes", false}};
  for (const auto& [value, meant] : cases) {
    SCOPED_TRACE(value.value_or("unset"));
    // Declared inside the loop, so each case's value is undone before the next one is set.
    ScopedEnvironment env;
    env.Set("VORQ_SERVE_BEYOND_LOOPBACK", value);
    EXPECT_EQ(Settings::FromEnvironment().serveBeyondLoopback, meant);
  }
}

}  // namespace
}  // namespace kov::proglibs::vorq
