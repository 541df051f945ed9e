#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "socket/socketcarrier.hpp"

namespace kov::proglibs::vorq::detail {

// The socket of a busy connection on a thread of its own (OwnThreads): the thread blocks in the
// socket's read, which the system wakes straight from the client's write, where a loop's wait for
// events costs a hand-over of its own on every call. Its requests still run one at a time. It
// hands the connection back to its loop once a reply waits for room or no request came for a
// while.
class OwnThreadCarrier final : public SocketCarrier {
 public:
  OwnThreadCarrier(ServerConnection& host, ServerSocket& socket, ServerSession& session)
      : SocketCarrier(host, socket, session) {}

  // On the thread of its own, until the connection ends or goes back to its loop.
  void Serve();

  Outcome<Sent> SendReply(const FrameHeader& header, const std::uint8_t* payload) override {
    socket_.holder.AssertHeldBy(*this);
    return SendFrame(header, payload);
  }

 private:
  // What a read brought: whether to go on reading here.
  bool Handle(std::size_t got, const asio::error_code& ec, bool& quiet,
              Clock::time_point& quietSince) REQUIRES(socket_.holder);

  void CountRequest() override { ++requests_; }
  std::size_t SendNow(const asio::const_buffer* buffers, std::size_t count,
                      asio::error_code& ec) override;
  // Its loop writes it, once it carries the connection again.
  void KeepRest(std::vector<std::uint8_t> rest) REQUIRES(socket_.holder) override {
    socket_.backlog = std::move(rest);
  }

  // The socket, taken out of its loop's context and blocking.
  std::optional<NativeHandle> handle_;
  // Requests here are counted rather than timed: that spares each of them a read of the clock.
  std::uint64_t requests_ = 0;
};

}  // namespace kov::proglibs::vorq::detail
