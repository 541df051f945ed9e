// The client's end of the link on Windows: the server sent the random part of its section's and
// events' names in a SharedMemory frame after its ack, and the client opens them by name with the
// rights it needs (section_win32.hpp).
#include <winsock2.h>
// After winsock2.h: on its own it would bring the old winsock.h, which asio refuses.
#include <windows.h>

#include <optional>
#include <string>
#include <utility>

#include "shm/clientchannel.hpp"
#include "shm/ring.hpp"
#include "shm/section_win32.hpp"

namespace kov::proglibs::vorq::detail {

std::unique_ptr<FrameChannel> MakeShmClientChannel(std::unique_ptr<Socket>& socket,
                                                   Descriptors /*passed*/,
                                                   const std::vector<std::uint8_t>& setUp,
                                                   std::uint32_t maxFrameBytes,
                                                   std::string& error) {
  if (!IsShmToken(setUp)) {
    error = "the server's set-up of shared memory does not name its objects";
    return nullptr;
  }
  const std::string token(setUp.begin(), setUp.end());
  std::unique_ptr<ShmSection> mapping = OpenShmObjects(token, error);
  if (!mapping) return nullptr;
  const std::optional<ShmLayout> layout =
      ShmLayout::Attach(mapping->View(), mapping->Size(), error);
  if (!layout) return nullptr;
  const ShmRing request = mapping->Ring(*layout, ShmDirection::Request);
  const ShmRing reply = mapping->Ring(*layout, ShmDirection::Reply);
  return NewShmClientChannel(std::move(socket), std::move(mapping), request, reply, -1,
                             maxFrameBytes);
}

}  // namespace kov::proglibs::vorq::detail
