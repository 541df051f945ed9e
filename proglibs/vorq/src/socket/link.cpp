/*
 * Matches replies to blocked callers by request id, with the callers' own threads doing the socket
 * work. Call registers a Waiter under a fresh id, writes the frame, then loops in AwaitReply until
 * a reply, a close or the deadline ends the wait. The table, the reader flag and the closed state
 * share mutex_, while writeMutex_ covers just the write, and the two are not held together. A
 * failed write or a broken read goes through BreakLocked, which closes the link for everyone and
 * reports it once.
 */
#include "socket/link.hpp"

#include "log.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {

// A maxPending of 0 becomes 1, since with 0 the full-table test in Enter would hold even for an
// empty table and no call could get in.
SocketClientLink::SocketClientLink(std::unique_ptr<Socket> socket, const Settings& settings,
                                   std::string description, std::function<void()> onBroken)
    : socket_(std::move(socket)),
      maxFrameBytes_(settings.maxFrameBytes),
      maxPending_(settings.maxPending == 0 ? 1 : settings.maxPending),
      callTimeout_(settings.callTimeout),
      description_(std::move(description)),
      onBroken_(std::move(onBroken)) {}

SocketClientLink::~SocketClientLink() {
  Close();
}

std::shared_ptr<ByteStream> SocketClientLink::Call(std::shared_ptr<ByteStream> request) {
  if (!request) throw Error("empty request");
  if (request->Size() > maxFrameBytes_) {
    throw Error("request of " + std::to_string(request->Size()) + " bytes exceeds the limit of " +
                std::to_string(maxFrameBytes_));
  }
  // One deadline covers the wait for a slot and the wait for the reply, so time spent queueing
  // shortens the latter. A callTimeout_ of zero or less means no deadline.
  const Deadline deadline =
      callTimeout_.count() > 0 ? Deadline(Clock::now() + callTimeout_) : Deadline();
  // Lives on this stack frame while the table keeps a raw pointer to it, so it must leave the
  // table before Call returns or throws.
  Waiter waiter;
  const std::uint32_t id = Enter(waiter, deadline);
  // From here on the waiter is registered; every way out takes it back out of the table.
  WriteRequest(id, *request);
  return AwaitReply(waiter, id, deadline);
}

ConnectionError SocketClientLink::TimeoutError() const {
  return ConnectionError("no reply from " + description_ + " within " +
                         std::to_string(callTimeout_.count()) + " ms");
}

std::uint32_t SocketClientLink::Enter(Waiter& waiter, const Deadline& deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!closed_ && waiters_.size() >= maxPending_) {
    if (deadline) {
      if (slotFree_.wait_until(lock, *deadline) == std::cv_status::timeout) throw TimeoutError();
    } else {
      slotFree_.wait(lock);
    }
  }
  if (closed_) throw ConnectionError(closeReason_);
  std::uint32_t id = 0;
  // The counter wraps: after 4294967295 comes 0, which is skipped, then 1, which is passed over
  // too if a call still holds it.
  do {
    id = nextId_++;
  } while (id == 0 || waiters_.count(id) != 0);
  // No spares means every node is in the table. With 2 calls in flight, room for 3 is reserved
  // before the third node is made, so all three can come back without an allocation.
  if (spareNodes_.empty()) {
    // Room for every node there is, reserved now: giving a node back when the call ends must
    // not fail (it runs on every way out, also while an exception is on its way).
    spareNodes_.reserve(waiters_.size() + 1);
    waiters_.emplace(id, &waiter);
  } else {
    auto node = std::move(spareNodes_.back());
    spareNodes_.pop_back();
    node.key() = id;
    node.mapped() = &waiter;
    waiters_.insert(std::move(node));
  }
  return id;
}

void SocketClientLink::LeaveLocked(std::uint32_t id) {
  auto node = waiters_.extract(id);
  if (!node.empty()) spareNodes_.push_back(std::move(node));
  slotFree_.notify_one();
}

// The lock is released before onBroken_ runs because a callback that reaches Close would lock
// mutex_ again. After a plain Close, CloseLocked returns false here and the callback is not run.
void SocketClientLink::BreakLocked(std::unique_lock<std::mutex>& lock, std::uint32_t id,
                                   const std::string& reason) {
  LeaveLocked(id);
  const bool first = CloseLocked(reason);
  lock.unlock();
  if (first && onBroken_) onBroken_();
}

void SocketClientLink::WriteRequest(std::uint32_t id, const ByteStream& request) {
  try {
    std::lock_guard<std::mutex> writeLock(writeMutex_);
    FrameHeader header;
    // The narrowing loses nothing: Call has already checked the size against the 32-bit
    // maxFrameBytes_.
    header.length = static_cast<std::uint32_t>(request.Size());
    header.requestId = id;
    header.kind = FrameKind::Request;
    socket_->WriteFrame(header, request.Data());
  } catch (const ConnectionError& e) {
    std::unique_lock<std::mutex> lock(mutex_);
    BreakLocked(lock, id, e.what());
    throw;
  }
}

