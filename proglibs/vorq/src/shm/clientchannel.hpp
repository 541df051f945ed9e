#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "os/socket.hpp"
#include "runtimestats.hpp"
#include "shm/mapping.hpp"
#include "shm/multiwriter.hpp"
#include "shm/ring.hpp"
#include "shm/spin.hpp"
#include "wire/framechannel.hpp"

// The client's end of the shared-memory link: once the server's ack handed over the mapping and
// its wake-ups, requests go into the request ring and replies come from the reply ring, with the
// socket kept open beside them as the liveness channel. How the mapping is opened differs between
// systems (AttachShmClientChannel in clientchannel_linux.cpp and clientchannel_win32.cpp); the
// channel over the rings does not.
namespace kov::proglibs::vorq::detail {

class ShmClientChannel final : public FrameChannel {
 public:
  // Over `request` and `reply`, which point into `mapping`, with the two sides' `activity` words
  // there; `socket` stays open beside them as the liveness channel. `doorbellFd`: the eventfd a
  // server asleep in its loop asks to be woken through (-1 where the system has none). Every wait
  // spins only while the server says it works (its activity word) and with one of `seats`.
  ShmClientChannel(std::unique_ptr<Socket> socket, std::unique_ptr<ShmMapping> mapping,
                   const ShmRing& request, const ShmRing& reply, const ShmActivity& activity,
                   int doorbellFd, std::uint32_t maxFrameBytes,
                   std::shared_ptr<ShmSpinSeats> seats);
  ~ShmClientChannel() override;
  ShmClientChannel(const ShmClientChannel&) = delete;
  ShmClientChannel& operator=(const ShmClientChannel&) = delete;

  void SetStreamSource(FrameReader::StreamSource source) override;
  void Write(const FrameHeader& header, const std::uint8_t* payload,
             const Deadline& deadline) override;
  FrameReader::Outcome Read(std::uint32_t maxPayload, const Deadline& deadline,
                            FrameReader::Frame& out) override;
  void Shutdown() override;
  // Any number of callers write at once, each frame reserving its place in the request ring.
  bool TakesConcurrentWrites() const override { return true; }
  void SpinForReply(const std::atomic<std::uint32_t>& word, std::uint32_t seen) override;

 private:
  // This end's activity word, for the server: Busy from a request on, with the count moved on by
  // each request, and Idle once every request written has had its reply read.
  void Requested();
  void Answered();
  void Publish(std::uint32_t state);
  // Spins while `word` holds `seen`, the server works and a seat is free: true once it moved.
  bool SpinWhileServerWorks(const ShmWord& word, std::uint32_t seen);

  const std::unique_ptr<Socket> socket_;
  const std::unique_ptr<ShmMapping> mapping_;  // outlives the rings that point into it
  std::atomic<bool> shut_{false};
  // The request and reply rings' words that this end sleeps on, for Shutdown's wake-ups.
  const ShmRing request_;
  const ShmRing reply_;
  ShmRingMultiWriter writer_;  // any number of writers at once
  ShmRingReader reader_;       // the one reader at a time
  const ShmPeerAlive alive_;
  ShmWord* const activity_;              // this end's own, in the mapping
  const ShmWord* const serverActivity_;  // the server's, a hint only
  const std::shared_ptr<ShmSpinSeats> seats_;
  const ShmSpinRule rule_;
  std::atomic<std::uint32_t> outstanding_{0};  // requests written whose reply was not read
  std::atomic<std::uint32_t> steps_{0};        // requests written, for the activity's count
  SpinEndCounters spinEnds_;                   // how this end's spins ended, for GetRuntimeStats
  // When a request of this end last woke the server through its doorbell (the clock's count since
  // its epoch; 0: never). For a stall window after it, a server that says it is idle is on its
  // way: its loop takes several microseconds to wake and say otherwise. Measured (bench-calls, 15
  // cores, a loaded machine): of the spins of 4 callers on one connection, 62,597 in about 1.1
  // million ended because the server said it was idle, then slept and were woken by it; 4,694
  // with this window. The single call: 181 and 53-112 in 100,000.
  std::atomic<ShmClock::rep> rangAt_{0};
};

}  // namespace kov::proglibs::vorq::detail
