#include "shm/link.hpp"

// Systems with neither memfds and futexes nor Windows' sections and events: the link is never
// offered, and a client never asks for it.
namespace kov::proglibs::vorq::detail {

bool SharedMemoryLinkAvailable(bool /*unixSocket*/) {
  return false;
}

Result<std::unique_ptr<FrameChannel>> AttachShmClientChannel(
    std::unique_ptr<Socket>& /*socket*/, Descriptors /*passed*/,
    const std::vector<std::uint8_t>& /*setUp*/, std::uint32_t /*maxFrameBytes*/,
    std::shared_ptr<ShmSpinSeats> /*seats*/) {
  return Failure{"shared memory is not available on this system"};
}

Result<std::unique_ptr<ShmServerEnd>> MakeShmServerEnd(asio::io_context& /*io*/,
                                                       ShmPoller& /*poller*/,
                                                       std::uint32_t /*maxFrameBytes*/) {
  return Failure{"shared memory is not available on this system"};
}

}  // namespace kov::proglibs::vorq::detail
