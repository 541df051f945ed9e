#include "shm/link.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include <asio.hpp>

#include "shm/ends.hpp"
#include "shm/ring.hpp"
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

ShmClock::time_point Until(const Deadline& deadline) {
  return deadline ? *deadline : ShmClock::time_point::max();
}

class ShmClientChannel final : public FrameChannel {
 public:
  ShmClientChannel(std::unique_ptr<Socket> socket, std::unique_ptr<ShmMapping> mapping,
                   const ShmRing& request, const ShmRing& reply, int doorbellFd,
                   std::uint32_t maxFrameBytes)
      : socket_(std::move(socket)),
        mapping_(std::move(mapping)),
        writer_(request),
        reader_(reply, maxFrameBytes),
        alive_(
            [this] { return !shut_.load(std::memory_order_relaxed) && !socket_->PeerHungUp(); }) {
    writer_.SetWakeEventFd(doorbellFd);
    reader_.SetWakeEventFd(doorbellFd);
  }

  void SetStreamSource(FrameReader::StreamSource source) override {
    reader_.SetStreamSource(std::move(source));
  }

  void Write(const FrameHeader& header, const std::uint8_t* payload,
             const Deadline& deadline) override {
    std::string error;
    const ShmStatus status = writer_.Write(header, payload, Until(deadline), alive_, error);
    if (status == ShmStatus::Ok) return;
    if (status == ShmStatus::Timeout) {
      throw ConnectionError("the server took no request bytes in time (" + socket_->Describe() +
                            ")");
    }
    if (status == ShmStatus::PeerGone) throw ConnectionError("connection closed");
    throw ConnectionError("bad shared memory from the server: " + error);
  }

  FrameReader::Status Read(std::uint32_t /*maxPayload: fixed at set-up*/, const Deadline& deadline,
                           FrameReader::Frame& out, std::string& error) override {
    ShmRingReader::Frame frame;
    const ShmStatus status = reader_.Next(Until(deadline), alive_, frame, error);
    switch (status) {
      case ShmStatus::Ok:
        out.header = frame.header;
        out.payload = std::move(frame.payload);
        return FrameReader::Status::Frame;
      case ShmStatus::Timeout:
      case ShmStatus::Empty:
        return FrameReader::Status::Timeout;
      case ShmStatus::PeerGone:
        return FrameReader::Status::End;
      case ShmStatus::Invalid:
      case ShmStatus::Refused:  // not without a budget, which a client's reader has not got
        break;
    }
    return FrameReader::Status::Invalid;
  }

  void Shutdown() override {
    // A reader asleep on the ring sees this at its next look at the peer, within one sleep
    // slice.
    shut_.store(true, std::memory_order_relaxed);
    socket_->Shutdown();
  }

 private:
  const std::unique_ptr<Socket> socket_;
  const std::unique_ptr<ShmMapping> mapping_;  // outlives the rings that point into it
  std::atomic<bool> shut_{false};
  ShmRingWriter writer_;  // the one writer at a time
  ShmRingReader reader_;  // the one reader at a time
  const ShmPeerAlive alive_;
};

}  // namespace

std::unique_ptr<FrameChannel> NewShmClientChannel(std::unique_ptr<Socket> socket,
                                                  std::unique_ptr<ShmMapping> mapping,
                                                  const ShmRing& request, const ShmRing& reply,
                                                  int doorbellFd, std::uint32_t maxFrameBytes) {
  return std::make_unique<ShmClientChannel>(std::move(socket), std::move(mapping), request, reply,
                                            doorbellFd, maxFrameBytes);
}

ShmServerLoop::ShmServerLoop(asio::io_context& io, std::unique_ptr<ShmMapping> mapping,
                             const ShmRing& request, const ShmRing& reply,
                             std::uint32_t maxFrameBytes)
    : io_(io),
      mapping_(std::move(mapping)),
      reader_(request, maxFrameBytes),
      writer_(reply),
      stallTimer_(io) {}

void ShmServerLoop::SetStreamSource(FrameReader::StreamSource source) {
  reader_.SetStreamSource(std::move(source));
}

void ShmServerLoop::SetBudget(FrameBudget* budget) {
  reader_.SetBudget(budget);
}

void ShmServerLoop::Start(std::shared_ptr<void> keepAlive, Callbacks callbacks) {
  keepAlive_ = std::move(keepAlive);
  callbacks_ = std::move(callbacks);
  Serve(false);
}

