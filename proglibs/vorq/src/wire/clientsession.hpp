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
#include "wire/framechannel.hpp"
#include "wire/framereader.hpp"

namespace kov::proglibs::vorq::detail {

// The client end of a connection, over whichever channel carries its frames (framechannel.hpp).
//
// There is no I/O thread: the calling thread writes its request and reads replies itself. Of the
// threads waiting for replies, one at a time holds the reader role and reads frames; a reply for
// another caller is handed to that caller (each waiter has its own condition variable), and a
// reader that got its own reply hands the role on to one that is still waiting. No lock is held
// while blocked on the channel, except that only the reader reads and only one writer writes at a
// time. A caller that finds the link to itself (no other call in flight or waiting, none overdue)
// skips all of that: it writes its request and reads its reply with no lock and no table, and a
// caller that comes meanwhile waits for it to finish before it sends its own.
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
  // One caller waiting for its reply. Its fields are read and written with the link's mutex_
  // held (the analysis cannot name a mutex of the enclosing object here).
  struct Waiter {
    std::condition_variable wake;
    bool done = false;
    FrameKind kind = FrameKind::Reply;
    std::shared_ptr<ByteStream> reply;
  };

  // The steps of a call. Enter waits (until `deadline`) for a free pending slot and registers
  // `waiter` under a new request id, which it returns; every way out after that takes the waiter
  // back out with Leave. WriteRequest sends the frame; a failure breaks the link. AwaitReply waits
  // for the reply, reading frames itself whenever nobody else holds the reader role, and returns
  // it (or throws RemoteError for an error reply).
  // `behind` tells whether a request was overdue at that moment; CatchUp then takes the frames
  // that have arrived and throws ConnectionError (taking the waiter out) if one still is.
  // The call of a caller alone on the link (no other call in flight or waiting, none overdue, the
  // link open): it writes its request and reads its reply itself, with no table and no lock, which
  // is what nearly every call of a connection used by one thread at a time is. False when the
  // caller is not alone; it then takes the path through the table.
  bool CallAlone(const ByteStream& request, const Deadline& deadline,
                 std::shared_ptr<ByteStream>& reply) EXCLUDES(mutex_);
  // Gives the path alone back, and wakes the callers that wait in Enter for it.
  void EndAlone() EXCLUDES(mutex_);

  std::uint32_t Enter(Waiter& waiter, const Deadline& deadline, bool& behind) EXCLUDES(mutex_);
  void CatchUp(const Waiter& waiter, std::uint32_t id) EXCLUDES(mutex_);
  void WriteRequest(std::uint32_t id, const ByteStream& request, const Deadline& deadline)
      EXCLUDES(mutex_, writeMutex_);
  std::shared_ptr<ByteStream> AwaitReply(Waiter& waiter, std::uint32_t id, const Deadline& deadline)
      EXCLUDES(mutex_);

  // What one turn in the reader role brought.
  struct ReadOutcome {
    FrameReader::Status status = FrameReader::Status::Invalid;
    FrameReader::Frame frame;
    std::string error;
  };
  // Reads one frame; called by the holder of the reader role with no lock held.
  ReadOutcome ReadFrame(const Deadline& deadline) EXCLUDES(mutex_);
  // One turn in the reader role, which is free: reads one frame (until `deadline`) with the lock
  // let go meanwhile, and hands it on with DeliverOrBreak. Returns what the read came to.
  FrameReader::Status TakeTurn(const Waiter& waiter, std::uint32_t id, const Deadline& deadline)
      REQUIRES(mutex_);
  // Deliver, and where the frame breaks the stream: takes the waiter of `id` out (0: the caller
  // alone, which has none), closes the link, runs onBroken_ for the first to find it broken with
  // the lock let go meanwhile, and throws ConnectionError with the reason.
  void DeliverOrBreak(ReadOutcome& outcome, const Waiter& waiter, std::uint32_t id)
      REQUIRES(mutex_);
  // Hands a reply to its waiter (a reply nobody waits for is dropped). Anything else but a
  // timeout breaks the stream: it returns the reason the link must be broken with, or empty.
  std::string Deliver(ReadOutcome& outcome, const Waiter& waiter) REQUIRES(mutex_);
  // The reply of a call that has come: its stream, or RemoteError for an error reply.
  static std::shared_ptr<ByteStream> Finish(FrameKind kind, std::shared_ptr<ByteStream> reply);
  ConnectionError TimeoutError() const;
  ConnectionError BehindError() const;
  bool IsOverdue(std::uint32_t id) const REQUIRES(mutex_);
  // Records that the call of `id` timed out after its request was sent.
  void MarkOverdue(std::uint32_t id) REQUIRES(mutex_);

  // Takes the waiter of `id` out of the table and gives its slot back.
  void Leave(std::uint32_t id) REQUIRES(mutex_);
  // Takes the waiter of `id` out and closes the link. Returns true for the first caller to find
  // the link broken, which then runs onBroken_ once it has let go of the lock.
  bool Break(std::uint32_t id, const std::string& reason) REQUIRES(mutex_);
  // Break, for a caller that holds no lock, then onBroken_ for the first.
  void BreakFor(std::uint32_t id, const std::string& reason) EXCLUDES(mutex_);
  // Marks the link closed and wakes every waiter; returns true for the first caller.
  bool CloseWith(const std::string& reason) REQUIRES(mutex_);
  void WakeNextReader() REQUIRES(mutex_);

  const std::unique_ptr<FrameChannel> channel_;
  const std::uint32_t maxFrameBytes_;
  const std::size_t maxPending_;
  const std::chrono::milliseconds callTimeout_;
  const bool traceFrames_;  // the wire dump (Settings::traceFrames), read once
  const std::string description_;
  std::function<void()> onBroken_;

  common::Mutex writeMutex_;  // one frame on the wire at a time

  // The path alone and the callers on the other path, which keep out of each other's way: a
  // caller alone holds alone_; the others count themselves in others_ before they start.
  std::atomic<bool> alone_{false};
  std::atomic<int> others_{0};
  // What a caller alone needs to know of the state under mutex_: whether a request is overdue
  // (its late reply is for the other path to take).
  std::atomic<bool> anyOverdue_{false};
  // Whether the link is closed. Set once, under mutex_ with closeReason_; read there and by a
  // caller alone, which holds no lock.
  std::atomic<bool> closed_{false};
  // Request ids of both paths; the other path skips those in use.
  std::atomic<std::uint32_t> nextId_{1};

  common::Mutex mutex_;
  // A pending slot was given back, or the caller alone is done.
  std::condition_variable slotFree_;
  // The calls in flight with their request ids, oldest first: a few at most on most connections,
  // where a search of a short array touches less memory than a tree.
  std::vector<std::pair<std::uint32_t, Waiter*>> waiters_ GUARDED_BY(mutex_);
  bool reading_ GUARDED_BY(mutex_) = false;  // somebody holds the reader role
  std::string closeReason_ GUARDED_BY(mutex_);
  // Requests whose call timed out and whose reply has not arrived, oldest first. At most
  // maxPending_ are kept, the oldest forgotten first: a later one is answered after it anyway.
  std::vector<std::uint32_t> overdue_ GUARDED_BY(mutex_);

  std::vector<std::pair<std::uint32_t, Waiter*>>::iterator FindWaiter(std::uint32_t id)
      REQUIRES(mutex_);
};

}  // namespace kov::proglibs::vorq::detail
