#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "os/descriptor.hpp"
#include "os/socket.hpp"
#include "wire/frame.hpp"
#include "wire/framechannel.hpp"
#include "wire/framereader.hpp"
#include "wire/outcome.hpp"
#include "wire/servercarrier.hpp"

namespace kov::proglibs::vorq::detail {
class ShmSpinSeats;
}  // namespace kov::proglibs::vorq::detail

// The shared-memory link: a connection's frames go through two rings in one mapping (ring.hpp)
// instead of the socket, which stays open beside them as the liveness channel. The server makes
// the mapping and a doorbell its event loop watches once the client's hello asked for the link,
// and hands them over with its ack; from then on the client writes requests into the request ring
// and reads replies from the reply ring.
//
// Linux, over Unix sockets: a sealed memfd and an eventfd, passed with the ack as descriptors.
// Windows, over loopback TCP once both ends proved that they know the secret: a pagefile-backed
// section and an auto-reset event per index word, each open to the current user only, under
// unguessable names that a SharedMemory frame after the ack carries; the doorbell is the request
// ring's head event. Where the system can do neither, none of it is offered and both ends keep
// the socket link.
//
// The socket backend and server reach shared memory through this header alone: it is the link's
// factory for both ends.
namespace kov::proglibs::vorq::detail {

// Whether this build can offer and take the link on a connection of this kind: a Unix socket
// (Linux) or TCP (Windows).
bool SharedMemoryLinkAvailable(bool unixSocket);

// The client's end, attached to what came with the server's ack: the descriptors passed with it
// (the mapping and the doorbell, in that order) or the payload of the SharedMemory frame after it.
// It takes `socket` over (as the liveness channel) only when it succeeds; otherwise `socket` stays
// the caller's, the reason says why, and the connection goes on over the socket. Its waits spin
// only with one of `seats`, which the process's connections share.
Result<std::unique_ptr<FrameChannel>> AttachShmClientChannel(std::unique_ptr<Socket>& socket,
                                                             Descriptors passed,
                                                             const std::vector<std::uint8_t>& setUp,
                                                             std::uint32_t maxFrameBytes,
                                                             std::shared_ptr<ShmSpinSeats> seats);

class ShmPoller;

// The server's end of one connection, run on that connection's thread of the server's event
// loop, between its other handlers. It takes requests as the client publishes them: after a
// request it joins the thread's hot set (poller.hpp), whose passes look at its ring in turn with
// the other busy connections of the thread (a client that calls in a loop has its next request in
// within microseconds); once it has been quiet for a while it asks to be woken through the
// doorbell and leaves the set, so that a sleeping connection holds no thread. A reply that finds no
// room in the reply ring waits the same way, in the loop, and the connection takes no request until
// it is out: a client that stops taking its replies holds nothing but its own connection, and one
// reply's memory. It is the session's carrier over the rings (ServerCarrier): it delivers each
// request to the session, and sends its reply without waiting for the client. What finds no room
// now is kept (a copy) and goes out as the client makes room, and no request is taken meanwhile
// (SendReply says Later only where the session must wait, which over the rings it never must). A
// client that makes no room for a while is reported as broken.
class ShmServerEnd : public ServerCarrier {
 public:
  virtual ~ShmServerEnd() = default;

  // The mapping and the doorbell, to pass to the client with the ack; they stay ours. None where
  // the set-up goes in a frame of its own.
  virtual std::vector<int> PassedDescriptors() const = 0;
  // The client has them: the mapping's descriptor is not needed any more.
  virtual void Passed() = 0;
  // The payload of the SharedMemory frame that follows the ack (the objects' names); empty where
  // the set-up goes as descriptors.
  virtual std::vector<std::uint8_t> SetUpPayload() const = 0;
  // Where request payloads come from (the connection's pool).
  virtual void SetStreamSource(FrameReader::StreamSource source) = 0;
  // What requests still arriving take from (FrameReader::SetBudget).
  virtual void SetBudget(FrameBudget* budget) = 0;
  // Starts delivering requests to `session`; call on the connection's thread once the ack is out.
  // Every wait it leaves pending holds `keepAlive`, which keeps `session` too.
  virtual void Start(std::shared_ptr<void> keepAlive, FrameSink& session) = 0;
};

// A new server end on `io` (the connection's context), whose loop thread's hot set is `poller`,
// or why there is none (the system refused the memory or the doorbell, or cannot do this at all).
Result<std::unique_ptr<ShmServerEnd>> MakeShmServerEnd(asio::io_context& io, ShmPoller& poller,
                                                       std::uint32_t maxFrameBytes);

}  // namespace kov::proglibs::vorq::detail
