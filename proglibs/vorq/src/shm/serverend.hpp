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
#include "shm/poller.hpp"
#include "shm/ring.hpp"

// The server's end of the shared-memory link as every system has it: its loop of taking requests.
// What differs between systems (how the mapping is made and handed over, what the sides sleep on,
// the server's doorbell) is in serverend_linux.cpp and serverend_win32.cpp, which build on this.
namespace kov::proglibs::vorq::detail {

// Each ring's size: a few hundred calls' frames, so that callers on several threads rarely wait
// for room; pages that no frame has reached yet cost no memory.
inline constexpr std::uint32_t kShmLinkRingBytes = kShmDefaultRingBytes;
// The server's end, less its doorbell: the system's subclass waits for the doorbell (or for room
// in the reply ring) on the connection's loop and calls Serve when it rang. While it is busy it is
// in its loop thread's hot set (`poller`) instead, which looks at its rings in turn with the other
// busy connections of the thread, and arms the doorbell only once it leaves the set.
class ShmServerLoop : public ShmServerEnd, private ShmPolled {
 public:
  ShmServerLoop(asio::io_context& io, ShmPoller& poller, std::unique_ptr<ShmMapping> mapping,
                const ShmRing& request, const ShmRing& reply, const ShmActivity& activity,
                std::uint32_t maxFrameBytes);
  ~ShmServerLoop() override;
  ShmServerLoop(const ShmServerLoop&) = delete;
  ShmServerLoop& operator=(const ShmServerLoop&) = delete;

  void SetStreamSource(FrameReader::StreamSource source) final;
  void SetBudget(FrameBudget* budget) final;
  void Start(std::shared_ptr<void> keepAlive, FrameSink& session) final;
  Outcome<Sent> SendReply(const FrameHeader& header, const std::uint8_t* payload) final;
  // On the connection's thread: takes no more requests and ends the pending wait.
  void Close() final;
  // The socket beside the rings tells whether the client is there: as far as they can tell, it
  // is until it broke them or they were closed.
  bool PeerThere() final { return !stopped_; }

  // Whether its loop thread looks at it in its passes (for tests).
  bool HotForTesting() const { return InHotSet(); }

 protected:
  // Writes the rest of a reply that waits for room, then takes what the client has published; once
  // nothing more can be done now, it stays in (or joins) the hot set when it did work just now or
  // was there already, and sleeps on its doorbell otherwise.
  void Serve();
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
  // What the loop thread's passes ask (ShmPolled).
  bool Look(ShmClock::time_point now) override;
  void Sleep() override;
  // Delivers a request taken from the ring (Ok) or refused by the budget (Refused) to the
  // session, then writes what of its reply waits for room; false when the connection ended or a
  // reply still waits.
  bool Deliver(ShmStatus status, ShmRingReader::Frame& frame, const std::string& why);
  // Nothing more to do now: into the hot set if it `worked` (or is there), else to sleep.
  void Rest(bool worked);
  // Arms the doorbell (or the wake-up for room, while a reply waits) and waits for it; when the
  // client published (or made room) meanwhile, serves on instead, from the loop.
  void Doze();
  // Writes what the client has made room for of the reply that waits: true once all of it is
  // out, false while it still waits (it rests meanwhile, in the hot set if it `worked` or moved
  // some of it) or the connection broke.
  bool SendHeld(bool worked);
  // While the client owes the next move (room for the reply that waits, or the rest of a
  // request begun): a timer that closes the connection once it has moved nothing for the stall
  // limit.
  void WatchForStall();
  void OnStallTimer();
  // Tells the client what this end does now (ShmActivityState), with the count moved on: it
  // spins for its reply only while the state is Busy or Polling and the count moves.
  void Publish(std::uint32_t state);

  asio::io_context& io_;
  ShmPoller& poller_;
  const std::unique_ptr<ShmMapping> mapping_;  // outlives the rings that point into it
  ShmRingReader reader_;
  ShmRingWriter writer_;
  ShmWord* const activity_;              // the server's activity word, ours alone to write
  const ShmWord* const clientActivity_;  // the client's, a hint and nothing more
  std::uint32_t steps_ = 0;              // our count
  ShmHotWatch watch_;                    // when it leaves the hot set
  ShmClock::time_point polledAt_{};      // when a pass last moved our count
  // A turn of requests was served and more may be there already: the next look serves on
  // without waiting for the head to move.
  bool more_ = false;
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
