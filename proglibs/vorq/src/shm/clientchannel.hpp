#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/descriptor.hpp"
#include "os/socket.hpp"
#include "shm/mapping.hpp"
#include "shm/ring.hpp"
#include "wire/framechannel.hpp"

// The client's end of the shared-memory link: once the server's ack handed over the mapping and
// its wake-ups, requests go into the request ring and replies come from the reply ring, with the
// socket kept open beside them as the liveness channel. How the mapping is opened differs between
// systems (clientchannel_linux.cpp, clientchannel_win32.cpp); the channel over the rings does not.
namespace kov::proglibs::vorq::detail {

// The client's end, made from what came with the server's ack: the descriptors passed with it (the
// mapping and the doorbell, in that order) or the payload of the SharedMemory frame after it. It
// takes `socket` over (as the liveness channel) only when it succeeds; otherwise `socket` stays
// the caller's, `error` says why, and the connection goes on over the socket.
std::unique_ptr<FrameChannel> MakeShmClientChannel(std::unique_ptr<Socket>& socket,
                                                   Descriptors passed,
                                                   const std::vector<std::uint8_t>& setUp,
                                                   std::uint32_t maxFrameBytes, std::string& error);

// The client's channel over `request` and `reply`, which point into `mapping`; `socket` stays
// open beside them as the liveness channel. `doorbellFd`: the eventfd a server asleep in its
// loop asks to be woken through (-1 where the system has none).
std::unique_ptr<FrameChannel> NewShmClientChannel(std::unique_ptr<Socket> socket,
                                                  std::unique_ptr<ShmMapping> mapping,
                                                  const ShmRing& request, const ShmRing& reply,
                                                  int doorbellFd, std::uint32_t maxFrameBytes);

}  // namespace kov::proglibs::vorq::detail
