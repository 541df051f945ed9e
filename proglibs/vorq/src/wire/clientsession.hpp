#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/threadsafety.hpp"
#include "connection.hpp"
#include "os/socket.hpp"
#include "vorq/errors.hpp"
#include "vorq/socketbackend.hpp"
#include "wire/callslots.hpp"
#include "wire/framechannel.hpp"
#include "wire/framereader.hpp"

namespace kov::proglibs::vorq::detail {

// The client end of a connection, over whichever channel carries its frames (framechannel.hpp).
//
// There is no I/O thread: the calling thread writes its request and reads replies itself. Each
// call in flight has a slot in a table (CallSlots) whose index and generation make its request
// id. Of the threads waiting for replies, one at a time holds the reader role and reads frames; a
// reply for another caller reaches that caller's slot by its id with one store, which a caller
// that spins sees at once and one that sleeps is woken for. A reader that got its own reply
// offers the role to a caller still waiting, so that somebody reads while somebody waits. No lock
// is taken on that path; writes go out one at a time unless the channel takes concurrent writes.
// Every caller sends its request at once, whoever reads: the server finds a second caller's
// request there when the first reply leaves. The role is taken only once the request is out, so
// that a caller whose request waits for room in the ring never holds up the replies that would
// make it (a server that writes a reply bigger than its ring waits for it to be read). A reader
// that has its own reply first delivers the replies that have arrived behind it, which spares
// their callers the role. A caller alone on the connection makes no look at the slots of others.
//
// Timeouts. A call waits at most the call timeout for its reply, then fails with ConnectionError;
// its request may still run on the server, and it is overdue until its reply arrives (that late
// reply is dropped). The server runs the requests of one connection in order, so nothing sent
// behind an overdue request can be answered before it. The rule is therefore: a call made while
// an earlier request is overdue does not wait for the server. It first takes the frames that have
// already arrived; if the overdue replies are among them it goes ahead with its own full timeout,
// and otherwise it fails at once with ConnectionError, without sending its request. A server that
// stalls costs its callers one timeout, not one per call: the release a proxy sends at exit after
// a timed-out call returns at once. A connection whose overdue replies come in is back to normal.
// An overdue call keeps its slot until its reply comes; when every slot is taken, the oldest
// overdue call is forgotten, so that a server that never answers cannot use the table up.
class ClientSession final : public ClientLink {
 public:
  // `onBroken` runs (with no lock held) once, when the link finds the peer gone; the backend uses
  // it to close the Connection, which drops its tables and tells the owner.
  ClientSession(std::unique_ptr<FrameChannel> channel, const Settings& settings,
                std::string description, std::function<void()> onBroken);
  ~ClientSession() override;

  // Where reply streams come from (see FrameReader::SetStreamSource). Set before the first call.
  void SetStreamSource(FrameReader::StreamSource source) {
    channel_->SetStreamSource(std::move(source));
  }

  std::shared_ptr<ByteStream> Call(const std::shared_ptr<ByteStream>& request) override;
  void Close() override;
  std::string Describe() const override { return description_; }

 private:
  // The steps of a call. Enter waits (until `deadline`) for a free slot, and returns the call's id;
  // every way out after that gives the slot back. `behind` tells whether a request was overdue at
  // that moment; CatchUp then takes the frames that have arrived and throws ConnectionError if one
  // still is. WriteRequest sends the frame; a failure breaks the link. AwaitReply waits for the
  // reply, reading frames itself whenever nobody else holds the reader role, and returns it (or
  // throws RemoteError for an error reply).
  std::uint32_t Enter(const Deadline& deadline, bool& behind) EXCLUDES(mutex_);
  std::uint32_t TakeSlot(const Deadline& deadline) EXCLUDES(mutex_);
  void CatchUp(std::uint32_t id) EXCLUDES(mutex_);
  void WriteRequest(std::uint32_t id, const ByteStream& request, const Deadline& deadline)
      EXCLUDES(mutex_, writeMutex_);
  void Send(const FrameHeader& header, const ByteStream& request, const Deadline& deadline);
  std::shared_ptr<ByteStream> AwaitReply(std::uint32_t id, const Deadline& deadline)
      EXCLUDES(mutex_);

