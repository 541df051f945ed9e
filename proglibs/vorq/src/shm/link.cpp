#include "shm/link.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>

#include <asio.hpp>

#include "shm/region.hpp"
#include "shm/ring.hpp"
#include "socket/socket_platform.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// Each ring's size: a few hundred calls' frames, so that callers on several threads rarely wait
// for room; pages that no frame has reached yet cost no memory.
constexpr std::uint32_t kRingBytes = kShmDefaultRingBytes;
// The biggest mapping a client accepts from a server.
constexpr std::size_t kMaxRegionBytes = std::size_t{64} * 1024 * 1024;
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

// Whether `fd` is an eventfd: the client writes to what it is given as the doorbell, and only an
// eventfd of the server's is that.
bool IsEventFd(int fd) {
  char target[64] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 && std::string(target, static_cast<std::size_t>(n)) == "anon_inode:[eventfd]";
}

class ShmClientChannel final : public FrameChannel {
 public:
  ShmClientChannel(std::unique_ptr<Socket> socket, ShmRegion region, const ShmLayout& layout,
                   UniqueDescriptor doorbell, std::uint32_t maxFrameBytes)
      : socket_(std::move(socket)),
        region_(std::move(region)),
        doorbell_(std::move(doorbell)),
        writer_(layout.Ring(ShmDirection::Request)),
        reader_(layout.Ring(ShmDirection::Reply), maxFrameBytes),
        alive_(
            [this] { return !shut_.load(std::memory_order_relaxed) && !socket_->PeerHungUp(); }) {
    writer_.SetWakeEventFd(doorbell_.Get());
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
    // A reader asleep on the ring's futex sees this at its next look at the peer, within one
    // sleep slice.
    shut_.store(true, std::memory_order_relaxed);
    socket_->Shutdown();
  }

 private:
  const std::unique_ptr<Socket> socket_;
  const ShmRegion region_;  // outlives the rings that point into it
  const UniqueDescriptor doorbell_;
  std::atomic<bool> shut_{false};
  ShmRingWriter writer_;  // the one writer at a time
  ShmRingReader reader_;  // the one reader at a time
  const ShmPeerAlive alive_;
};

class LinuxShmServerEnd final : public ShmServerEnd {
 public:
  LinuxShmServerEnd(asio::io_context& io, ShmRegion region, const ShmLayout& layout,
                    UniqueDescriptor doorbell, std::uint32_t maxFrameBytes)
      : region_(std::move(region)),
        doorbellFd_(doorbell.Get()),
        doorbell_(io, doorbell.Release()),
        reader_(layout.Ring(ShmDirection::Request), maxFrameBytes),
        writer_(layout.Ring(ShmDirection::Reply), ReplyPolicy()) {}

  std::vector<int> PassedDescriptors() const override { return {region_.Fd(), doorbellFd_}; }
  void Passed() override { region_.CloseFd(); }

  void SetStreamSource(FrameReader::StreamSource source) override {
    reader_.SetStreamSource(std::move(source));
  }

  void Start(std::shared_ptr<void> keepAlive, Callbacks callbacks) override {
    keepAlive_ = std::move(keepAlive);
    callbacks_ = std::move(callbacks);
    Serve(false);
  }

  bool WriteReply(const FrameHeader& header, const std::uint8_t* payload,
                  std::string& error) override {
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

  void Stop() override {
    if (stopped_) return;
    stopped_ = true;
    asio::error_code ec;
    doorbell_.close(ec);  // the pending wait ends, and lets go of the connection
    keepAlive_.reset();
  }

 private:
  // Takes what the client has published; `hot`: a request was just served, so the next one is
  // worth a short spin.
  void Serve(bool hot) {
    for (int served = 0; !stopped_;) {
      ShmRingReader::Frame frame;
      std::string error;
      const ShmStatus status = reader_.Poll(frame, error);
      if (status == ShmStatus::Ok) {
        FrameReader::Frame request{frame.header, std::move(frame.payload)};
        if (!callbacks_.onRequest(request) || stopped_) return;
        hot = true;
        if (++served == kRequestsPerTurn) {
          asio::post(doorbell_.get_executor(), [this, keep = keepAlive_] {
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

  void WaitForDoorbell() {
    doorbell_.async_wait(asio::posix::descriptor_base::wait_read,
                         [this, keep = keepAlive_](const asio::error_code& ec) {
                           if (ec || stopped_ || !keep) return;
                           // Empties the counter; a client that rings more often than we look
                           // costs us no more than one wake-up.
                           std::uint64_t count = 0;
                           (void)!::read(doorbellFd_, &count, sizeof count);
                           Serve(false);
                         });
  }

  ShmRegion region_;      // outlives the rings that point into it
  const int doorbellFd_;  // owned by doorbell_
  asio::posix::stream_descriptor doorbell_;
  ShmRingReader reader_;
  ShmRingWriter writer_;
  Callbacks callbacks_;
  std::shared_ptr<void> keepAlive_;
  bool stopped_ = false;
};

}  // namespace

bool SharedMemoryLinkAvailable() {
  return true;
}

std::unique_ptr<FrameChannel> MakeShmClientChannel(std::unique_ptr<Socket>& socket,
                                                   Descriptors passed, std::uint32_t maxFrameBytes,
                                                   std::string& error) {
  if (passed.size() != 2) {
    error = "the server passed " + std::to_string(passed.size()) +
            " descriptors with its ack, not a mapping and a doorbell";
    return nullptr;
  }
  std::optional<ShmRegion> region = ShmRegion::Map(passed[0].Release(), kMaxRegionBytes, error);
  if (!region) return nullptr;
  if (!IsEventFd(passed[1].Get())) {
    error = "the doorbell the server passed is not an eventfd";
    return nullptr;
  }
  const std::optional<ShmLayout> layout = ShmLayout::Attach(region->Data(), region->Size(), error);
  if (!layout) return nullptr;
  // Mapped: the descriptor is not needed any more.
  region->CloseFd();
  return std::make_unique<ShmClientChannel>(std::move(socket), std::move(*region), *layout,
                                            std::move(passed[1]), maxFrameBytes);
}

std::unique_ptr<ShmServerEnd> MakeShmServerEnd(asio::io_context& io, std::uint32_t maxFrameBytes,
                                               std::string& error) {
  std::optional<ShmRegion> region =
      ShmRegion::Create(ShmLayout::RegionSize(kRingBytes, kRingBytes), error);
  if (!region) return nullptr;
  const std::optional<ShmLayout> layout =
      ShmLayout::Create(region->Data(), region->Size(), kRingBytes, kRingBytes, error);
  if (!layout) return nullptr;
  UniqueDescriptor doorbell(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!doorbell) {
    error = std::string("no eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<LinuxShmServerEnd>(io, std::move(*region), *layout, std::move(doorbell),
                                             maxFrameBytes);
}

}  // namespace kov::proglibs::vorq::detail
