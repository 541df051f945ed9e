// The sealed memfd a shared-memory connection lives in, made by one side and mapped by the other
// (here both in this process, the fd passed by duplicating it).

#include "shm/region.hpp"
#include "outcomechecks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kov::proglibs::vorq::detail {
namespace {

// Checks that two mappings of one sealed memory file share their bytes and fix its size, and that
// Map turns down descriptors lacking those guarantees. The first test writes through the creator's
// mapping and reads through one made from a duplicated fd, then moves the creator's region. The
// second feeds Map a table of unsuitable descriptors and matches each refusal's text.
TEST(ShmRegionTest, BothSidesSeeTheSameBytesOfAFileThatCannotBeResized) {
  std::string error;
  std::optional<ShmRegion> made = ValueOf(ShmRegion::Create(8192), error);
  ASSERT_TRUE(made) << error;
  std::optional<ShmRegion> mapped = ValueOf(ShmRegion::Map(::dup(made->Fd()), 1u << 20), error);
  ASSERT_TRUE(mapped) << error;
  // The size comes from the file, not from the 1 MiB passed to Map, which is only a ceiling.
  EXPECT_EQ(mapped->Size(), 8192u);
  EXPECT_EQ(mapped->Data()[8191], 0);
  std::memcpy(made->Data() + 100, "shared", 6);
  EXPECT_EQ(std::memcmp(mapped->Data() + 100, "shared", 6), 0);
  // Neither side can shrink or grow the file under the other's mapping.
  EXPECT_NE(::ftruncate(made->Fd(), 4096), 0);
  EXPECT_NE(::ftruncate(mapped->Fd(), 16384), 0);

  ShmRegion moved = std::move(*made);
  EXPECT_EQ(std::memcmp(moved.Data() + 100, "shared", 6), 0);
  // Both objects are destroyed at the end of the test, so the moved-from one must no longer point
  // at the mapping.
  EXPECT_EQ(made->Data(), nullptr);
}

TEST(ShmRegionTest, RefusesWhatThePeerCouldStillResizeOrThatIsNoRegion) {
  struct Case {
    const char* name;
    std::function<int()> make;  // the fd a peer passes
    std::size_t maxSize;
    const char* reason;
  };
  const auto memfd = [](std::size_t size, int seals) {
    return [=] {
      const int fd = ::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      // A failed set-up step yields -1, whose refusal text differs from what the memfd cases
      // expect, so it cannot pass for the intended refusal.
      if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
      if (fd >= 0 && seals != 0 && ::fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
      return fd;
    };
  };
  // The size cases carry every seal, so that only their size can be the cause of refusal.
  const int all = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  const std::vector<Case> cases = {
      {"not sealed", memfd(4096, 0), 1u << 20, "not sealed"},
      {"sealed against shrinking only", memfd(4096, F_SEAL_SHRINK), 1u << 20, "not sealed"},
      {"seals still open to change", memfd(4096, F_SEAL_SHRINK | F_SEAL_GROW), 1u << 20,
       "not sealed"},
      {"empty", memfd(0, all), 1u << 20, "of 0 bytes"},
      {"bigger than accepted", memfd(8192, all), 4096, "of 8192 bytes (at most 4096"},
      {"a pipe",
       [] {
         int ends[2];
         if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
         ::close(ends[1]);
         // A valid descriptor, but pipes do not support seals.
         return ends[0];
       },
       1u << 20, "not a sealable memory file"},
      {"no fd at all", [] { return -1; }, 1u << 20, "not a sealable memory file"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ValueOf(ShmRegion::Map(c.make(), c.maxSize), error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
