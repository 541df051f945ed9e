#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection.hpp"
#include "socket/framereader.hpp"
#include "socket/socket.hpp"
#include "vorq/errors.hpp"
#include "vorq/socketbackend.hpp"

namespace kov::proglibs::vorq::detail {

// The client end of a socket connection.
//
// There is no I/O thread: the calling thread writes its request and reads replies itself. Of the
// threads waiting for replies, one at a time holds the reader role and reads frames; a reply for
// another caller is handed to that caller (each waiter has its own condition variable), and a
// reader that got its own reply hands the role on to one that is still waiting. With a single
// caller this is a write and a read on the calling thread, nothing else. No lock is held while
// blocked on the socket, except that only the reader reads and only one writer writes at a time.
class SocketClientLink final : public Link {
 public:
  // `onBroken` runs (with no lock held) once, when the link finds the peer gone; the backend uses
  // it to close the Connection, which drops its tables and tells the owner.
  SocketClientLink(std::unique_ptr<Socket> socket, const Settings& settings,
                   std::string description, std::function<void()> onBroken);
  ~SocketClientLink() override;

  // Where reply streams come from (see FrameReader::SetStreamSource). Set before the first call.
  void SetStreamSource(FrameReader::StreamSource source) {
    reader_.SetStreamSource(std::move(source));
  }

  std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> request) override;
  void Close() override;
  std::string Describe() const override { return description_; }

 private:
  struct Waiter {
    std::condition_variable wake;
    bool done = false;
    FrameKind kind = FrameKind::Reply;
    std::shared_ptr<ByteStream> reply;
  };

  // The steps of a call. Enter waits (until `deadline`) for a free pending slot and registers
  // `waiter` under a new request id, which it returns; every way out after that takes the waiter
  // back out with LeaveLocked. WriteRequest sends the frame; a failure breaks the link.
  // AwaitReply waits for the reply, reading frames itself whenever nobody else holds the reader
  // role, and returns it (or throws RemoteError for an error reply).
  std::uint32_t Enter(Waiter& waiter, const Deadline& deadline);
  void WriteRequest(std::uint32_t id, const ByteStream& request);
  std::shared_ptr<ByteStream> AwaitReply(Waiter& waiter, std::uint32_t id,
                                         const Deadline& deadline);
  // With the lock held on entry and on return, but not while it reads: takes the reader role,
  // reads one frame and hands a reply to its waiter. A frame that breaks the stream breaks the
  // link and throws ConnectionError.
  void ReadOneFrameLocked(std::unique_lock<std::mutex>& lock, Waiter& waiter, std::uint32_t id,
                          const Deadline& deadline);
  std::shared_ptr<ByteStream> Finish(Waiter& waiter);
  ConnectionError TimeoutError() const;

  // Takes the waiter of `id` out of the table and gives its slot back.
  void LeaveLocked(std::uint32_t id);
  // Takes the waiter of `id` out, closes the link and, for the first caller to find the link
  // broken, runs onBroken_ with the lock let go (it is not taken again).
  void BreakLocked(std::unique_lock<std::mutex>& lock, std::uint32_t id, const std::string& reason);
  // Marks the link closed and wakes every waiter; returns true for the first caller.
  bool CloseLocked(const std::string& reason);
  void WakeNextReaderLocked();

  const std::unique_ptr<Socket> socket_;
  const std::uint32_t maxFrameBytes_;
  const std::size_t maxPending_;
  const std::chrono::milliseconds callTimeout_;
  const std::string description_;
  std::function<void()> onBroken_;

  std::mutex writeMutex_;  // one frame on the wire at a time

  std::mutex mutex_;
  std::condition_variable slotFree_;          // a pending slot was given back
  std::map<std::uint32_t, Waiter*> waiters_;  // guarded by mutex_; by request id
  std::uint32_t nextId_ = 1;                  // guarded by mutex_
  bool reading_ = false;                      // guarded by mutex_; somebody holds the reader role
  bool closed_ = false;                       // guarded by mutex_
  std::string closeReason_;                   // guarded by mutex_
  FrameReader reader_;                        // used only by the thread holding the reader role

  // Table nodes of finished calls, reused by the next ones so that a call does not allocate
  // one; at most one per call that was ever in flight at the same time. Guarded by mutex_.
  std::vector<decltype(waiters_)::node_type> spareNodes_;
};

}  // namespace kov::proglibs::vorq::detail
