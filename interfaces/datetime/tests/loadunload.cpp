// Loads the module's shared library at run time, as a host program does, and watches what it
// makes and destroys on its own: exactly its connector, from load to unload.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "recordingbackend.hpp"
#include "vorq/backend.hpp"

namespace {

using kov::proglibs::vorq::testing::RecordingBackend;
using kov::proglibs::vorq::testing::ScopedBackend;
using ::testing::ElementsAre;

TEST(LoadUnload, TheConnectorLivesFromLoadToUnloadAndNothingElseHappens) {
  const auto backend = std::make_shared<RecordingBackend>();
  const ScopedBackend installed(backend);

  void* library = dlopen(DATETIME_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // Made at load, before any entry point could run.
  EXPECT_THAT(backend->Log(), ElementsAre("Attach"));
  EXPECT_NE(dlsym(library, "_ZN3kov5iface8datetime6IDummy7ConnectEv"), nullptr)
      << "IDummy::Connect is exported";

  ASSERT_EQ(dlclose(library), 0) << dlerror();
  // Still mapped would mean the library cannot be unloaded (and its objects never destroyed).
  EXPECT_EQ(dlopen(DATETIME_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD), nullptr);
  const auto events = backend->Events();
  EXPECT_THAT(backend->Log(), ElementsAre("Attach", "Detach"));
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].connector, events[1].connector);
}

}  // namespace
