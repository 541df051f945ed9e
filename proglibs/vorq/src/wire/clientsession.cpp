#include "wire/clientsession.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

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
      concurrentWrites_(channel_->TakesConcurrentWrites()),
      description_(std::move(description)),
      onBroken_(std::move(onBroken)),
      spin_([channel = channel_.get()](const std::atomic<std::uint32_t>& word, std::uint32_t seen) {
        channel->SpinForReply(word, seen);
      }),
      slots_(maxPending_) {}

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
  // Counted from here to the end of the call: a caller that gives the reader role back looks for
  // one to offer it to only while another is counted.
  callers_.fetch_add(1);
  struct Counted {
    std::atomic<int>& count;
    ~Counted() { count.fetch_sub(1); }
  } counted{callers_};
  bool behind = false;
  const std::uint32_t id = Enter(deadline, behind);
  // From here on the call holds its slot; every way out gives it back.
  if (behind) CatchUp(id);
  WriteRequest(id, *request, deadline);
  return AwaitReply(id, deadline);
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

ConnectionError ClientSession::ClosedError() {
  common::MutexLock lock(mutex_);
  return ConnectionError(closeReason_);
}

bool ClientSession::MarkOverdue(std::uint32_t id) {
  // Under the lock with the list: a late reply that comes at once is noted after this.
  common::MutexLock lock(mutex_);
  if (!slots_.MarkOverdue(id)) return false;
  overdue_.push_back(id);
  anyOverdue_.store(true);
  return true;
}

void ClientSession::NoteLateReply(std::uint32_t id) {
  {
    common::MutexLock lock(mutex_);
    const auto late = std::find(overdue_.begin(), overdue_.end(), id);
    if (late == overdue_.end()) return;  // a stray reply, or the call was forgotten
    overdue_.erase(late);
    anyOverdue_.store(!overdue_.empty());
  }
  // Its late reply freed the slot.
  SlotFreed();
}

void ClientSession::Leave(std::uint32_t id) {
  slots_.Release(id);
  SlotFreed();
}

void ClientSession::SlotFreed() {
  // Against a caller in TakeSlot, which counts itself and then looks at the slots.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (slotWaiters_.load() == 0) return;
  common::MutexLock lock(mutex_);
  slotFree_.notify_all();
}

std::uint32_t ClientSession::Enter(const Deadline& deadline, bool& behind) {
  const std::uint32_t id = TakeSlot(deadline);
  // After the slot is taken: a link that closes from here on breaks it too.
  if (closed_.load()) {
    Leave(id);
    throw ClosedError();
  }
  behind = anyOverdue_.load();
  return id;
}

std::uint32_t ClientSession::TakeSlot(const Deadline& deadline) {
  for (;;) {
    if (closed_.load()) throw ClosedError();
    const std::uint32_t id = slots_.Take(true);
    if (id != 0) return id;
    common::UniqueMutexLock lock(mutex_);
    // Every slot taken: the oldest overdue call is forgotten first, if there is one.
    bool forgot = false;
    while (!forgot && !overdue_.empty()) {
      forgot = slots_.Forget(overdue_.front());
      overdue_.erase(overdue_.begin());
    }
    anyOverdue_.store(!overdue_.empty());
    if (forgot) continue;
    slotWaiters_.fetch_add(1);
    struct Counted {
      std::atomic<int>& count;
      ~Counted() { count.fetch_sub(1); }
    } counted{slotWaiters_};
    // Against SlotFreed: counted, then the slots looked at again with the lock held.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::uint32_t again = slots_.Take(true);
    if (again != 0) return again;
    if (closed_.load()) continue;
    if (deadline) {
      if (lock.WaitUntil(slotFree_, *deadline) == std::cv_status::timeout) throw TimeoutError();
    } else {
      lock.Wait(slotFree_);
    }
  }
}

void ClientSession::CatchUp(std::uint32_t id) {
  // Only what has arrived: the deadline has passed already. Somebody else in the reader role
  // delivers the frames instead.
  if (TakeRole()) {
    while (anyOverdue_.load() && !closed_.load() && DeliverOneArrived()) {
    }
    GiveRoleBack();
  }
  if (closed_.load()) {
    Leave(id);
    throw ClosedError();
  }
  if (anyOverdue_.load()) {
    Leave(id);
    HandRoleOn();
    throw BehindError();
  }
}

void ClientSession::Send(const FrameHeader& header, const ByteStream& request,
                         const Deadline& deadline) {
  channel_->Write(header, request.Data(), deadline);
  if (traceFrames_)
    Dump(description_, FrameDirection::Sent, header, request.Data(), request.Size());
}

void ClientSession::WriteRequest(std::uint32_t id, const ByteStream& request,
                                 const Deadline& deadline) {
  FrameHeader header;
  header.length = static_cast<std::uint32_t>(request.Size());
  header.requestId = id;
  header.kind = FrameKind::Request;
  try {
    if (concurrentWrites_) {
      Send(header, request, deadline);
    } else {
      common::MutexLock writeLock(writeMutex_);
      Send(header, request, deadline);
    }
  } catch (const ConnectionError& e) {
    Leave(id);
    HandRoleOn();
    BreakWith(e.what());
    // The reason the link closed with, which may be another caller's: a write that finds the
    // channel shut by a reader that saw the peer go says only that it is shut.
    throw ClosedError();
  }
}

bool ClientSession::TakeRole() {
  return !reading_.load() && !reading_.exchange(true);
}

