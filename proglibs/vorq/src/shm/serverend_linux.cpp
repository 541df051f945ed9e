// The link's set-up on Linux: a sealed memfd for the rings and an eventfd for the server's
// doorbell, made by the server and passed with its ack over the Unix socket (SCM_RIGHTS). The
// sides sleep on their sleep announcements in the mapping (futexes), but for the server's event
// loop, which the client wakes through the doorbell, for a request and for room for a reply alike.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <asio.hpp>

#include "shm/link.hpp"
#include "shm/region.hpp"
#include "shm/ring.hpp"
#include "shm/serverend.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

class LinuxShmServerEnd final : public ShmServerLoop {
 public:
  // `regionFd` is the mapping's, which it owns.
  LinuxShmServerEnd(asio::io_context& io, ShmPoller& poller, std::unique_ptr<MemfdMapping> mapping,
                    int regionFd, const ShmLayout& layout, UniqueDescriptor doorbell,
                    std::uint32_t maxFrameBytes)
      : ShmServerLoop(io, poller, std::move(mapping), layout.Ring(ShmDirection::Request),
                      layout.Ring(ShmDirection::Reply), layout.Activity(), maxFrameBytes),
        memfd_(static_cast<MemfdMapping*>(Mapping())),
        regionFd_(regionFd),
        doorbellFd_(doorbell.Get()),
        doorbell_(io, doorbell.Release()) {}

  std::vector<int> PassedDescriptors() const override { return {regionFd_, doorbellFd_}; }
  void Passed() override {
    memfd_->CloseRegionFd();
    regionFd_ = -1;
  }
  std::vector<std::uint8_t> SetUpPayload() const override { return {}; }

 private:
  void WaitForDoorbell() override {
    doorbell_.async_wait(asio::posix::descriptor_base::wait_read,
                         [this, keep = KeepAlive()](const asio::error_code& ec) {
                           if (ec || Stopped() || !keep) return;
                           // Empties the counter; a client that rings more often than we look
                           // costs us no more than one wake-up.
                           std::uint64_t count = 0;
                           (void)!::read(doorbellFd_, &count, sizeof count);
                           Serve();
                         });
  }

  // The client rings the same doorbell when it makes room for a reply.
  void WaitForRoom() override { WaitForDoorbell(); }

  void CloseDoorbell() override {
    asio::error_code ec;
    doorbell_.close(ec);
  }

  MemfdMapping* const memfd_;  // the base's mapping
  int regionFd_;
  const int doorbellFd_;  // owned by doorbell_
  asio::posix::stream_descriptor doorbell_;
};

}  // namespace

// Only a Unix socket carries descriptors.
bool SharedMemoryLinkAvailable(bool unixSocket) {
  return unixSocket;
}

Result<std::unique_ptr<ShmServerEnd>> MakeShmServerEnd(asio::io_context& io, ShmPoller& poller,
                                                       std::uint32_t maxFrameBytes) {
  Result<ShmRegion> region =
      ShmRegion::Create(ShmLayout::RegionSize(kShmLinkRingBytes, kShmLinkRingBytes));
  if (!region) return Failure{region.Reason()};
  const Result<ShmLayout> layout =
      ShmLayout::Create(region->Data(), region->Size(), kShmLinkRingBytes, kShmLinkRingBytes);
  if (!layout) return Failure{layout.Reason()};
  UniqueDescriptor doorbell(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!doorbell) return Failure{std::string("no eventfd: ") + std::strerror(errno)};
  const int regionFd = region->Fd();
  auto mapping = std::make_unique<MemfdMapping>(std::move(*region), UniqueDescriptor());
  return std::unique_ptr<ShmServerEnd>(std::make_unique<LinuxShmServerEnd>(
      io, poller, std::move(mapping), regionFd, *layout, std::move(doorbell), maxFrameBytes));
}

}  // namespace kov::proglibs::vorq::detail
