#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <string>
#include <thread>

#include "common/threadsafety.hpp"
#include "wire/frame.hpp"
#include "wire/framereader.hpp"
#include "wire/outcome.hpp"

// A server's end of a connection is a session, the connection's protocol (the handshake, then
// each request dispatched and its reply written), carried by a carrier, which takes the frames
// from the peer, delivers them to the session and sends what the session answers. There is one
// carrier for each way of carrying: the socket on its server's event loop, the socket on a thread
// of its own (a busy connection), and the shared-memory rings beside the socket. A session is
// held by one carrier at a time (the rings join the event loop's carrier, whose thread runs both),
// and moves between the loop and a thread of its own by a hand-off at one place; SessionHolder
// says who holds it, and in debug builds checks every entry of a carrier against that.
namespace kov::proglibs::vorq::detail {

class ServerCarrier;

// What a carrier delivers to: the session.
class FrameSink {
 public:
  // What the carrier does after a delivery.
  enum class Next {
    More,  // takes the next frame
    Wait,  // a reply is still on its way out: takes the next frame once it is out
    End,   // the connection ended: touches nothing of it any more
  };

  // One whole frame from the peer, which `carrier` holds the session for.
  virtual Next OnFrame(ServerCarrier& carrier, FrameReader::Frame& frame) = 0;
  // A request whose payload does not fit into the server's budget (its bytes are dropped as they
  // come): answered at once with an error reply that says why.
  virtual Next OnRefused(ServerCarrier& carrier, const FrameHeader& request,
                         const std::string& why) = 0;
  // The peer broke the protocol, or stalled (`reason` says how): the connection ends.
  virtual void OnBroken(ServerCarrier& carrier, const std::string& reason) = 0;

 protected:
  ~FrameSink() = default;
};

// What carries a session's frames.
class ServerCarrier {
 public:
  enum class Sent {
    Whole,   // all of it went out now
    Later,   // what did not fit goes out as the peer makes room; no frame is taken meanwhile
    Lost,    // the connection is gone (`reason`: the system's words)
    Broken,  // the peer broke the carrier's protocol (`reason` says how)
  };

  // Sends one reply without waiting for the peer.
  virtual Outcome<Sent> SendReply(const FrameHeader& header, const std::uint8_t* payload) = 0;
  // Takes no more frames and lets go of what it waits on; on the thread that runs it.
  virtual void Close() = 0;
  // Whether the peer is still there as far as the carrier can tell without reading.
  virtual bool PeerThere() = 0;

 protected:
  ~ServerCarrier() = default;
};

// Who holds a session: the one carrier that may run it, and, over shared memory, the rings beside
// it, run by the same thread. For the thread-safety analysis it is a capability that a carrier
// takes by AssertHeldBy on entry, which in debug builds checks that the carrier holds the session
// and that the thread it runs on is the one that ran it since it was last handed over.
class CAPABILITY("session holder") SessionHolder {
 public:
  SessionHolder() = default;
  SessionHolder(const SessionHolder&) = delete;
  SessionHolder& operator=(const SessionHolder&) = delete;

  // The first carrier.
  void HoldBy(const ServerCarrier& carrier) { holder_.store(&carrier, std::memory_order_release); }
  // The one place a session changes hands: `from`, which holds it, gives it to `to`, whose thread
  // is the next to run it. The rings never leave their loop, so a session they joined stays.
  void HandOff(const ServerCarrier& from, const ServerCarrier& to) {
    assert(holder_.load(std::memory_order_relaxed) == &from && joined_ == nullptr);
    (void)from;
#ifndef NDEBUG
    thread_.store(std::thread::id(), std::memory_order_relaxed);
#endif
    holder_.store(&to, std::memory_order_release);
  }
  // `carrier` runs beside the holder on its thread from now on (the rings beside the socket).
  void Join(const ServerCarrier& holder, const ServerCarrier& carrier) {
    assert(holder_.load(std::memory_order_relaxed) == &holder);
    (void)holder;
    joined_ = &carrier;
  }

  // Whether `carrier` holds it now; any thread (a hint there, exact on the holder's).
  bool HeldBy(const ServerCarrier& carrier) const {
    return holder_.load(std::memory_order_acquire) == &carrier;
  }
  bool Joined() const {
    return joined_ != nullptr;
  }

  // `carrier` runs the session on the calling thread: from here on the state it guards may be
  // touched. Debug builds check that it holds it, on the thread that has run it since the last
  // hand-off.
  void AssertHeldBy(const ServerCarrier& carrier) const
      THREAD_ANNOTATION_ATTRIBUTE_(assert_capability(this)) {
    assert(holder_.load(std::memory_order_acquire) == &carrier || joined_ == &carrier);
    (void)carrier;
#ifndef NDEBUG
    std::thread::id expected;
    const std::thread::id self = std::this_thread::get_id();
    if (!thread_.compare_exchange_strong(expected, self, std::memory_order_relaxed)) {
      assert(expected == self);
    }
#endif
  }

 private:
  std::atomic<const ServerCarrier*> holder_{nullptr};
  // Set once on the holder's thread, read there only.
  const ServerCarrier* joined_ = nullptr;
#ifndef NDEBUG
  // The thread that has run the session since the last hand-off.
  mutable std::atomic<std::thread::id> thread_{};
#endif
};

}  // namespace kov::proglibs::vorq::detail