std::shared_ptr<ByteStream> SocketClientLink::AwaitReply(Waiter& waiter, std::uint32_t id,
                                                         const Deadline& deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Tested before closed_ and the deadline, so a reply already handed over is still returned
    // when the link closes or time runs out meanwhile.
    if (waiter.done) {
      LeaveLocked(id);
      // A reader that got its own reply passes the role on before it returns.
      WakeNextReaderLocked();
      return Finish(waiter);
    }
    if (closed_) {
      LeaveLocked(id);
      throw ConnectionError(closeReason_);
    }
    // This waiter may have been the one woken to read next, so it passes the wake-up on before
    // leaving; otherwise the remaining waiters could sleep with nobody reading.
    if (deadline && Clock::now() >= *deadline) {
      LeaveLocked(id);
      WakeNextReaderLocked();
      throw TimeoutError();
    }
    if (reading_) {
      if (deadline) {
        waiter.wake.wait_until(lock, *deadline);
      } else {
        waiter.wake.wait(lock);
      }
      continue;
    }
    ReadOneFrameLocked(lock, waiter, id, deadline);
  }
}

void SocketClientLink::ReadOneFrameLocked(std::unique_lock<std::mutex>& lock, Waiter& waiter,
                                          std::uint32_t id, const Deadline& deadline) {
  // Take the reader role and read one frame with no lock held.
  reading_ = true;
  lock.unlock();
  FrameReader::Frame frame;
  std::string error;
  FrameReader::Status status = FrameReader::Status::Invalid;
  try {
    status = reader_.Next(*socket_, maxFrameBytes_, deadline, frame, error);
  } catch (const std::exception& e) {
    // Whatever went wrong, the role must be given back and the waiter taken out below.
    error = e.what();
    status = FrameReader::Status::End;
  }
  lock.lock();
  reading_ = false;

  if (status == FrameReader::Status::Timeout) return;  // the caller's loop sees the deadline
  if (status == FrameReader::Status::Frame &&
      (frame.header.kind == FrameKind::Reply || frame.header.kind == FrameKind::Error)) {
    // The lookup needs the lock back: waiters leave the table under it, so a pointer found here is
    // still valid. If caller A reads B's reply, B is marked done and woken, and A returns to its
    // loop to read again.
    const auto it = waiters_.find(frame.header.requestId);
    if (it != waiters_.end()) {
      Waiter& target = *it->second;
      target.kind = frame.header.kind;
      target.reply = std::move(frame.payload);
      target.done = true;
      if (&target != &waiter) target.wake.notify_one();
    }
    // A reply nobody waits for belongs to a call that timed out; it is dropped.
    return;
  }
  std::string reason;
  // Checked first so that a read ended by Close reports the close reason, not a lost peer or a bad
  // frame.
  if (closed_) {
    reason = closeReason_;  // closed on purpose, which is what woke the read
  } else if (status == FrameReader::Status::End) {
    reason = error.empty() ? "connection closed by " + description_ : error;
  } else if (status == FrameReader::Status::Invalid) {
    reason = "bad frame from " + description_ + ": " + error;
    VORQ_WARNING(reason);
  } else {
    reason = "unexpected frame kind from " + description_;
    VORQ_WARNING(reason);
  }
  BreakLocked(lock, id, reason);
  throw ConnectionError(reason);
}

std::shared_ptr<ByteStream> SocketClientLink::Finish(Waiter& waiter) {
  if (waiter.kind == FrameKind::Error) {
    const ByteStream& text = *waiter.reply;
    throw RemoteError(std::string(reinterpret_cast<const char*>(text.Data()), text.Size()));
  }
  return std::move(waiter.reply);
}

// Wakes a candidate without giving it the role; reading_ is set once that thread gets to
// ReadOneFrameLocked. Waiters already done are skipped because they would leave without reading.
void SocketClientLink::WakeNextReaderLocked() {
  if (reading_) return;
  for (auto& entry : waiters_) {
    if (!entry.second->done) {
      entry.second->wake.notify_one();
      return;
    }
  }
}

// The first reason is kept for all later errors. Waiters stay in the table and remove themselves
// as they wake, and callers queued for a slot are all woken because none can get one now.
bool SocketClientLink::CloseLocked(const std::string& reason) {
  if (closed_) return false;
  closed_ = true;
  closeReason_ = reason;
  socket_->Shutdown();
  for (auto& entry : waiters_) entry.second->wake.notify_one();
  slotFree_.notify_all();
  return true;
}

void SocketClientLink::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked("connection to " + description_ + " closed");
}

}  // namespace kov::proglibs::vorq::detail
