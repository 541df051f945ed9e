#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "shm/link.hpp"
#include "shm/mapping.hpp"
#include "shm/ring.hpp"

// The server's end of the shared-memory link as every system has it: its loop of taking requests.
// What differs between systems (how the mapping is made and handed over, what the sides sleep on,
// the server's doorbell) is in serverend_linux.cpp and serverend_win32.cpp, which build on this.
namespace kov::proglibs::vorq::detail {

// Each ring's size: a few hundred calls' frames, so that callers on several threads rarely wait
// for room; pages that no frame has reached yet cost no memory.
inline constexpr std::uint32_t kShmLinkRingBytes = kShmDefaultRingBytes;
// The server's end, less its doorbell: the system's subclass waits for the doorbell (or for room
// in the reply ring) on the connection's loop and calls Serve when it rang.
class ShmServerLoop : public ShmServerEnd {
 public:
  ShmServerLoop(asio::io_context& io, std::unique_ptr<ShmMapping> mapping, const ShmRing& request,
                const ShmRing& reply, const ShmActivity& activity, std::uint32_t maxFrameBytes);

  void SetStreamSource(FrameReader::StreamSource source) final;
  void SetBudget(FrameBudget* budget) final;
  void Start(std::shared_ptr<void> keepAlive, FrameSink& session) final;
  Outcome<Sent> SendReply(const FrameHeader& header, const std::uint8_t* payload) final;
  // On the connection's thread: takes no more requests and ends the pending wait.
  void Close() final;
  // The socket beside the rings tells whether the client is there: as far as they can tell, it
  // is until it broke them or they were closed.
  bool PeerThere() final { return !stopped_; }

 protected:
  // Writes the rest of a reply that waits for room, then takes what the client has published;
  // `hot`: a request was just served, so the next one is worth a short spin.
  void Serve(bool hot);
  // Once the request ring's consumer has announced that it sleeps on the doorbell: waits for it
  // on the connection's loop, and then, unless stopped meanwhile, calls Serve(false). The wait
  // holds KeepAlive().
  virtual void WaitForDoorbell() = 0;
  // The same once the reply ring's producer has announced that it sleeps for room (ArmRoomWake).
  // At most one of the two waits is pending at a time.
  virtual void WaitForRoom() = 0;
  // Ends the pending wait (on the connection's thread).
  virtual void CloseDoorbell() = 0;

  bool Stopped() const { return stopped_; }
  const std::shared_ptr<void>& KeepAlive() const { return keepAlive_; }
  ShmMapping* Mapping() const { return mapping_.get(); }

 private:
  // Delivers a request taken from the ring (Ok) or refused by the budget (Refused) to the
  // session, then writes what of its reply waits for room; false when the connection ended or a
  // reply still waits.
  bool Deliver(ShmStatus status, ShmRingReader::Frame& frame, const std::string& why);
  // Nothing whole has come yet: spins for it after a request, else arms the doorbell's wake-up
  // and waits for it. True when bytes came after all.
  bool AwaitBytes(bool& hot, std::uint32_t taken);
  // Writes what the client has made room for of the reply that waits: true once all of it is
  // out, false while it still waits (a wait for room is then pending) or the connection broke.
  // `fresh`: the reply was just made (rather than woken for).
  bool SendHeld(bool fresh);
  // While the client owes the next move (room for the reply that waits, or the rest of a
  // request begun): a timer that closes the connection once it has moved nothing for the stall
  // limit.
  void WatchForStall();
  void OnStallTimer();
  // Tells the client what this end does now (ShmActivityState), with the count moved on: it
  // spins for its reply only while the state is Busy or Polling and the count moves.
  void Publish(std::uint32_t state);

  asio::io_context& io_;
  const std::unique_ptr<ShmMapping> mapping_;  // outlives the rings that point into it
  ShmRingReader reader_;
  ShmRingWriter writer_;
  ShmWord* const activity_;  // the server's activity word, ours alone to write
  std::uint32_t steps_ = 0;  // its count
  FrameSink* session_ = nullptr;
  std::shared_ptr<void> keepAlive_;
  bool stopped_ = false;
  // A reply that waits for room: its header's bytes, then its payload's; and how much of it went.
  std::vector<std::uint8_t> held_;
  std::uint64_t heldDone_ = 0;
  // When the client last moved what it owes.
  ShmClock::time_point movedAt_{};
  asio::steady_timer stallTimer_;
  bool watching_ = false;
};

}  // namespace kov::proglibs::vorq::detail