  // The reader role: taken with one exchange when free; given back with an offer to a caller that
  // waits, so that one of them reads next.
  bool TakeRole();
  void GiveRoleBack();
  // After a call left its slot in a way that may have cost a role offer made to it: offers the
  // role again if nobody holds it.
  void HandRoleOn();
  // In the reader role: reads and delivers frames until the call of `id` is answered, the
  // deadline passes or the link breaks. The call's own reply is not delivered to its slot but
  // taken here, into `own` (true): the reader that reads its own reply needs no store to wake
  // itself, which is every call of a caller alone on the connection.
  bool ReadFor(std::uint32_t id, const Deadline& deadline, FrameReader::Frame& own)
      EXCLUDES(mutex_);
  // In the reader role, once its own reply is in: delivers the replies that have arrived already,
  // while other callers wait.
  void DeliverArrived() EXCLUDES(mutex_);
  // One frame that has already arrived, read and delivered: false when none had, or when the
  // link broke on it.
  bool DeliverOneArrived() EXCLUDES(mutex_);

  // What one read brought.
  struct ReadOutcome {
    FrameReader::Status status = FrameReader::Status::Invalid;
    FrameReader::Frame frame;
    std::string error;
  };
  // Reads one frame; called by the holder of the reader role.
  ReadOutcome ReadFrame(const Deadline& deadline) EXCLUDES(mutex_);
  // Hands a reply to its caller's slot (a reply nobody waits for is dropped). Anything else but a
  // timeout breaks the stream: it returns the reason the link must be broken with, or empty.
  std::string Deliver(ReadOutcome& outcome) EXCLUDES(mutex_);
  // The reply of a call that has come: its stream, or RemoteError for an error reply.
  static std::shared_ptr<ByteStream> Finish(FrameKind kind, std::shared_ptr<ByteStream> reply);
  ConnectionError TimeoutError() const;
  ConnectionError BehindError() const;
  ConnectionError ClosedError() EXCLUDES(mutex_);
  // Records that the call of `id` timed out after its request was sent; false when its reply came
  // meanwhile.
  bool MarkOverdue(std::uint32_t id) EXCLUDES(mutex_);
  // A reply that no call waited for: if it was an overdue call's, that call is no longer overdue.
  void NoteLateReply(std::uint32_t id) EXCLUDES(mutex_);
  // The slot of `id` back (a call that will not wait for its reply), then SlotFreed.
  void Leave(std::uint32_t id) EXCLUDES(mutex_);
  // Wakes a caller that waits in Enter for a free slot, if any does.
  void SlotFreed() EXCLUDES(mutex_);

  // Closes the link with `reason` and ends every wait; returns true for the first caller.
  bool CloseWith(const std::string& reason) EXCLUDES(mutex_);
  // CloseWith, then onBroken_ for the first (with no lock held).
  void BreakWith(const std::string& reason) EXCLUDES(mutex_);

  const std::unique_ptr<FrameChannel> channel_;
  const std::uint32_t maxFrameBytes_;
  const std::size_t maxPending_;
  const std::chrono::milliseconds callTimeout_;
  const bool traceFrames_;       // the wire dump (Settings::traceFrames), read once
  const bool concurrentWrites_;  // the channel's, read once
  const std::string description_;
  std::function<void()> onBroken_;
  // How a caller spins on its slot: by the channel's rule.
  const CallSlots::Spin spin_;

  common::Mutex writeMutex_;  // one frame on the wire at a time, where the channel needs it

  // The callers in a call, counted before they take a slot: a reader that gives the role back
  // looks at the slots for a caller to offer it to only when it is not alone.
  std::atomic<int> callers_{0};
  // Whether a request is overdue: a caller then catches up first. Set and cleared under mutex_ with
  // overdue_.
  std::atomic<bool> anyOverdue_{false};
  // Whether the link is closed. Set once, under mutex_ with closeReason_; read anywhere.
  std::atomic<bool> closed_{false};
  // Somebody holds the reader role.
  std::atomic<bool> reading_{false};
  // Callers that wait in Enter for a free slot.
  std::atomic<int> slotWaiters_{0};

  CallSlots slots_;

  common::Mutex mutex_;
  // A slot was given back, or the link closed.
  std::condition_variable slotFree_;
  std::string closeReason_ GUARDED_BY(mutex_);
  // Requests whose call timed out and whose reply has not arrived, oldest first.
  std::vector<std::uint32_t> overdue_ GUARDED_BY(mutex_);
};

}  // namespace kov::proglibs::vorq::detail
