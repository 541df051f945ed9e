#include "wire/clientsession.hpp"

#include <algorithm>
#include <atomic>

#include "log.hpp"
#include "vorq/errors.hpp"
#include "wire/framedump.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// A record of the wire dump; one that cannot be made is dropped, and never fails the call.
void Dump(const std::string& connection, FrameDirection direction, const FrameHeader& header,
          const std::uint8_t* payload, std::size_t size) noexcept {
  try {
    TraceFrame(connection, direction, header, payload, size);
  } catch (...) {
  }
}

}  // namespace

ClientSession::ClientSession(std::unique_ptr<FrameChannel> channel, const Settings& settings,
                             std::string description, std::function<void()> onBroken)
    : channel_(std::move(channel)),
      maxFrameBytes_(settings.maxFrameBytes),
      maxPending_(settings.maxPending == 0 ? 1 : settings.maxPending),
      callTimeout_(settings.callTimeout),
      traceFrames_(settings.traceFrames),
      description_(std::move(description)),
      onBroken_(std::move(onBroken)) {}

ClientSession::~ClientSession() {
  Close();
}

std::shared_ptr<ByteStream> ClientSession::Call(const std::shared_ptr<ByteStream>& request) {
  if (!request) throw Error("empty request");
  if (request->Size() > maxFrameBytes_) {
    throw Error("request of " + std::to_string(request->Size()) + " bytes exceeds the limit of " +
                std::to_string(maxFrameBytes_));
  }
  const Deadline deadline =
      callTimeout_.count() > 0 ? Deadline(Clock::now() + callTimeout_) : Deadline();
  std::shared_ptr<ByteStream> reply;
  if (CallAlone(*request, deadline, reply)) return reply;
  // Counted from here to the end of the call, so that no caller takes the path alone meanwhile.
  others_.fetch_add(1);
  struct Counted {
    std::atomic<int>& count;
    ~Counted() { count.fetch_sub(1); }
  } counted{others_};
  Waiter waiter;
  bool behind = false;
  const std::uint32_t id = Enter(waiter, deadline, behind);
  // From here on the waiter is registered; every way out takes it back out of the table.
  if (behind) CatchUp(waiter, id);
  WriteRequest(id, *request, deadline);
  return AwaitReply(waiter, id, deadline);
}

bool ClientSession::CallAlone(const ByteStream& request, const Deadline& deadline,
                              std::shared_ptr<ByteStream>& reply) {
  // Each side writes its mark and then reads the other's, all in one order for every thread: of
  // a caller alone and one on the other path, at least one sees the other (and steps back, or
  // waits in Enter).
  if (others_.load() != 0 || alone_.exchange(true)) return false;
  struct Alone {
    ClientSession& link;
    ~Alone() { link.EndAlone(); }
  } alone{*this};
  if (others_.load() != 0 || anyOverdue_.load() || closed_.load()) return false;
  std::uint32_t id = nextId_.fetch_add(1);
  if (id == 0) id = nextId_.fetch_add(1);
  FrameHeader header;
  header.length = static_cast<std::uint32_t>(request.Size());
  header.requestId = id;
  header.kind = FrameKind::Request;
  try {
    // No writer but this one: the others wait at their entry until it is done.
    channel_->Write(header, request.Data(), deadline);
  } catch (const ConnectionError& e) {
    BreakFor(0, e.what());
    throw;
  }
  if (traceFrames_)
    Dump(description_, FrameDirection::Sent, header, request.Data(), request.Size());
  for (;;) {
    ReadOutcome outcome = ReadFrame(deadline);
    const FrameHeader& got = outcome.frame.header;
    if (outcome.status == FrameReader::Status::Frame && got.requestId == id &&
        (got.kind == FrameKind::Reply || got.kind == FrameKind::Error)) {
      reply = Finish(got.kind, std::move(outcome.frame.payload));
      return true;
    }
    common::MutexLock lock(mutex_);
    if (outcome.status == FrameReader::Status::Timeout) {
      MarkOverdue(id);
      throw TimeoutError();
    }
    // Nobody else waits: a stray reply is dropped as on the other path, anything else breaks the
    // link.
    DeliverOrBreak(outcome, Waiter{}, 0);
  }
}

void ClientSession::EndAlone() {
  alone_.store(false);
  if (others_.load() == 0) return;
  // Under the lock, so that a caller between its look at alone_ and its wait is not missed.
  common::MutexLock lock(mutex_);
  slotFree_.notify_all();
}

ConnectionError ClientSession::TimeoutError() const {
  return ConnectionError("no reply from " + description_ + " within " +
                         std::to_string(callTimeout_.count()) + " ms");
}

