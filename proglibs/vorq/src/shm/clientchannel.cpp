#include "shm/clientchannel.hpp"

#include <utility>

#include "shm/wake.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

ShmClock::time_point Until(const Deadline& deadline) {
  return deadline ? *deadline : ShmClock::time_point::max();
}

// The rings' own spins give way to the channel's, which follows the server's activity.
ShmWaitPolicy SleepAtOnce() {
  ShmWaitPolicy policy;
  policy.spin = std::chrono::nanoseconds::zero();
  return policy;
}

}  // namespace

ShmClientChannel::ShmClientChannel(std::unique_ptr<Socket> socket,
                                   std::unique_ptr<ShmMapping> mapping, const ShmRing& request,
                                   const ShmRing& reply, const ShmActivity& activity,
                                   int doorbellFd, std::uint32_t maxFrameBytes,
                                   std::shared_ptr<ShmSpinSeats> seats)
    : socket_(std::move(socket)),
      mapping_(std::move(mapping)),
      request_(request),
      reply_(reply),
      writer_(request),
      reader_(reply, maxFrameBytes, SleepAtOnce()),
      alive_([this] { return !shut_.load(std::memory_order_relaxed) && !socket_->PeerHungUp(); }),
      activity_(activity.client),
      serverActivity_(activity.server),
      seats_(seats ? std::move(seats) : std::make_shared<ShmSpinSeats>()) {
  writer_.SetRoomSpin(
      [this](const ShmWord& tail, std::uint32_t seen) { return SpinWhileServerWorks(tail, seen); });
  writer_.SetWakeEventFd(doorbellFd);
  reader_.SetWakeEventFd(doorbellFd);
  Counters().spinEnds.Add(spinEnds_);
}

ShmClientChannel::~ShmClientChannel() {
  Counters().spinEnds.Remove(spinEnds_);
}

void ShmClientChannel::SetStreamSource(FrameReader::StreamSource source) {
  reader_.SetStreamSource(std::move(source));
}

void ShmClientChannel::Write(const FrameHeader& header, const std::uint8_t* payload,
                             const Deadline& deadline) {
  if (shut_.load(std::memory_order_relaxed)) throw ConnectionError("connection closed");
  // Before the request goes in: the server that takes it finds this end busy.
  Requested();
  const std::uint64_t wakes = writer_.Wakes();
  ShmRingMultiWriter::Outcome written = writer_.Write(header, payload, Until(deadline), alive_);
  if (written.status == ShmStatus::Ok) {
    // Rung by this write or by another caller's meanwhile: either way the server is waking.
    if (writer_.Wakes() != wakes) {
      rangAt_.store(ShmClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    return;
  }
  if (written.status == ShmStatus::Timeout) {
    throw ConnectionError("the server took no request bytes in time (" + socket_->Describe() + ")");
  }
  if (written.status == ShmStatus::PeerGone) {
    // Named as the reader names it: whichever caller sees the server go first, every caller of
    // the connection fails with this reason.
    throw ConnectionError("connection closed by " + socket_->Describe());
  }
  throw ConnectionError("bad shared memory from the server: " + written.reason);
}

FrameReader::Outcome ShmClientChannel::Read(std::uint32_t /*maxPayload: fixed at set-up*/,
                                            const Deadline& deadline, FrameReader::Frame& out) {
  ShmRingReader::Frame frame;
  ShmRingReader::Outcome read = reader_.Poll(frame);
  // Nothing yet: a spin while the server works on it, then a sleep until it wakes this end.
  while (read.status == ShmStatus::Empty && SpinWhileServerWorks(*reply_.head, reader_.Taken())) {
    read = reader_.Poll(frame);
  }
  if (read.status == ShmStatus::Empty) read = reader_.Next(Until(deadline), alive_, frame);
  switch (read.status) {
    case ShmStatus::Ok:
      Answered();
      out.header = frame.header;
      out.payload = std::move(frame.payload);
      return {FrameReader::Status::Frame, {}};
    case ShmStatus::Timeout:
    case ShmStatus::Empty:
      return {FrameReader::Status::Timeout, {}};
    case ShmStatus::PeerGone:
      return {FrameReader::Status::End, {}};
    case ShmStatus::Invalid:
    case ShmStatus::Refused:  // not without a budget, which a client's reader has not got
      break;
  }
  return {FrameReader::Status::Invalid, std::move(read.reason)};
}

void ShmClientChannel::Publish(std::uint32_t state) {
  const std::uint32_t count = steps_.load(std::memory_order_relaxed) << kShmActivityCountShift;
  activity_->store(state | count, std::memory_order_seq_cst);
}

void ShmClientChannel::Requested() {
  steps_.fetch_add(1, std::memory_order_relaxed);
  outstanding_.fetch_add(1, std::memory_order_seq_cst);
  Publish(kShmBusy);
}

void ShmClientChannel::Answered() {
  // Never below zero, whatever the server sends: a reply nobody asked for counts for nothing.
  std::uint32_t outstanding = outstanding_.load(std::memory_order_relaxed);
  do {
    if (outstanding == 0) return;
  } while (
      !outstanding_.compare_exchange_weak(outstanding, outstanding - 1, std::memory_order_seq_cst));
  if (outstanding != 1) return;
  Publish(kShmIdle);
  // A request written meanwhile may have said Busy before this said Idle: it says so again.
  if (outstanding_.load(std::memory_order_seq_cst) != 0) Publish(kShmBusy);
}

bool ShmClientChannel::SpinWhileServerWorks(const ShmWord& word, std::uint32_t seen) {
  const ShmClock::rep rang = rangAt_.load(std::memory_order_relaxed);
  const ShmClock::time_point wokenUntil =
      rang == 0 ? ShmClock::time_point{}
                : ShmClock::time_point(ShmClock::duration(rang)) +
                      std::chrono::duration_cast<ShmClock::duration>(rule_.stall);
  const ShmSpinEnd end =
      SpinWhilePeerWorks(word, seen, *serverActivity_, rule_, seats_.get(), wokenUntil);
  static_assert(static_cast<std::size_t>(ShmSpinEnd::NoSeat) + 1 == SpinEndCounters::kKinds);
  spinEnds_.ends[static_cast<std::size_t>(end)].fetch_add(1, std::memory_order_relaxed);
  return end == ShmSpinEnd::Moved;
}

void ShmClientChannel::SpinForReply(const std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  // The reply is one ring hop away from the thread that reads for this caller: it comes while the
  // server works on it.
  SpinWhileServerWorks(word, seen);
}

void ShmClientChannel::Shutdown() {
  // Every wait of this end looks at the peer (alive_, which says gone from here on) once it wakes.
  shut_.store(true, std::memory_order_seq_cst);
  socket_->Shutdown();
  // Nothing of this end waits for the server any more.
  activity_->store(kShmIdle, std::memory_order_seq_cst);
  // This end's own sleeps, woken at once rather than at the end of their slice: the reader's for
  // replies and the writer's for room. The announcement goes first, so that a sleep about to
  // begin on it returns at once too.
  request_.producerSleep->store(kShmAwake, std::memory_order_seq_cst);
  WakeSleeper(request_.producerSleep, request_.tailMoved);
  reply_.consumerSleep->store(kShmAwake, std::memory_order_seq_cst);
  WakeSleeper(reply_.consumerSleep, reply_.headMoved);
}

}  // namespace kov::proglibs::vorq::detail
