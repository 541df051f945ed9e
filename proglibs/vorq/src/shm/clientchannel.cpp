#include "shm/clientchannel.hpp"

#include <atomic>
#include <utility>

#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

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

}  // namespace kov::proglibs::vorq::detail
