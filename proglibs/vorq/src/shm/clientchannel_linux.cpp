// The client's end of the link on Linux: the server passed a sealed memfd for the rings and an
// eventfd for its doorbell with its ack over the Unix socket (SCM_RIGHTS).
#include <unistd.h>

#include <string>
#include <utility>

#include "shm/clientchannel.hpp"
#include "shm/link.hpp"
#include "shm/region.hpp"
#include "shm/ring.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// Whether `fd` is an eventfd: the client writes to what it is given as the doorbell, and only an
// eventfd of the server's is that.
bool IsEventFd(int fd) {
  char target[64] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 && std::string(target, static_cast<std::size_t>(n)) == "anon_inode:[eventfd]";
}

}  // namespace

Result<std::unique_ptr<FrameChannel>> AttachShmClientChannel(
    std::unique_ptr<Socket>& socket, Descriptors passed, const std::vector<std::uint8_t>& /*setUp*/,
    std::uint32_t maxFrameBytes, std::shared_ptr<ShmSpinSeats> seats) {
  if (passed.size() != 2) {
    return Failure{"the server passed " + std::to_string(passed.size()) +
                   " descriptors with its ack, not a mapping and a doorbell"};
  }
  Result<ShmRegion> region = ShmRegion::Map(passed[0].Release(), kShmMaxRegionBytes);
  if (!region) return Failure{region.Reason()};
  if (!IsEventFd(passed[1].Get()))
    return Failure{"the doorbell the server passed is not an eventfd"};
  const Result<ShmLayout> layout = ShmLayout::Attach(region->Data(), region->Size());
  if (!layout) return Failure{layout.Reason()};
  // Mapped: the descriptor is not needed any more.
  region->CloseFd();
  auto mapping = std::make_unique<MemfdMapping>(std::move(*region), std::move(passed[1]));
  const int doorbell = mapping->Doorbell();
  return std::unique_ptr<FrameChannel>(std::make_unique<ShmClientChannel>(
      std::move(socket), std::move(mapping), layout->Ring(ShmDirection::Request),
      layout->Ring(ShmDirection::Reply), layout->Activity(), doorbell, maxFrameBytes,
      std::move(seats)));
}

}  // namespace kov::proglibs::vorq::detail
