#include "socket/loopcarrier.hpp"

#include <array>
#include <memory>
#include <utility>

#include "socket/serverconnection.hpp"
#include "socket/serversession.hpp"
#include "wire/framedump.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// A connection whose requests have come this many times in a row, each this soon after the one
// before, is busy, and is given a thread of its own while one is free. More than the few
// requests with which a client sets a connection up, so that opening connections moves none.
constexpr std::chrono::milliseconds kBusyGap{1};
constexpr int kBusyRequests = 8;

}  // namespace

void LoopCarrier::Read(bool drained) {
  socket_.holder.AssertHeldBy(*this);
  if (drained && PlainSocketCallsAvailable()) {
    WaitThenRead();
    return;
  }
  const FrameReader::Space space = socket_.reader.ReadSpace();
  socket_.Socket().async_read_some(asio::buffer(space.data, space.size),
                                   [self = host_.shared_from_this(), this, room = space.size](
                                       const asio::error_code& ec, std::size_t got) {
                                     socket_.holder.AssertHeldBy(*this);
                                     Arrived(ec, got, room);
                                   });
}

// After a read that took all there was, the next bytes come with a wake-up of their own: wait
// for it and read then. asio's read would first try the socket at once, and on a connection
// that makes calls one at a time always find it empty, a system call wasted on every call.
// Not after anything else: a wake-up that came while no read was waiting is not seen again.
void LoopCarrier::WaitThenRead() {
  socket_.Socket().async_wait(asio::socket_base::wait_read, [self = host_.shared_from_this(),
                                                             this](const asio::error_code& ec) {
    socket_.holder.AssertHeldBy(*this);
    if (ec) {
      TookBytes(ec, 0);
      return;
    }
    const FrameReader::Space space = socket_.reader.ReadSpace();
    asio::error_code error;
    const std::size_t got = socket_.Socket().read_some(asio::buffer(space.data, space.size), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      WaitThenRead();  // woken for nothing, and still empty
      return;
    }
    Arrived(error, got, space.size);
  });
}

void LoopCarrier::Arrived(const asio::error_code& ec, std::size_t got, std::size_t room) {
  const bool drained = !ec && got > 0 && got < room;
  if (TookBytes(ec, got)) Process(drained);
}

void LoopCarrier::Process(bool drained) {
  if (DeliverArrived() != FrameSink::Next::More) return;
  if (!host_.TakeOwnThread()) Read(drained);
}

void LoopCarrier::Resume(bool idle) {
  socket_.holder.AssertHeldBy(*this);
  asio::error_code ec;
  if (socket_.Reattach(ec)) socket_.Socket().non_blocking(true, ec);
  if (ec) {
    session_.OnLost(*this, ec.message());
    return;
  }
  if (idle) {
    quickRequests_ = 0;
    lastRequest_ = Clock::now();
  }
  if (socket_.backlog.empty()) {
    Read(false);
  } else {
    WriteBacklog();
  }
}

bool LoopCarrier::Busy() const {
  return quickRequests_ >= kBusyRequests;
}

void LoopCarrier::CountRequest() {
  const Clock::time_point now = Clock::now();
  quickRequests_ = now - lastRequest_ < kBusyGap ? quickRequests_ + 1 : 0;
  lastRequest_ = now;
}

std::size_t LoopCarrier::SendNow(const asio::const_buffer* buffers, std::size_t count,
                                 asio::error_code& ec) {
  // One buffer as such: asio sends a sequence of buffers with sendmsg, one with send.
  if (count == 1) return socket_.Socket().send(buffers[0], 0, ec);
  return socket_.Socket().send(std::array<asio::const_buffer, 2>{buffers[0], buffers[1]}, 0, ec);
}

FrameSink::Next LoopCarrier::SendWhole(std::vector<std::vector<std::uint8_t>> frames) {
  socket_.holder.AssertHeldBy(*this);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::vector<std::uint8_t>& frame = frames[i];
    Trace(frame);
    asio::error_code ec;
    const std::size_t sent = socket_.Socket().send(asio::buffer(frame), 0, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      host_.Finish(*this);
      return FrameSink::Next::End;
    }
    if (sent < frame.size()) {
      std::vector<std::uint8_t> rest(frame.begin() + static_cast<std::ptrdiff_t>(sent),
                                     frame.end());
      for (std::size_t j = i + 1; j < frames.size(); ++j) {
        rest.insert(rest.end(), frames[j].begin(), frames[j].end());
      }
      WriteLater(std::move(rest));
      return FrameSink::Next::Wait;
    }
  }
  return FrameSink::Next::More;
}

void LoopCarrier::TrySend(const std::vector<std::vector<std::uint8_t>>& frames) {
  for (const auto& frame : frames) {
    Trace(frame);
    asio::error_code ec;
    const std::size_t sent = socket_.Socket().send(asio::buffer(frame), 0, ec);
    if (ec || sent < frame.size()) return;
  }
}

std::size_t LoopCarrier::SendPassing(const std::vector<std::uint8_t>& frame,
                                     const std::vector<int>& descriptors, asio::error_code& ec) {
  Trace(frame);
  return SendWithDescriptors(socket_.Socket().native_handle(), frame.data(), frame.size(),
                             descriptors, ec);
}

void LoopCarrier::WriteLater(std::vector<std::uint8_t> rest) {
  socket_.holder.AssertHeldBy(*this);
  socket_.backlog = std::move(rest);
  WriteBacklog();
}

void LoopCarrier::WriteBacklog() {
  asio::async_write(
      socket_.Socket(), asio::buffer(socket_.backlog),
      [self = host_.shared_from_this(), this](const asio::error_code& ec, std::size_t) {
        socket_.holder.AssertHeldBy(*this);
        socket_.backlog = {};
        if (ec) {
          host_.Finish(*this);
          return;
        }
        Process(false);
      });
}

void LoopCarrier::Trace(const std::vector<std::uint8_t>& frame) const {
  if (!trace_) return;
  const HeaderResult header = DecodeHeader(frame.data(), frame.size(), UINT32_MAX);
  TraceFrame(session_.Peer(), FrameDirection::Sent, header.header, frame.data() + kFrameHeaderSize,
             frame.size() - kFrameHeaderSize);
}

}  // namespace kov::proglibs::vorq::detail
