#include "wire/clientsession.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "log.hpp"
#include "os/cpurelax.hpp"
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

// How long a caller that finds another alone on the link looks at it before it sleeps: the one
// alone is in the middle of a call, which over shared memory takes a microsecond or two.
constexpr std::chrono::microseconds kAloneSpin{20};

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
  std::shared_ptr<ByteStream> reply;
  if (CallAlone(*request, deadline, reply)) return reply;
  // Counted from here to the end of the call, so that no caller takes the path alone meanwhile.
  others_.fetch_add(1);
  struct Counted {
    std::atomic<int>& count;
    ~Counted() { count.fetch_sub(1); }
  } counted{others_};
  bool behind = false;
  const std::uint32_t id = Enter(deadline, behind);
  // From here on the call holds its slot; every way out gives it back.
  if (behind) CatchUp(id);
  WriteRequest(id, *request, deadline);
  return AwaitReply(id, deadline);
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
  // A slot for the id, so that the ids of both paths never meet; nobody else reads meanwhile, so
  // the reply is taken here and never delivered to the slot.
  const std::uint32_t id = slots_.Take(true);
  if (id == 0) return false;
  FrameHeader header;
  header.length = static_cast<std::uint32_t>(request.Size());
  header.requestId = id;
  header.kind = FrameKind::Request;
  try {
    // No writer but this one: the others wait at their entry until it is done.
    Send(header, request, deadline);
  } catch (const ConnectionError& e) {
    Leave(id);
    BreakWith(e.what());
    throw;
  }
  for (;;) {
    ReadOutcome outcome = ReadFrame(deadline);
    const FrameHeader& got = outcome.frame.header;
    if (outcome.status == FrameReader::Status::Frame && got.requestId == id &&
        (got.kind == FrameKind::Reply || got.kind == FrameKind::Error)) {
      Leave(id);
      reply = Finish(got.kind, std::move(outcome.frame.payload));
      return true;
    }
    if (outcome.status == FrameReader::Status::Timeout) {
      MarkOverdue(id);
      throw TimeoutError();
    }
    // Nobody else waits: a stray reply is dropped as on the other path, anything else breaks the
    // link.
    const std::string reason = Deliver(outcome);
    if (!reason.empty()) {
      Leave(id);
      BreakWith(reason);
      throw ConnectionError(reason);
    }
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
  // Also while a caller is on the path alone: it reads and writes the channel with no lock.
  AwaitAlone(deadline);
  const std::uint32_t id = TakeSlot(deadline);
  // After the slot is taken: a link that closes from here on breaks it too.
  if (closed_.load()) {
    Leave(id);
    throw ClosedError();
  }
  behind = anyOverdue_.load();
  return id;
}

void ClientSession::AwaitAlone(const Deadline& deadline) {
  const Clock::time_point spun = Clock::now() + kAloneSpin;
  while (alone_.load() && Clock::now() < spun) {
    for (int i = 0; i < 64 && alone_.load(); ++i) CpuRelax();
  }
  if (!alone_.load()) return;
  common::UniqueMutexLock lock(mutex_);
  while (!closed_.load() && alone_.load()) {
    if (deadline) {
      if (lock.WaitUntil(slotFree_, *deadline) == std::cv_status::timeout) throw TimeoutError();
    } else {
      lock.Wait(slotFree_);
    }
  }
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
    while (anyOverdue_.load() && !closed_.load()) {
      ReadOutcome outcome = ReadFrame(Clock::now());
      if (outcome.status == FrameReader::Status::Timeout) break;
      const std::string reason = Deliver(outcome);
      if (!reason.empty()) {
        BreakWith(reason);
        break;
      }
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
    throw;
  }
}

bool ClientSession::TakeRole() {
  return !reading_.load() && !reading_.exchange(true);
}

void ClientSession::GiveRoleBack() {
  reading_.store(false);
  // Against a caller that took its slot and then found the role held: of its look and this
  // offer, one sees the other.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  slots_.OfferRole();
}

void ClientSession::HandRoleOn() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!reading_.load()) slots_.OfferRole();
}

std::shared_ptr<ByteStream> ClientSession::AwaitReply(std::uint32_t id, const Deadline& deadline) {
  // From here on the role may be offered to this call. Against a reader that gives the role back:
  // the mark goes, then the role is looked at.
  slots_.Sent(id);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (;;) {
    if (TakeRole()) {
      ReadFor(id, deadline);
      GiveRoleBack();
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

void ClientSession::ReadFor(std::uint32_t id, const Deadline& deadline) {
  while (!slots_.Answered(id) && !closed_.load()) {
    ReadOutcome outcome = ReadFrame(deadline);
    if (outcome.status == FrameReader::Status::Timeout) return;  // Await sees the deadline
    const std::string reason = Deliver(outcome);
    if (!reason.empty()) {
      BreakWith(reason);
      return;
    }
  }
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