ConnectionError ClientSession::BehindError() const {
  return ConnectionError("no reply from " + description_ + " within " +
                         std::to_string(callTimeout_.count()) +
                         " ms to an earlier call; this one was not sent");
}

bool ClientSession::IsOverdue(std::uint32_t id) const {
  return std::find(overdue_.begin(), overdue_.end(), id) != overdue_.end();
}

void ClientSession::MarkOverdue(std::uint32_t id) {
  if (overdue_.size() >= maxPending_) overdue_.erase(overdue_.begin());
  overdue_.push_back(id);
  anyOverdue_.store(true);
}

std::uint32_t ClientSession::Enter(Waiter& waiter, const Deadline& deadline, bool& behind) {
  common::UniqueMutexLock lock(mutex_);
  // Also while a caller is on the path alone: it reads and writes the channel with no lock.
  while (!closed_ && (alone_.load() || waiters_.size() >= maxPending_)) {
    if (deadline) {
      if (lock.WaitUntil(slotFree_, *deadline) == std::cv_status::timeout) throw TimeoutError();
    } else {
      lock.Wait(slotFree_);
    }
  }
  if (closed_) throw ConnectionError(closeReason_);
  std::uint32_t id = 0;
  do {
    id = nextId_++;
  } while (id == 0 || FindWaiter(id) != waiters_.end() || IsOverdue(id));
  behind = !overdue_.empty();
  // Taking the entry out again when the call ends cannot fail (it runs on every way out, also
  // while an exception is on its way); only this may allocate, and the room stays for the next.
  waiters_.emplace_back(id, &waiter);
  return id;
}

void ClientSession::CatchUp(const Waiter& waiter, std::uint32_t id) {
  common::UniqueMutexLock lock(mutex_);
  // Only what has arrived: the deadline has passed already. Somebody else in the reader role
  // delivers the frames instead.
  while (!overdue_.empty() && !closed_ && !reading_) {
    if (TakeTurn(waiter, id, Clock::now()) == FrameReader::Status::Timeout) break;
  }
  WakeNextReader();
  if (closed_) {
    Leave(id);
    throw ConnectionError(closeReason_);
  }
  if (!overdue_.empty()) {
    Leave(id);
    throw BehindError();
  }
}

std::vector<std::pair<std::uint32_t, ClientSession::Waiter*>>::iterator ClientSession::FindWaiter(
    std::uint32_t id) {
  return std::find_if(
      waiters_.begin(), waiters_.end(),
      [id](const std::pair<std::uint32_t, Waiter*>& entry) { return entry.first == id; });
}

void ClientSession::Leave(std::uint32_t id) {
  const auto it = FindWaiter(id);
  if (it != waiters_.end()) waiters_.erase(it);
  slotFree_.notify_one();
}

bool ClientSession::Break(std::uint32_t id, const std::string& reason) {
  Leave(id);
  return CloseWith(reason);
}

void ClientSession::BreakFor(std::uint32_t id, const std::string& reason) {
  bool first = false;
  {
    common::MutexLock lock(mutex_);
    first = Break(id, reason);
  }
  if (first && onBroken_) onBroken_();
}

void ClientSession::WriteRequest(std::uint32_t id, const ByteStream& request,
                                 const Deadline& deadline) {
  try {
    common::MutexLock writeLock(writeMutex_);
    FrameHeader header;
    header.length = static_cast<std::uint32_t>(request.Size());
    header.requestId = id;
    header.kind = FrameKind::Request;
    channel_->Write(header, request.Data(), deadline);
    if (traceFrames_) {
      Dump(description_, FrameDirection::Sent, header, request.Data(), request.Size());
    }
  } catch (const ConnectionError& e) {
    BreakFor(id, e.what());
    throw;
  }
}

std::shared_ptr<ByteStream> ClientSession::AwaitReply(Waiter& waiter, std::uint32_t id,
                                                      const Deadline& deadline) {
  common::UniqueMutexLock lock(mutex_);
  for (;;) {
    if (waiter.done) {
      Leave(id);
      // A reader that got its own reply passes the role on before it returns.
      WakeNextReader();
      return Finish(waiter.kind, std::move(waiter.reply));
    }
    if (closed_) {
      Leave(id);
      throw ConnectionError(closeReason_);
    }
    if (deadline && Clock::now() >= *deadline) {
      Leave(id);
      MarkOverdue(id);
      WakeNextReader();
      throw TimeoutError();
    }
    if (reading_) {
      if (deadline) {
        lock.WaitUntil(waiter.wake, *deadline);
      } else {
        lock.Wait(waiter.wake);
      }
      continue;
    }
    TakeTurn(waiter, id, deadline);
  }
}

