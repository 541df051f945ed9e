#include "socket/ownthreadcarrier.hpp"

#include <chrono>

#include "socket/serverconnection.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// A connection on a thread of its own that brings no request for this long (no bytes, or bytes
// that make no whole request) goes back to the loop, and its thread to the next busy connection.
constexpr std::chrono::milliseconds kOwnThreadIdle{50};

}  // namespace

void OwnThreadCarrier::Serve() {
  socket_.holder.AssertHeldBy(*this);
  asio::error_code ec;
  // Blocking here; its loop makes it non-blocking again (LoopCarrier::Resume).
  handle_ = socket_.Detach(ec);
  if (handle_) SetReadIdleTimeout(*handle_, kOwnThreadIdle, ec);
  if (!handle_ || ec) {
    host_.ReturnToLoop(false);
    return;
  }
  const NativeHandle handle = *handle_;
  // Since when reads have brought bytes but no request (a peer that trickles them in).
  bool quiet = false;
  Clock::time_point quietSince{};
  for (;;) {
    const FrameReader::Space space = socket_.reader.ReadSpace();
    const std::size_t got = ReceiveBlocking(handle, space.data, space.size, ec);
    if (!Handle(got, ec, quiet, quietSince)) return;
  }
}

bool OwnThreadCarrier::Handle(std::size_t got, const asio::error_code& ec, bool& quiet,
                              Clock::time_point& quietSince) {
  // The read timed out: no bytes for the whole idle time.
  bool idle = ec == asio::error::would_block || ec == asio::error::try_again;
  if (!idle) {
    if (!TookBytes(ec, got)) return false;  // ended
    const std::uint64_t before = requests_;
    const FrameSink::Next next = DeliverArrived();
    if (next != FrameSink::Next::More) {
      if (next == FrameSink::Next::Wait) host_.ReturnToLoop(false);  // with a reply to finish
      return false;
    }
    if (requests_ != before) {
      quiet = false;
      return true;
    }
    // Bytes without a request: once that has gone on for the idle time, the rest is read on the
    // loop.
    const Clock::time_point now = Clock::now();
    if (!quiet) {
      quiet = true;
      quietSince = now;
    }
    idle = now - quietSince >= kOwnThreadIdle;
  }
  if (idle) host_.ReturnToLoop(true);
  return !idle;
}

std::size_t OwnThreadCarrier::SendNow(const asio::const_buffer* buffers, std::size_t count,
                                      asio::error_code& ec) {
  // The socket blocks here, and the send must not.
  return SendWithoutBlocking(*handle_, buffers, count, ec);
}

}  // namespace kov::proglibs::vorq::detail
