#include "shm/link.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <asio.hpp>

#include "shm/ring.hpp"
#include "shm/serverend.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// How long the server keeps a connection whose client owes it the next move, room for a reply or
// the rest of a request it began, and makes none. Neither holds the loop's thread meanwhile: the
// bound is on what a client that stopped can keep (its connection, one frame's memory), and it is
// on the client moving nothing, not on the whole frame, so that a big reply taken as fast as the
// client reads it, or a big request published as fast as the server takes it, is no stall.
constexpr std::chrono::milliseconds kStall{1000};
// Requests taken in a row before the thread gives the other connections of its loop their turn.
constexpr int kRequestsPerTurn = 32;
// How often a hot connection whose client waits moves our count while no request comes: enough
// for the client's stall window (10 us) to see it move, and rarely enough that the line the
// client's spin reads is not taken from it every pass (a store each pass, every few nanoseconds,
// made the client's look at it a miss each time).
constexpr std::chrono::microseconds kPollingMovesEvery{1};

}  // namespace

ShmServerLoop::ShmServerLoop(asio::io_context& io, ShmPoller& poller,
                             std::unique_ptr<ShmMapping> mapping, const ShmRing& request,
                             const ShmRing& reply, const ShmActivity& activity,
                             std::uint32_t maxFrameBytes)
    : io_(io),
      poller_(poller),
      mapping_(std::move(mapping)),
      reader_(request, maxFrameBytes),
      writer_(reply),
      activity_(activity.server),
      clientActivity_(activity.client),
      stallTimer_(io) {}

ShmServerLoop::~ShmServerLoop() {
  poller_.Leave(*this);
}

void ShmServerLoop::Publish(std::uint32_t state) {
  ++steps_;
  activity_->store(state | (steps_ << kShmActivityCountShift), std::memory_order_release);
}

void ShmServerLoop::SetStreamSource(FrameReader::StreamSource source) {
  reader_.SetStreamSource(std::move(source));
}

void ShmServerLoop::SetBudget(FrameBudget* budget) {
  reader_.SetBudget(budget);
}

void ShmServerLoop::Start(std::shared_ptr<void> keepAlive, FrameSink& session) {
  keepAlive_ = std::move(keepAlive);
  session_ = &session;
  Serve();
}

Outcome<ServerCarrier::Sent> ShmServerLoop::SendReply(const FrameHeader& header,
                                                      const std::uint8_t* payload) {
  std::uint8_t headerBytes[kFrameHeaderSize];
  EncodeHeader(header, headerBytes);
  std::uint64_t done = 0;
  const ShmRingWriter::Outcome written =
      writer_.WriteNow(headerBytes, payload, header.length, done);
  if (written.status == ShmStatus::Invalid) {
    return {Sent::Broken, "bad shared memory: " + written.reason};
  }
  // The request is answered (or its reply waits for the client to make room): this end looks
  // for the next one.
  Publish(kShmPolling);
  if (written.status == ShmStatus::Ok) return {Sent::Whole, {}};
  // The rest goes out from the loop (Serve), as the client makes room; the caller's reply stream
  // goes back to its pool meanwhile.
  held_.resize(kFrameHeaderSize + std::size_t{header.length});
  std::copy_n(headerBytes, kFrameHeaderSize, held_.begin());
  if (header.length != 0) std::copy_n(payload, header.length, held_.begin() + kFrameHeaderSize);
  heldDone_ = done;
  movedAt_ = ShmClock::now();
  // Kept, and written before the next request is taken (Serve): the session need not wait.
  return {Sent::Whole, {}};
}

void ShmServerLoop::Close() {
  if (stopped_) return;
  stopped_ = true;
  poller_.Leave(*this);  // before the session goes, which the passes would reach through it
  Publish(kShmIdle);
  CloseDoorbell();  // the pending wait ends, and lets go of the connection
  stallTimer_.cancel();
  keepAlive_.reset();
}

bool ShmServerLoop::SendHeld(bool worked) {
  const auto length = static_cast<std::uint32_t>(held_.size() - kFrameHeaderSize);
  const std::uint64_t before = heldDone_;
  const ShmRingWriter::Outcome written =
      writer_.WriteNow(held_.data(), held_.data() + kFrameHeaderSize, length, heldDone_);
  if (written.status == ShmStatus::Ok) {
    std::vector<std::uint8_t>().swap(held_);  // a big reply's memory goes back at once
    heldDone_ = 0;
    return true;
  }
  if (written.status == ShmStatus::Invalid) {
    session_->OnBroken(*this, "bad shared memory: " + written.reason);
    return false;
  }
  // A client that is taking replies right now makes room within microseconds, which the loop
  // thread's passes see (or, once it sleeps, the client's wake-up for room).
  if (heldDone_ != before) movedAt_ = ShmClock::now();
  Rest(worked || heldDone_ != before);
  return false;
}