void ClientSession::GiveRoleBack() {
  reading_.store(false);
  // Against a caller that counted itself, took its slot and then found the role held: of its look
  // and this one, one sees the other. A caller alone on the connection (only itself counted)
  // makes no look at the slots.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (callers_.load() > 1) slots_.OfferRole();
}

void ClientSession::HandRoleOn() {
  // As GiveRoleBack: a caller counted later takes the role itself if it finds it free.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!reading_.load() && callers_.load() > 1) slots_.OfferRole();
}

std::shared_ptr<ByteStream> ClientSession::AwaitReply(std::uint32_t id, const Deadline& deadline) {
  // From here on the role may be offered to this call. Against a reader that gives the role back:
  // the mark goes, then the role is looked at.
  slots_.Sent(id);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (;;) {
    if (TakeRole()) {
      FrameReader::Frame own;
      const bool mine = ReadFor(id, deadline, own);
      // Given back before the role: a second reply with this id, which only a hostile server
      // sends, is then dropped as one nobody waits for.
      if (mine) slots_.Release(id);
      DeliverArrived();
      GiveRoleBack();
      if (mine) {
        SlotFreed();
        return Finish(own.header.kind, std::move(own.payload));
      }
    }
    switch (slots_.Await(id, deadline, spin_)) {
      case CallSlots::Waited::Done: {
        std::shared_ptr<ByteStream> reply;
        const FrameKind kind = slots_.Finish(id, reply);
        SlotFreed();
        HandRoleOn();
        return Finish(kind, std::move(reply));
      }
      case CallSlots::Waited::Role:
        continue;
      case CallSlots::Waited::Broken:
        Leave(id);
        throw ClosedError();
      case CallSlots::Waited::Timeout:
        if (!MarkOverdue(id)) continue;  // the reply came just now
        HandRoleOn();
        throw TimeoutError();
    }
  }
}

bool ClientSession::ReadFor(std::uint32_t id, const Deadline& deadline, FrameReader::Frame& own) {
  while (!slots_.Answered(id) && !closed_.load()) {
    ReadOutcome outcome = ReadFrame(deadline);
    if (outcome.status == FrameReader::Status::Timeout) return false;  // Await sees the deadline
    const FrameHeader& header = outcome.frame.header;
    if (outcome.status == FrameReader::Status::Frame && header.requestId == id &&
        (header.kind == FrameKind::Reply || header.kind == FrameKind::Error)) {
      own = std::move(outcome.frame);
      return true;
    }
    const std::string reason = Deliver(outcome);
    if (!reason.empty()) {
      BreakWith(reason);
      return false;
    }
  }
  return false;
}

void ClientSession::DeliverArrived() {
  // The replies that have come behind the reader's own: over shared memory the server has often
  // written the next caller's before the reader is done with its own, and one store into that
  // caller's slot costs less than handing it the role, which it would take only to read them.
  // What has arrived and no more, and at most one frame a caller on the connection, so that a
  // server that sends stray replies cannot keep a caller from its own. Over a socket a look at
  // what has arrived may cost a system call, and the channel that takes concurrent writes is the
  // ring's.
  if (!concurrentWrites_) return;
  for (int left = callers_.load() - 1; left > 0 && !closed_.load() && DeliverOneArrived(); --left) {
  }
}

bool ClientSession::DeliverOneArrived() {
  ReadOutcome outcome = ReadFrame(Clock::now());
  if (outcome.status == FrameReader::Status::Timeout) return false;
  const std::string reason = Deliver(outcome);
  if (reason.empty()) return true;
  BreakWith(reason);
  return false;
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
    // Whatever went wrong, the reader gives the role back and the link breaks.
    outcome.error = e.what();
    outcome.status = FrameReader::Status::End;
  }
  return outcome;
}

std::string ClientSession::Deliver(ReadOutcome& outcome) {
  const FrameReader::Status status = outcome.status;
  if (status == FrameReader::Status::Timeout) return {};  // the caller's loop sees the deadline
  const FrameHeader& header = outcome.frame.header;
  if (status == FrameReader::Status::Frame &&
      (header.kind == FrameKind::Reply || header.kind == FrameKind::Error)) {
    // The id is read once, here, from the frame's header; the table checks it.
    const std::uint32_t id = header.requestId;
    switch (slots_.Deliver(id, header.kind, std::move(outcome.frame.payload))) {
      case CallSlots::Delivered::ToCaller:
        return {};
      case CallSlots::Delivered::Late:
        // A reply nobody waits for belongs to a call that timed out; it is dropped.
        NoteLateReply(id);
        return {};
      case CallSlots::Delivered::Unknown:
        break;
    }
    std::string reason = "bad frame from " + description_ + ": a reply to request " +
                         std::to_string(id) + ", which was never made";
    VORQ_WARNING(reason);
    return reason;
  }
  std::string reason;
  if (closed_.load()) {
    reason = ClosedError().what();  // closed on purpose, which is what woke the read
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

bool ClientSession::CloseWith(const std::string& reason) {
  {
    common::MutexLock lock(mutex_);
    if (closed_.load()) return false;
    closeReason_ = reason;
    closed_.store(true);
    slotFree_.notify_all();
  }
  channel_->Shutdown();
  // After closed_: a caller that takes a slot from here on sees it closed; one that took its slot
  // before is woken here.
  slots_.BreakAll();
  return true;
}

void ClientSession::BreakWith(const std::string& reason) {
  if (CloseWith(reason) && onBroken_) onBroken_();
}

void ClientSession::Close() {
  CloseWith("connection to " + description_ + " closed");
}

}  // namespace kov::proglibs::vorq::detail
