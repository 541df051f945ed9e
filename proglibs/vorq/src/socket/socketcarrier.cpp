/*
 * Moves frames between one connection's socket and its session. Incoming bytes are committed to
 * the shared reader by TookBytes, and DeliverArrived parses them into frames for the session until
 * bytes run short or the session says to stop. SendFrame goes the other way and hands KeepRest
 * whatever the socket did not take. The handle belongs either to the asio socket or, between
 * Detach and Reattach, to detached_; one mutex keeps these moves, Close and the calls from other
 * threads apart.
 */
#include "socket/socketcarrier.hpp"

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "socket/serversession.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// Frames up to this payload size are copied behind their header and written as one buffer: one
// contiguous send costs the kernel measurably less than a gathered one.
constexpr std::size_t kSmallFrame = 256;

}  // namespace

ServerSocket::ServerSocket(std::unique_ptr<AcceptedStream> accepted, SessionHolder& holder,
                           FrameBudget* budget)
    : holder(holder), stream_(std::move(accepted)) {
  reader.SetBudget(budget);  // before any carrier has the session
}

bool ServerSocket::Shutdown() {
  common::MutexLock lock(mutex_);
  // Checked under the lock that Close takes: a closed handle's number may already belong to
  // another descriptor of the process.
  if (!open_) return false;
  ShutdownSocketHandle(HandleNow());
  return true;
}

void ServerSocket::CancelRead() {
  // Under the socket's lock, not after a look at whether the connection ended: the connection
  // may be on a thread of its own, which this one must not race.
  common::MutexLock lock(mutex_);
  if (!open_) return;
  asio::error_code ec;
  stream_->socket.cancel(ec);
}

bool ServerSocket::PeerHungUp() {
  common::MutexLock lock(mutex_);
  return open_ && detail::PeerHungUp(HandleNow());
}

void ServerSocket::Close() {
  common::MutexLock lock(mutex_);
  open_ = false;
  asio::error_code ec;
  stream_->socket.close(ec);
  // The asio socket no longer owns a detached handle, so its close does not reach it. The exchange
  // empties detached_, so a second Close cannot close the same number twice.
  if (detached_) CloseSocketHandle(*std::exchange(detached_, std::nullopt));
}

std::optional<NativeHandle> ServerSocket::Detach(asio::error_code& ec) {
  common::MutexLock lock(mutex_);
  if (!open_) {
    ec = asio::error::bad_descriptor;
    return std::nullopt;
  }
  Generic::socket& socket = stream_->socket;
  // Asked before the release, while the asio socket still has the handle; Reattach needs the
  // protocol for assign.
  protocol_ = socket.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  const NativeHandle handle = socket.release(ec);
  if (ec) return std::nullopt;
  // Recorded before the switch to blocking, so that if the switch fails, Close and Reattach still
  // find the handle.
  detached_ = handle;
  SetBlocking(handle, true, ec);
  if (ec) return std::nullopt;
  return handle;
}

bool ServerSocket::Reattach(asio::error_code& ec) {
  common::MutexLock lock(mutex_);
  if (!open_) {
    ec = asio::error::bad_descriptor;
    return false;
  }
  if (!detached_) return true;
  const NativeHandle handle = *detached_;
  detached_.reset();
  Generic::socket socket(homeContext_);
  socket.assign(protocol_, handle, ec);
  if (ec) {
    // Neither detached_ nor an asio socket owns the handle at this point, so it would leak if it
    // were not closed here.
    CloseSocketHandle(handle);
    return false;
  }
  stream_->socket = std::move(socket);
  return true;
}

NativeHandle ServerSocket::HandleNow() {
  return detached_ ? *detached_ : stream_->socket.native_handle();
}

FrameSink::Next SocketCarrier::DeliverArrived() {
  for (;;) {
    FrameReader::Frame frame;
    const FrameReader::Outcome parsed = socket_.reader.Parse(session_.MaxPayload(*this), frame);
    const FrameReader::Status status = parsed.status;
    const std::string& why = parsed.reason;
    if (status == FrameReader::Status::More) return FrameSink::Next::More;
    FrameSink::Next next = FrameSink::Next::More;
    // A refused request still has a header to answer by, so the session decides whether parsing
    // goes on. A refused frame of another kind, or an invalid one, ends the connection.
    if (status == FrameReader::Status::Refused && frame.header.kind == FrameKind::Request) {
      next = session_.OnRefused(*this, frame.header, why);
    } else if (status != FrameReader::Status::Frame) {
      session_.OnBroken(*this, why);
      return FrameSink::Next::End;
    } else {
      if (frame.header.kind == FrameKind::Request && session_.Serving(*this)) CountRequest();
      next = session_.OnFrame(*this, frame);
    }
    if (next != FrameSink::Next::More) return next;
  }
}

Outcome<ServerCarrier::Sent> SocketCarrier::SendFrame(const FrameHeader& header,
                                                      const std::uint8_t* payload) {
  asio::error_code ec;
  std::size_t sent = 0;
  const std::size_t total = kFrameHeaderSize + header.length;
  std::array<std::uint8_t, kFrameHeaderSize + kSmallFrame> small;
  EncodeHeader(header, small.data());
  if (header.length <= kSmallFrame) {
    // An empty frame may come with a null payload, which memcpy must not be given even for zero
    // bytes.
    if (header.length != 0) std::memcpy(small.data() + kFrameHeaderSize, payload, header.length);
    const asio::const_buffer whole = asio::buffer(small.data(), total);
    sent = SendNow(&whole, 1, ec);
  } else {
    const std::array<asio::const_buffer, 2> parts = {asio::buffer(small.data(), kFrameHeaderSize),
                                                     asio::buffer(payload, header.length)};
    sent = SendNow(parts.data(), parts.size(), ec);
  }
  // A full socket is not a lost one: these two errors fall through, and the unsent part is kept.
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    return {Sent::Lost, ec.message()};
  }
  if (sent == total) return {Sent::Whole, {}};
  // Kept as one buffer: the reply stream goes back to the pool at once.
  std::vector<std::uint8_t> rest(total - sent);
  // Offsets count from the start of the header. If the header and 100 bytes of a 300-byte payload
  // went out, rest gets payload bytes 100 to 299.
  for (std::size_t i = sent; i < total; ++i) {
    rest[i - sent] = i < kFrameHeaderSize ? small[i] : payload[i - kFrameHeaderSize];
  }
  KeepRest(std::move(rest));
  return {Sent::Later, {}};
}

bool SocketCarrier::TookBytes(const asio::error_code& ec, std::size_t got) {
  if (!ec && got != 0) {
    socket_.reader.Commit(got);
    return true;
  }
  if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted &&
      ec != asio::error::shut_down) {
    session_.OnLost(*this, ec.message());
    return false;
  }
  // The reader knows whether the end fell inside a frame, which tells a cut-off message from an
  // orderly close.
  const FrameReader::Outcome closed = socket_.reader.Closed();
  if (closed.status == FrameReader::Status::Invalid) {
    session_.OnCutShort(*this, closed.reason);
  } else {
    session_.OnPeerClosed(*this);
  }
  return false;
}

}  // namespace kov::proglibs::vorq::detail