void ShmServerLoop::WatchForStall() {
  if (watching_) return;  // the timer that is running looks again when it fires
  watching_ = true;
  stallTimer_.expires_at(movedAt_ + kStall);
  stallTimer_.async_wait([this, keep = keepAlive_](const asio::error_code& ec) {
    if (ec || stopped_ || !keep) return;
    watching_ = false;
    OnStallTimer();
  });
}

void ShmServerLoop::OnStallTimer() {
  const bool holding = !held_.empty();
  if (!holding && !reader_.InFrame()) return;  // nothing owed any more
  // The client may have moved while the loop was busy elsewhere, with its wake-up still queued
  // behind this timer: that is a move, which that wake-up is on its way to act on.
  if (holding ? writer_.TailMoved() : reader_.HeadMoved()) {
    movedAt_ = ShmClock::now();
  } else if (ShmClock::now() - movedAt_ >= kStall) {
    const std::string limit = std::to_string(kStall.count()) + " ms";
    session_->OnBroken(*this, holding ? "the client took no reply bytes for " + limit
                                      : "the client published nothing more of a request of " +
                                            std::to_string(reader_.PendingLength()) +
                                            " bytes for " + limit + " (" +
                                            std::to_string(reader_.PendingArrived()) + " arrived)");
    return;
  }
  WatchForStall();
}

void ShmServerLoop::Serve() {
  if (stopped_) return;
  bool worked = false;
  if (!held_.empty()) {
    if (!SendHeld(false)) return;
    worked = true;
  }
  more_ = false;
  for (int served = 0; !stopped_;) {
    ShmRingReader::Frame frame;
    const std::uint32_t taken = reader_.Taken();
    ShmRingReader::Outcome polled = reader_.Poll(frame);
    const ShmStatus status = polled.status;
    const std::string& why = polled.reason;
    if (status == ShmStatus::Invalid) {
      session_->OnBroken(*this, why);
      return;
    }
    if (status != ShmStatus::Ok && status != ShmStatus::Refused) {
      // Part of a big request may have come, which is the client moving on.
      if (reader_.Taken() != taken) {
        movedAt_ = ShmClock::now();
        worked = true;
      }
      Rest(worked);
      return;
    }
    worked = true;
    Publish(kShmBusy);
    if (!Deliver(status, frame, why)) return;
    if (status == ShmStatus::Refused) continue;
    if (++served == kRequestsPerTurn) {
      // The other connections of the loop get their turn; the next pass serves on.
      more_ = true;
      Rest(true);
      return;
    }
  }
}

bool ShmServerLoop::Deliver(ShmStatus status, ShmRingReader::Frame& frame, const std::string& why) {
  FrameSink::Next next = FrameSink::Next::More;
  if (status == ShmStatus::Ok) {
    FrameReader::Frame request{frame.header, std::move(frame.payload)};
    next = session_->OnFrame(*this, request);
  } else {
    next = session_->OnRefused(*this, frame.header, why);
  }
  if (next == FrameSink::Next::End || stopped_) return false;
  // A reply that waits for room holds up the requests behind it, which keeps them in order.
  return held_.empty() || SendHeld(true);
}

void ShmServerLoop::Rest(bool worked) {
  if (worked) {
    watch_.Worked(ShmClock::now());
    poller_.Join(*this);
  }
  if (!InHotSet()) Doze();
}

bool ShmServerLoop::Look(ShmClock::time_point now) {
  if (more_ || (held_.empty() ? reader_.HeadMoved() : writer_.TailMoved())) {
    Serve();
    return true;
  }
  const std::uint32_t client = clientActivity_->load(std::memory_order_relaxed);
  if (!watch_.Stays(now, client, poller_.Rule())) {
    Sleep();
  } else if ((client & kShmActivityStateMask) == kShmBusy &&
             now - polledAt_ >= kPollingMovesEvery) {
    // Its callers wait and spin while our count moves: this end is on its way to them.
    polledAt_ = now;
    Publish(kShmPolling);
  }
  return false;
}

void ShmServerLoop::Sleep() {
  poller_.Leave(*this);
  if (!stopped_) Doze();
}

void ShmServerLoop::Doze() {
  Publish(kShmIdle);
  const bool holding = !held_.empty();
  if (holding ? !writer_.ArmRoomWake() : !reader_.ArmEventWake()) {
    // The client moved meanwhile: served from the loop, which may be about to block. Its
    // callers must not read the Idle just stored and go to sleep: they rang no doorbell, and
    // this end is on its way to them.
    Publish(kShmPolling);
    asio::post(io_, [this, keep = keepAlive_] {
      if (keep && !stopped_) Serve();
    });
    return;
  }
  if (holding || reader_.InFrame()) WatchForStall();
  if (holding) {
    WaitForRoom();
  } else {
    WaitForDoorbell();
  }
}

}  // namespace kov::proglibs::vorq::detail
