// Loads the module's shared library at run time, as a host program does, and watches what it
// makes and destroys on its own: exactly its connector, from load to unload.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "recordingbackend.hpp"
#include "vorq/backend.hpp"

namespace {

using kov::proglibs::vorq::testing::RecordingBackend;
using kov::proglibs::vorq::testing::ScopedBackend;
using ::testing::ElementsAre;

// The host's loader. On Windows a DLL named without a directory is found beside this program.
#ifdef _WIN32
using Library = HMODULE;
Library Load() {
  return ::LoadLibraryA(DATETIME_LIBRARY_FILE);
}
bool Exports(Library library, const char* name) {
  return ::GetProcAddress(library, name) != nullptr;
}
bool Unload(Library library) {
  return ::FreeLibrary(library) != 0;
}
bool StillLoaded() {
  return ::GetModuleHandleA(DATETIME_LIBRARY_FILE) != nullptr;
}
std::string LoaderError() {
  return "error " + std::to_string(::GetLastError());
}
#else
using Library = void*;
Library Load() {
  return dlopen(DATETIME_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
}
bool Exports(Library library, const char* name) {
  return dlsym(library, name) != nullptr;
}
bool Unload(Library library) {
  return dlclose(library) == 0;
}
bool StillLoaded() {
  return dlopen(DATETIME_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD) != nullptr;
}
std::string LoaderError() {
  const char* error = dlerror();
  return error == nullptr ? "" : error;
}
#endif

TEST(LoadUnload, TheConnectorLivesFromLoadToUnloadAndNothingElseHappens) {
  const auto backend = std::make_shared<RecordingBackend>();
  const ScopedBackend installed(backend);

  const Library library = Load();
  ASSERT_NE(library, nullptr) << LoaderError();
  // Made at load, before any entry point could run.
  EXPECT_THAT(backend->Log(), ElementsAre("Attach"));
  EXPECT_TRUE(Exports(library, "_ZN3kov5iface8datetime6IDummy7ConnectEv"))
      << "IDummy::Connect is exported";

  ASSERT_TRUE(Unload(library)) << LoaderError();
  // Still mapped would mean the library cannot be unloaded (and its objects never destroyed).
  EXPECT_FALSE(StillLoaded());
  const auto events = backend->Events();
  EXPECT_THAT(backend->Log(), ElementsAre("Attach", "Detach"));
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].connector, events[1].connector);
}

}  // namespace
