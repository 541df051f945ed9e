// The link's set-up on Windows. The server makes the connection's section and events
// (section_win32.hpp) and sends the random part of their names in a SharedMemory frame after its
// ack: over loopback TCP, and only once both ends proved that they know the published secret. The
// client opens the objects by name with the rights it needs. The request ring's head event is the
// server's doorbell, which its event loop waits on; for room for a reply it waits on the reply
// ring's tail event.
#include <winsock2.h>
// After winsock2.h: on its own it would bring the old winsock.h, which asio refuses.
#include <windows.h>

#include <optional>
#include <utility>

#include <asio.hpp>

#include "os/security_win32.hpp"
#include "shm/link.hpp"
#include "shm/ring.hpp"
#include "shm/section_win32.hpp"
#include "shm/serverend.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

class WindowsShmServerEnd final : public ShmServerLoop {
 public:
  // `doorbell`, `room`: handles of the request ring's head event and the reply ring's tail event
  // of its own, which it owns.
  WindowsShmServerEnd(asio::io_context& io, ShmPoller& poller, std::unique_ptr<ShmSection> mapping,
                      const ShmRing& request, const ShmRing& reply, const ShmActivity& activity,
                      HANDLE doorbell, HANDLE room, std::string token, std::uint32_t maxFrameBytes)
      : ShmServerLoop(io, poller, std::move(mapping), request, reply, activity, maxFrameBytes),
        token_(std::move(token)),
        doorbell_(io, doorbell),
        room_(io, room) {}

  std::vector<int> PassedDescriptors() const override { return {}; }
  void Passed() override {}
  std::vector<std::uint8_t> SetUpPayload() const override {
    return std::vector<std::uint8_t>(token_.begin(), token_.end());
  }

 private:
  void WaitForDoorbell() override {
    // The wait takes the event's wake-up: the next one needs a new publication.
    doorbell_.async_wait([this, keep = KeepAlive()](const asio::error_code& ec) {
      if (ec || Stopped() || !keep) return;
      Serve();
    });
  }

  void WaitForRoom() override {
    room_.async_wait([this, keep = KeepAlive()](const asio::error_code& ec) {
      if (ec || Stopped() || !keep) return;
      Serve();
    });
  }

  void CloseDoorbell() override {
    asio::error_code ec;
    doorbell_.close(ec);
    room_.close(ec);
  }

  const std::string token_;
  asio::windows::object_handle doorbell_;
  asio::windows::object_handle room_;
};

// A handle of `event` of the process's own, or why there is none.
Result<WinHandle> OwnHandle(const WinHandle& event, const char* what) {
  HANDLE handle = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), event.Get(), ::GetCurrentProcess(), &handle, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
    return Failure{std::string("no handle for the ") + what + ": " +
                   SystemErrorText(::GetLastError())};
  }
  return WinHandle(handle);
}

}  // namespace

bool SharedMemoryLinkAvailable(bool unixSocket) {
  return !unixSocket;
}

Result<std::unique_ptr<ShmServerEnd>> MakeShmServerEnd(asio::io_context& io, ShmPoller& poller,
                                                       std::uint32_t maxFrameBytes) {
  const std::string token = NewShmToken();
  const std::size_t size = ShmLayout::RegionSize(kShmLinkRingBytes, kShmLinkRingBytes);
  Result<std::unique_ptr<ShmSection>> made = CreateShmObjects(token, size);
  if (!made) return Failure{made.Reason()};
  std::unique_ptr<ShmSection> mapping = std::move(*made);
  const Result<ShmLayout> layout =
      ShmLayout::Create(mapping->View(), size, kShmLinkRingBytes, kShmLinkRingBytes);
  if (!layout) return Failure{layout.Reason()};
  Result<WinHandle> doorbell = OwnHandle(mapping->Event(kShmRequestHead), "doorbell");
  if (!doorbell) return Failure{doorbell.Reason()};
  Result<WinHandle> room = OwnHandle(mapping->Event(kShmReplyTail), "reply ring's room");
  if (!room) return Failure{room.Reason()};
  const ShmRing request = mapping->Ring(*layout, ShmDirection::Request);
  const ShmRing reply = mapping->Ring(*layout, ShmDirection::Reply);
  return std::unique_ptr<ShmServerEnd>(std::make_unique<WindowsShmServerEnd>(
      io, poller, std::move(mapping), request, reply, layout->Activity(), doorbell->Release(),
      room->Release(), token, maxFrameBytes));
}

}  // namespace kov::proglibs::vorq::detail