FrameReader::Status ClientSession::TakeTurn(const Waiter& waiter, std::uint32_t id,
                                            const Deadline& deadline) {
  // The reader role, and the frame read with no lock held.
  reading_ = true;
  mutex_.Unlock();
  ReadOutcome outcome = ReadFrame(deadline);
  mutex_.Lock();
  reading_ = false;
  DeliverOrBreak(outcome, waiter, id);
  return outcome.status;
}

void ClientSession::DeliverOrBreak(ReadOutcome& outcome, const Waiter& waiter, std::uint32_t id) {
  const std::string reason = Deliver(outcome, waiter);
  if (reason.empty()) return;
  const bool first = Break(id, reason);
  if (first && onBroken_) {
    // onBroken_ closes the connection, which closes this link (and takes its lock); the link
    // itself lives on with the connection that its caller holds. The lock is taken back for the
    // caller's scope, which lets go of it as the exception leaves.
    mutex_.Unlock();
    onBroken_();
    mutex_.Lock();
  }
  throw ConnectionError(reason);
}

ClientSession::ReadOutcome ClientSession::ReadFrame(const Deadline& deadline) {
  ReadOutcome outcome;
  try {
    FrameReader::Outcome read = channel_->Read(maxFrameBytes_, deadline, outcome.frame);
    outcome.status = read.status;
    outcome.error = std::move(read.reason);
    if (traceFrames_ && outcome.status == FrameReader::Status::Frame) {
      const ByteStream& payload = *outcome.frame.payload;
      Dump(description_, FrameDirection::Received, outcome.frame.header, payload.Data(),
           payload.Size());
    }
  } catch (const std::exception& e) {
    // Whatever went wrong, the caller gives the role back and takes its waiter out.
    outcome.error = e.what();
    outcome.status = FrameReader::Status::End;
  }
  return outcome;
}

std::string ClientSession::Deliver(ReadOutcome& outcome, const Waiter& waiter) {
  const FrameReader::Status status = outcome.status;
  if (status == FrameReader::Status::Timeout) return {};  // the caller's loop sees the deadline
  const FrameHeader& header = outcome.frame.header;
  if (status == FrameReader::Status::Frame &&
      (header.kind == FrameKind::Reply || header.kind == FrameKind::Error)) {
    const auto it = FindWaiter(header.requestId);
    if (it != waiters_.end()) {
      Waiter& target = *it->second;
      target.kind = header.kind;
      target.reply = std::move(outcome.frame.payload);
      target.done = true;
      if (&target != &waiter) target.wake.notify_one();
    } else {
      // A reply nobody waits for belongs to a call that timed out; it is dropped.
      const auto late = std::find(overdue_.begin(), overdue_.end(), header.requestId);
      if (late != overdue_.end()) overdue_.erase(late);
      anyOverdue_.store(!overdue_.empty());
    }
    return {};
  }
  std::string reason;
  if (closed_) {
    reason = closeReason_;  // closed on purpose, which is what woke the read
  } else if (status == FrameReader::Status::End) {
    reason = outcome.error.empty() ? "connection closed by " + description_ : outcome.error;
  } else if (status == FrameReader::Status::Invalid) {
    reason = "bad frame from " + description_ + ": " + outcome.error;
    VORQ_WARNING(reason);
  } else {
    reason = "unexpected frame kind from " + description_;
    VORQ_WARNING(reason);
  }
  return reason;
}

std::shared_ptr<ByteStream> ClientSession::Finish(FrameKind kind,
                                                  std::shared_ptr<ByteStream> reply) {
  if (kind == FrameKind::Error) {
    const ByteStream& text = *reply;
    throw RemoteError(std::string(reinterpret_cast<const char*>(text.Data()), text.Size()));
  }
  return reply;
}

void ClientSession::WakeNextReader() {
  if (reading_) return;
  for (auto& entry : waiters_) {
    if (!entry.second->done) {
      entry.second->wake.notify_one();
      return;
    }
  }
}

bool ClientSession::CloseWith(const std::string& reason) {
  if (closed_) return false;
  closed_.store(true);
  closeReason_ = reason;
  channel_->Shutdown();
  for (auto& entry : waiters_) entry.second->wake.notify_one();
  slotFree_.notify_all();
  return true;
}

void ClientSession::Close() {
  common::MutexLock lock(mutex_);
  CloseWith("connection to " + description_ + " closed");
}

}  // namespace kov::proglibs::vorq::detail
