// The client's end of the link on Windows: the server sent the random part of its section's and
// events' names in a SharedMemory frame after its ack, and the client opens them by name with the
// rights it needs (section_win32.hpp).
#include <winsock2.h>
// After winsock2.h: on its own it would bring the old winsock.h, which asio refuses.
#include <windows.h>

#include <string>
#include <utility>

#include "shm/clientchannel.hpp"
#include "shm/link.hpp"
#include "shm/ring.hpp"
#include "shm/section_win32.hpp"

namespace kov::proglibs::vorq::detail {

Result<std::unique_ptr<FrameChannel>> AttachShmClientChannel(std::unique_ptr<Socket>& socket,
                                                             Descriptors /*passed*/,
                                                             const std::vector<std::uint8_t>& setUp,
                                                             std::uint32_t maxFrameBytes,
                                                             std::shared_ptr<ShmSpinSeats> seats) {
  if (!IsShmToken(setUp)) {
    return Failure{"the server's set-up of shared memory does not name its objects"};
  }
  const std::string token(setUp.begin(), setUp.end());
  Result<std::unique_ptr<ShmSection>> mapping = OpenShmObjects(token);
  if (!mapping) return Failure{mapping.Reason()};
  ShmSection& section = **mapping;
  const Result<ShmLayout> layout = ShmLayout::Attach(section.View(), section.Size());
  if (!layout) return Failure{layout.Reason()};
  const ShmRing request = section.Ring(*layout, ShmDirection::Request);
  const ShmRing reply = section.Ring(*layout, ShmDirection::Reply);
  return std::unique_ptr<FrameChannel>(
      std::make_unique<ShmClientChannel>(std::move(socket), std::move(*mapping), request, reply,
                                         layout->Activity(), -1, maxFrameBytes, std::move(seats)));
}

}  // namespace kov::proglibs::vorq::detail