bool ShmServerLoop::WriteReply(const FrameHeader& header, const std::uint8_t* payload,
                               std::string& error) {
  std::uint8_t headerBytes[kFrameHeaderSize];
  EncodeHeader(header, headerBytes);
  std::uint64_t done = 0;
  const ShmStatus status = writer_.WriteNow(headerBytes, payload, header.length, done, error);
  if (status == ShmStatus::Ok) return true;
  if (status == ShmStatus::Invalid) {
    error = "bad shared memory: " + error;
    return false;
  }
  // The rest goes out from the loop (Serve), as the client makes room; the caller's reply stream
  // goes back to its pool meanwhile.
  held_.resize(kFrameHeaderSize + std::size_t{header.length});
  std::copy_n(headerBytes, kFrameHeaderSize, held_.begin());
  if (header.length != 0) std::copy_n(payload, header.length, held_.begin() + kFrameHeaderSize);
  heldDone_ = done;
  movedAt_ = ShmClock::now();
  return true;
}

void ShmServerLoop::Stop() {
  if (stopped_) return;
  stopped_ = true;
  CloseDoorbell();  // the pending wait ends, and lets go of the connection
  stallTimer_.cancel();
  keepAlive_.reset();
}

bool ShmServerLoop::SendHeld(bool fresh) {
  const auto length = static_cast<std::uint32_t>(held_.size() - kFrameHeaderSize);
  // A client that is taking replies right now makes room within microseconds: worth a spin after
  // the reply was made and after every piece that went, not after a wake-up that brought no room.
  for (bool spin = fresh;;) {
    const std::uint64_t before = heldDone_;
    std::string error;
    const ShmStatus status =
        writer_.WriteNow(held_.data(), held_.data() + kFrameHeaderSize, length, heldDone_, error);
    if (status == ShmStatus::Ok) {
      std::vector<std::uint8_t>().swap(held_);  // a big reply's memory goes back at once
      heldDone_ = 0;
      return true;
    }
    if (status == ShmStatus::Invalid) {
      callbacks_.onBroken("bad shared memory: " + error);
      return false;
    }
    if (heldDone_ != before) {
      movedAt_ = ShmClock::now();
      spin = true;
    }
    if (spin && writer_.SpinForRoom(kShmSpinBudget)) continue;
    spin = false;
    if (!writer_.ArmRoomWake()) continue;  // room came meanwhile
    WatchForStall();
    WaitForRoom();
    return false;
  }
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
    callbacks_.onBroken(holding
                            ? "the client took no reply bytes for " + limit
                            : "the client published nothing more of a request of " +
                                  std::to_string(reader_.PendingLength()) + " bytes for " + limit +
                                  " (" + std::to_string(reader_.PendingArrived()) + " arrived)");
    return;
  }
  WatchForStall();
}

void ShmServerLoop::Serve(bool hot) {
  if (stopped_ || (!held_.empty() && !SendHeld(false))) return;
  for (int served = 0; !stopped_;) {
    ShmRingReader::Frame frame;
    std::string error;
    const std::uint32_t taken = reader_.Taken();
    const ShmStatus status = reader_.Poll(frame, error);
    if (status == ShmStatus::Ok) {
      FrameReader::Frame request{frame.header, std::move(frame.payload)};
      if (!callbacks_.onRequest(request) || stopped_) return;
      // A reply that waits for room holds up the requests behind it, which keeps them in order.
      if (!held_.empty() && !SendHeld(true)) return;
      hot = true;
      if (++served == kRequestsPerTurn) {
        asio::post(io_, [this, keep = keepAlive_] {
          if (keep) Serve(true);
        });
        return;
      }
      continue;
    }
    if (status == ShmStatus::Refused) {
      if (!callbacks_.onRefused(frame.header, error) || stopped_) return;
      if (!held_.empty() && !SendHeld(true)) return;
      continue;
    }
    if (status == ShmStatus::Invalid) {
      callbacks_.onBroken(error);
      return;
    }
    // Nothing whole yet; part of a big request may have come, which is the client moving on.
    if (reader_.InFrame() && reader_.Taken() != taken) movedAt_ = ShmClock::now();
    // Right after a request the client's next one is likely on its way.
    if (hot) {
      hot = false;
      if (reader_.SpinForBytes(kShmSpinBudget)) continue;
    }
    if (!reader_.ArmEventWake()) continue;  // bytes came meanwhile
    if (reader_.InFrame()) WatchForStall();
    WaitForDoorbell();
    return;
  }
}

}  // namespace kov::proglibs::vorq::detail
