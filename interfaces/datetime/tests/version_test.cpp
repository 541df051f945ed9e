// The version headers of the three libraries: generated from the one project version, so that
// the macros a program is compiled with, the function of the library it runs with and the
// build's own version (the programs' --version) agree.

#include <gtest/gtest.h>

#include <string>

#include "datetime/version.hpp"
#include "projectversion.hpp"
#include "vex/version.hpp"
#include "vorq/version.hpp"

namespace {

struct LibraryVersionCase {
  const char* library;
  int major;
  int minor;
  int patch;
  int number;
  const char* text;
  const char* (*loaded)();
};

// The macros as #if sees them: a program may choose code by version before it compiles a call.
#if VEX_VERSION < 10000 || VORQ_VERSION < 10000 || DATETIME_VERSION < 10000
#error "a version macro is not a number #if can compare"
#endif

TEST(LibraryVersion, MacrosAndFunctionGiveTheBuildVersion) {
  const LibraryVersionCase cases[] = {
      {"vex", VEX_VERSION_MAJOR, VEX_VERSION_MINOR, VEX_VERSION_PATCH, VEX_VERSION,
       VEX_VERSION_STRING, &vex::LibraryVersion},
      {"vorq", VORQ_VERSION_MAJOR, VORQ_VERSION_MINOR, VORQ_VERSION_PATCH, VORQ_VERSION,
       VORQ_VERSION_STRING, &kov::proglibs::vorq::LibraryVersion},
      {"datetime", DATETIME_VERSION_MAJOR, DATETIME_VERSION_MINOR, DATETIME_VERSION_PATCH,
       DATETIME_VERSION, DATETIME_VERSION_STRING, &kov::iface::datetime::LibraryVersion},
  };
  for (const LibraryVersionCase& c : cases) {
    SCOPED_TRACE(c.library);
    EXPECT_EQ(c.major, project::kVersionMajor);
    EXPECT_EQ(c.minor, project::kVersionMinor);
    EXPECT_EQ(c.patch, project::kVersionPatch);
    EXPECT_EQ(c.number, c.major * 10000 + c.minor * 100 + c.patch);
    EXPECT_EQ(std::string(c.text), std::to_string(c.major) + "." + std::to_string(c.minor) + "." +
                                       std::to_string(c.patch));
    EXPECT_STREQ(c.loaded(), c.text);
  }
  // The build's version, which has nothing to do with the module's wire version "1.0.0".
  EXPECT_STREQ(DATETIME_VERSION_STRING, project::kVersion);
}

}  // namespace
