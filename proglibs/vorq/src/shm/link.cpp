#include "shm/link.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include <asio.hpp>

#include "shm/endpoints.hpp"
#include "shm/ring.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// How long the server waits for a client to make room for a reply before it closes the
// connection: its thread serves other connections too, so it must not wait for a client that
// stopped reading.
constexpr std::chrono::milliseconds kReplyStall{1000};

// A reply bigger than the ring goes in pieces as fast as the client takes them: the bound is on
// the client taking nothing, not on the whole reply.
ShmWaitPolicy ReplyPolicy() {
  ShmWaitPolicy policy;
  policy.progressGrace = kReplyStall;
  return policy;
}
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
      writer_(reply, ReplyPolicy()) {}

void ShmServerLoop::SetStreamSource(FrameReader::StreamSource source) {
  reader_.SetStreamSource(std::move(source));
}

void ShmServerLoop::Start(std::shared_ptr<void> keepAlive, Callbacks callbacks) {
  keepAlive_ = std::move(keepAlive);
  callbacks_ = std::move(callbacks);
  Serve(false);
}

bool ShmServerLoop::WriteReply(const FrameHeader& header, const std::uint8_t* payload,
                               std::string& error) {
  const ShmStatus status =
      writer_.Write(header, payload, ShmClock::now() + kReplyStall, callbacks_.peerAlive, error);
  if (status == ShmStatus::Ok) return true;
  if (status == ShmStatus::Timeout) {
    error = "the client took no reply bytes for " + std::to_string(kReplyStall.count()) + " ms";
  } else if (status == ShmStatus::PeerGone) {
    error = "the client is gone";
  } else {
    error = "bad shared memory: " + error;
  }
  return false;
}

void ShmServerLoop::Stop() {
  if (stopped_) return;
  stopped_ = true;
  CloseDoorbell();  // the pending wait ends, and lets go of the connection
  keepAlive_.reset();
}

void ShmServerLoop::Serve(bool hot) {
  for (int served = 0; !stopped_;) {
    ShmRingReader::Frame frame;
    std::string error;
    const ShmStatus status = reader_.Poll(frame, error);
    if (status == ShmStatus::Ok) {
      FrameReader::Frame request{frame.header, std::move(frame.payload)};
      if (!callbacks_.onRequest(request) || stopped_) return;
      hot = true;
      if (++served == kRequestsPerTurn) {
        asio::post(io_, [this, keep = keepAlive_] {
          if (keep) Serve(true);
        });
        return;
      }
      continue;
    }
    if (status == ShmStatus::Invalid) {
      callbacks_.onBroken(error);
      return;
    }
    // Nothing whole yet. Right after a request the client's next one is likely on its way.
    if (hot) {
      hot = false;
      if (reader_.SpinForBytes(kShmSpinBudget)) continue;
    }
    if (!reader_.ArmEventWake()) continue;  // bytes came meanwhile
    WaitForDoorbell();
    return;
  }
}

}  // namespace kov::proglibs::vorq::detail
