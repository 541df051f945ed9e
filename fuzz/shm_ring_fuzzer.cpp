// The shared-memory rings against a peer that writes anything into the mapping at any moment. The
// input is a script: an honest producer that follows the ring's rules, interleaved with hostile
// writes to the ring bytes, the indices, the sleep announcements and the header, and with reads.
// The region is an exactly sized heap block, so that the address sanitizer sees any access
// outside it. Whatever the script, the reader yields only well-formed frames or an error; its
// memory follows the bytes it took; no call waits; and as long as the script did nothing hostile
// the reader yields exactly the frames the honest producer sent, in order, even when the producer's
// index moves right after the reader loaded it (a reader must act on that one load), but for those
// bigger than its budget for frames still arriving, which it refuses and drops; what it takes from
// the budget is what it holds.
//
// Input: byte 0 picks the ring size (bits 0-1: 64, 256, 1024, 4096 bytes), the payload limit
// (bits 2-3: 0, 16, 1024, 1 MiB), the budget (bits 4-5: none, 256, 4096, 32768 bytes) and our
// writer of the reply ring (bit 6: the producer for several threads at once, ShmRingMultiWriter,
// whose every write has a deadline that has passed; else ShmRingWriter). Then operations, each an
// opcode byte (taken modulo 15) and its operands (integers little-endian):
//    0 frame   kind u8, id u8, length u16: queue an honest frame on the request ring
//    1 piece   size u16: the honest producer publishes up to that many bytes of the queue (a frame
//              that fits in the ring all at once, as the rules want)
//    2 poke    offset u16, count u8, bytes: into the request ring's bytes
//    3 head    u32: the request ring's producer index
//    4 advance u8: the request ring's producer index moves on by that much
//    5 psleep  u8: the request ring's producer sleep announcement (the way it sleeps; the count
//              above it moves on with each one)
//    6 poll    the reader takes what is there
//    7 next    the reader waits with a deadline that has passed
//    8 arm     the reader announces it sleeps on the eventfd, then polls
//    9 header  field u8, value u32: rewrites a header word (which the running reader must not
//              notice), then attaches a new view of the region and polls both its rings
//   10 tail    u32: the reply ring's consumer index (a hostile consumer of our writer)
//   11 csleep  u8: the reply ring's consumer sleep announcement (count as for psleep)
//   12 write   length u16: our writer sends a reply frame: odd lengths with a deadline that has
//              passed; even ones as an event loop does, what fits now, and the rest of that frame
//              at the next writes (whatever length they name), asking to be rung for room between
//   13 move    by i8: in the reader's next call (poll, next, arm), the request ring's producer
//              index moves by that much right after the reader loaded it, the bytes past the
//              true index spoiled meanwhile; put back after the call, as if nothing had happened
//   14 active  side u8, value u32: into the server's (even) or the client's (odd) activity word;
//              then a spin that follows that word, on our writer's view of the reply ring's
//              consumer index, with a rule of no length: it ends, whatever the word holds

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shm/multiwriter.hpp"
#include "shm/ring.hpp"
#include "shm/spin.hpp"
#include "wire/frame.hpp"
#include "wire/framebudget.hpp"

namespace vorq = kov::proglibs::vorq;
using vorq::detail::FrameHeader;
using vorq::detail::FrameKind;
using vorq::detail::kFrameHeaderSize;
using vorq::detail::ShmDirection;
using vorq::detail::ShmLayout;
using vorq::detail::ShmLoadProbe;
using vorq::detail::ShmRing;
using vorq::detail::ShmRingReader;
using vorq::detail::ShmRingWriter;
using vorq::detail::ShmStatus;

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "shm ring fuzzer: broken expectation: %s\n", what);
    std::abort();
  }
}

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Done() const { return position_ >= size_; }
  bool Byte(std::uint8_t& out) {
    if (position_ >= size_) return false;
    out = data_[position_++];
    return true;
  }
  template <typename T>
  bool Int(T& out) {
    if (size_ - position_ < sizeof(T)) {
      position_ = size_;
      return false;
    }
    out = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      out = static_cast<T>(out | (static_cast<T>(data_[position_ + i]) << (8 * i)));
    }
    position_ += sizeof(T);
    return true;
  }
  const std::uint8_t* Take(std::size_t n) {
    if (size_ - position_ < n) {
      position_ = size_;
      return nullptr;
    }
    const std::uint8_t* p = data_ + position_;
    position_ += n;
    return p;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

struct Sent {
  FrameHeader header;
  std::vector<std::uint8_t> bytes;  // header and payload, as they go into the ring
  std::size_t placed = 0;
  bool refused = false;  // by the reader, while it arrived: never delivered
};

std::vector<std::uint8_t> Payload(std::uint32_t id, std::uint32_t length) {
  std::vector<std::uint8_t> payload(length);
  for (std::uint32_t i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + id);
  return payload;
}

// An eventfd for the writer's wake-ups through it, closed with the input.
class EventFd {
 public:
  EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  EventFd(const EventFd&) = delete;
  EventFd& operator=(const EventFd&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// The request ring's producer index, moved right after the reader's first load of it in a call
// and put back after the call. The bytes between the true index and where it moved to, as far
// as they are free, are spoiled meanwhile; the honest producer writes them again before it
// publishes them.
class MovingHead final : public ShmLoadProbe {
 public:
  explicit MovingHead(const ShmRing& ring) : ring_(ring) {}
  void Arm(std::int8_t by) { by_ = by; }
  void Loaded(const vorq::detail::ShmWord& word) override {
    if (&word != ring_.head || by_ == 0 || moved_) return;
    saved_ = word.load();
    const std::uint32_t used = saved_ - ring_.tail->load();
    if (by_ > 0 && used <= ring_.capacity) {
      const std::uint32_t spoil = std::min<std::uint32_t>(ring_.capacity - used, by_);
      for (std::uint32_t i = 0; i < spoil; ++i) {
        ring_.data[(saved_ + i) & (ring_.capacity - 1)] = 0xEE;
      }
    }
    ring_.head->store(saved_ + static_cast<std::uint32_t>(static_cast<std::int32_t>(by_)));
    moved_ = true;
  }
  // After each call of the reader.
  void PutBack() {
    if (moved_) ring_.head->store(saved_);
    moved_ = false;
    by_ = 0;
  }

 private:
  ShmRing ring_;
  std::int8_t by_ = 0;
  std::uint32_t saved_ = 0;
  bool moved_ = false;
};

ShmRing WithProbe(ShmRing ring, ShmLoadProbe* probe) {
  ring.probe = probe;
  return ring;
}

class Run {
 public:
  Run(std::uint32_t limit, std::size_t budget, std::uint8_t* base, std::size_t size,
      const ShmLayout& layout, bool multiWriter)
      : limit_(limit),
        base_(base),
        size_(size),
        request_(layout.Ring(ShmDirection::Request)),
        reply_(layout.Ring(ShmDirection::Reply)),
        movingHead_(request_),
        budget_(budget == 0 ? nullptr : std::make_unique<vorq::detail::FrameBudget>(budget)),
        reader_(WithProbe(request_, &movingHead_), limit),
        writer_(reply_),
        activity_(layout.Activity()),
        multiWriter_(multiWriter ? std::make_unique<vorq::detail::ShmRingMultiWriter>(reply_)
                                 : nullptr) {
    if (eventFd_.Fd() >= 0) writer_.SetWakeEventFd(eventFd_.Fd());
    if (multiWriter_ && eventFd_.Fd() >= 0) multiWriter_->SetWakeEventFd(eventFd_.Fd());
    reader_.SetBudget(budget_.get());
  }

  void Step(std::uint8_t opcode, Script& script) {
    switch (opcode % 15) {
      case 0:
        QueueFrame(script);
        break;
      case 1: {
        std::uint16_t size = 0;
        if (script.Int(size)) Piece(size);
        break;
      }
      case 2: {
        std::uint16_t offset = 0;
        std::uint8_t count = 0;
        if (!script.Int(offset) || !script.Byte(count)) break;
        const std::uint8_t* bytes = script.Take(count);
        if (bytes == nullptr) break;
        for (std::size_t i = 0; i < count; ++i) {
          request_.data[(offset + i) & (request_.capacity - 1)] = bytes[i];
        }
        hostile_ = true;
        break;
      }
      case 3: {
        std::uint32_t value = 0;
        if (!script.Int(value)) break;
        request_.head->store(value);
        hostile_ = true;
        break;
      }
      case 4: {
        std::uint8_t by = 0;
        if (!script.Byte(by)) break;
        request_.head->fetch_add(by);
        hostile_ = true;
        break;
      }
      case 5: {
        std::uint8_t value = 0;
        if (!script.Byte(value)) break;
        request_.producerSleep->store(Announcement(value));
        // Asleep or awake is the producer's right; anything else is not.
        if (value > vorq::detail::kShmOnIndex) hostile_ = true;
        break;
      }
      case 6:
        Poll();
        break;
      case 7:
        Next();
        break;
      case 8:
        Arm();
        break;
      case 9:
        Header(script);
        break;
      case 10: {
        std::uint32_t value = 0;
        if (script.Int(value)) reply_.tail->store(value);
        break;
      }
      case 11: {
        std::uint8_t value = 0;
        if (script.Byte(value)) reply_.consumerSleep->store(Announcement(value));
        break;
      }
      case 12: {
        std::uint16_t length = 0;
        if (script.Int(length)) Write(length);
        break;
      }
      case 13: {
        std::uint8_t by = 0;
        if (script.Byte(by)) movingHead_.Arm(static_cast<std::int8_t>(by));
        break;
      }
      default:
        Activity(script);
        break;
    }
  }

  // A peer's announcement of the way `way` (awake when 0), counted as the peer would count it.
  std::uint32_t Announcement(std::uint8_t way) {
    if (way == vorq::detail::kShmAwake) return way;
    return way | (announcements_++ << vorq::detail::kShmSleepCountShift);
  }

  // Whatever is still published is taken; an honest script's frames all arrive.
  void Finish() {
    for (ShmStatus status = ShmStatus::Ok;
         !failed_ && (status == ShmStatus::Ok || status == ShmStatus::Refused);) {
      status = Poll();
    }
    Check(hostile_ || expected_.empty(), "frames sent whole never arrived");
  }

 private:
  void QueueFrame(Script& script) {
    std::uint8_t kind = 0;
    std::uint8_t id = 0;
    std::uint16_t length = 0;
    if (!script.Byte(kind) || !script.Byte(id) || !script.Int(length)) return;
    // Mostly requests, the only kind the request ring carries; now and then anything at all.
    const std::uint8_t wire = kind < 200 ? static_cast<std::uint8_t>(FrameKind::Request) : kind;
    Sent sent;
    sent.header = FrameHeader{length, id, FrameKind::Request};
    sent.bytes.resize(kFrameHeaderSize);
    vorq::detail::EncodeHeader(sent.header, sent.bytes.data());
    sent.bytes[8] = wire;
    const std::vector<std::uint8_t> payload = Payload(id, length);
    sent.bytes.insert(sent.bytes.end(), payload.begin(), payload.end());
    // A frame the reader must refuse makes what follows unpredictable.
    if (wire != static_cast<std::uint8_t>(FrameKind::Request) || length > limit_) hostile_ = true;
    queue_.push_back(std::move(sent));
  }

  // The honest producer: a frame that fits in the ring goes in whole once there is room for it;
  // a bigger one in pieces, the first holding at least the header.
  void Piece(std::uint16_t most) {
    if (queue_.empty()) return;
    const std::uint32_t tail = request_.tail->load();
    const std::uint32_t used = head_ - tail;
    if (used > request_.capacity) {
      // The consumer followed a hostile index past ours: the honest producer is out of step.
      hostile_ = true;
      return;
    }
    const std::uint32_t room = request_.capacity - used;
    Sent& sent = queue_.front();
    const std::size_t remaining = sent.bytes.size() - sent.placed;
    std::size_t n = 0;
    if (sent.bytes.size() <= request_.capacity) {
      if (room < sent.bytes.size()) return;
      n = sent.bytes.size();
    } else {
      n = std::min<std::size_t>({most, room, remaining});
      if (sent.placed == 0) {
        if (room < kFrameHeaderSize) return;
        n = std::max(n, kFrameHeaderSize);
      }
      if (n == 0) return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      request_.data[(head_ + i) & (request_.capacity - 1)] = sent.bytes[sent.placed + i];
    }
    sent.placed += n;
    head_ += static_cast<std::uint32_t>(n);
    request_.head->store(head_, std::memory_order_release);
    if (sent.placed == sent.bytes.size()) {
      if (!sent.refused) expected_.push_back(std::move(sent));
      queue_.pop_front();
    }
  }

  void CheckFrame(const ShmRingReader::Frame& frame) {
    Check(frame.payload != nullptr, "a frame without a payload");
    Check(frame.header.kind == FrameKind::Request, "a frame of a kind the ring does not carry");
    Check(frame.header.length <= limit_, "a frame over the limit");
    Check(frame.payload->Size() == frame.header.length, "a payload of the wrong size");
    if (hostile_) return;
    Check(!expected_.empty(), "the reader made up a frame");
    const Sent& sent = expected_.front();
    Check(frame.header.requestId == sent.header.requestId &&
              frame.header.length == sent.header.length,
          "the reader's header differs from the one sent");
    Check(frame.header.length == 0 ||
              std::memcmp(frame.payload->Data(), sent.bytes.data() + kFrameHeaderSize,
                          frame.header.length) == 0,
          "the reader's payload differs from the one sent");
    expected_.pop_front();
  }

  ShmStatus After(ShmStatus status, const ShmRingReader::Frame& frame, const std::string& error,
                  std::uint32_t tailBefore) {
    const std::uint32_t tail = request_.tail->load();
    taken_ += tail - tailBefore;
    Check(reader_.PendingPayloadCapacity() <= 2 * taken_,
          "the reader holds more memory than twice the bytes it took");
    if (budget_) {
      const std::size_t held = budget_->Held();
      Check(held <= budget_->Limit(), "the budget was passed");
      Check(held == 0 || held == reader_.PendingPayloadCapacity(),
            "what the reader took from the budget is not what it holds");
    }
    switch (status) {
      case ShmStatus::Ok:
        Check(!failed_, "a frame after the reader had given up");
        CheckFrame(frame);
        break;
      case ShmStatus::Empty:
      case ShmStatus::Timeout:
        Check(!failed_, "the reader forgot it had given up");
        // Honest bytes published are taken at once.
        Check(hostile_ || tail == head_, "the reader left published bytes behind");
        break;
      case ShmStatus::Invalid:
        Check(!error.empty(), "an error without a reason");
        Check(!failed_ || error == failure_, "the reason of a failure changed");
        Check(hostile_, "the reader refused an honest producer");
        failed_ = true;
        failure_ = error;
        break;
      case ShmStatus::PeerGone:
        Check(false, "a peer declared gone that nobody asked about");
        break;
      case ShmStatus::Refused:
        Check(!failed_, "a refusal after the reader had given up");
        Check(budget_ != nullptr, "a frame refused without a budget");
        Check(frame.payload == nullptr, "a refused frame with a payload");
        Check(!error.empty(), "a refusal without a reason");
        Check(kFrameHeaderSize + std::uint64_t{frame.header.length} > request_.capacity,
              "a frame that arrived whole was refused");
        Check(budget_ == nullptr || frame.header.length > budget_->Limit(),
              "a frame within the budget was refused");
        if (!hostile_) Refused(frame.header);
        break;
    }
    return status;
  }

  // The frame the honest producer is sending or has sent next was refused: it never arrives.
  void Refused(const FrameHeader& header) {
    const bool sent = !expected_.empty();
    Check(sent || !queue_.empty(), "the reader refused a frame nobody sent");
    Sent& next = sent ? expected_.front() : queue_.front();
    Check(header.requestId == next.header.requestId && header.length == next.header.length,
          "the refused frame's header differs from the one sent");
    if (sent) {
      expected_.pop_front();
    } else {
      next.refused = true;
    }
  }

  ShmStatus Poll() {
    const std::uint32_t before = request_.tail->load();
    ShmRingReader::Frame frame;
    const ShmRingReader::Outcome polled = reader_.Poll(frame);
    movingHead_.PutBack();
    return After(polled.status, frame, polled.reason, before);
  }

  void Next() {
    const std::uint32_t before = request_.tail->load();
    ShmRingReader::Frame frame;
    // A deadline that has passed: one look, no spinning, no sleep.
    const ShmRingReader::Outcome next =
        reader_.Next(vorq::detail::ShmClock::time_point::min(), nullptr, frame);
    movingHead_.PutBack();
    Check(next.status != ShmStatus::Empty, "Next returned Empty");
    After(next.status, frame, next.reason, before);
  }

  void Arm() {
    const bool sleep = reader_.ArmEventWake();
    movingHead_.PutBack();
    Check(!sleep || request_.head->load() == request_.tail->load(),
          "the reader would sleep with bytes to read");
    Poll();
    if (!failed_) {
      Check(request_.consumerSleep->load() == vorq::detail::kShmAwake,
            "a poll left the eventfd announcement standing");
    }
  }

  // The header is read once, at attach: rewriting it afterwards must change nothing for the
  // reader that runs already. A new view attached now must keep its rings inside the region.
  void Header(Script& script) {
    std::uint8_t field = 0;
    std::uint32_t value = 0;
    if (!script.Byte(field) || !script.Int(value)) return;
    vorq::detail::ShmWord* words = reinterpret_cast<vorq::detail::ShmWord*>(base_);
    words[field % 4].store(value);
    const vorq::detail::Result<ShmLayout> attached = ShmLayout::Attach(base_, size_);
    if (!attached) {
      Check(!attached.Reason().empty(), "a refused header without a reason");
      return;
    }
    // The probes below move the same indices as the running reader: they are put back after.
    constexpr std::size_t kWords = vorq::detail::kShmDataOffset / sizeof(vorq::detail::ShmWord);
    std::vector<std::uint32_t> saved(kWords);
    for (std::size_t i = 0; i < kWords; ++i) saved[i] = words[i].load();
    for (const ShmDirection direction : {ShmDirection::Request, ShmDirection::Reply}) {
      const ShmRing ring = attached->Ring(direction);
      Check(ring.data >= base_ + vorq::detail::kShmDataOffset &&
                ring.data + ring.capacity <= base_ + size_,
            "an attached ring outside the region");
      Check(ring.capacity != 0 && (ring.capacity & (ring.capacity - 1)) == 0,
            "an attached ring of a size that is no power of two");
      ShmRingReader probe(ring, limit_);
      ShmRingReader::Frame frame;
      const ShmRingReader::Outcome probed = probe.Poll(frame);
      Check(probed.status != ShmStatus::Invalid || !probed.reason.empty(),
            "an error without a reason");
    }
    for (std::size_t i = 0; i < kWords; ++i) words[i].store(saved[i]);
  }

  // A peer's activity word is a hint for the choice between spinning and sleeping, nothing more:
  // whatever it holds, a spin bounded by a rule of no length ends.
  void Activity(Script& script) {
    std::uint8_t side = 0;
    std::uint32_t value = 0;
    if (!script.Byte(side) || !script.Int(value)) return;
    vorq::detail::ShmWord& word = side % 2 == 0 ? *activity_.server : *activity_.client;
    word.store(value);
    vorq::detail::ShmSpinRule rule;
    rule.stall = std::chrono::nanoseconds::zero();
    rule.most = std::chrono::nanoseconds::zero();
    const vorq::detail::ShmWord& tail = *reply_.tail;
    const std::uint32_t seen = tail.load();
    const vorq::detail::ShmSpinEnd end = vorq::detail::SpinWhilePeerWorks(tail, seen, word, rule);
    const std::uint32_t state = value & vorq::detail::kShmActivityStateMask;
    Check(end != vorq::detail::ShmSpinEnd::Moved || tail.load() != seen,
          "a spin that says the word moved when it did not");
    Check(state == vorq::detail::kShmPolling || state == vorq::detail::kShmBusy ||
              end != vorq::detail::ShmSpinEnd::Spent,
          "a spin that went on for a peer that is not working");
  }

  void Write(std::uint16_t length) {
    if (multiWriter_) {
      WriteFromMany(length);
      return;
    }
    if (!held_.empty() || length % 2 == 0) {
      WriteNow(length);
      return;
    }
    const std::vector<std::uint8_t> payload = Payload(7, length);
    const ShmRingWriter::Outcome written =
        writer_.Write(FrameHeader{length, 7, FrameKind::Reply}, payload.data(),
                      vorq::detail::ShmClock::time_point::min(), nullptr);
    const ShmStatus status = written.status;
    Check(status == ShmStatus::Ok || status == ShmStatus::Timeout || status == ShmStatus::Invalid,
          "the writer returned a status it has no business with");
    Check(status != ShmStatus::Invalid || !written.reason.empty(),
          "a writer error without a reason");
  }

  // The producer of several threads, here on one: every check of the consumer's index and sleep
  // announcement against whatever the script wrote there.
  void WriteFromMany(std::uint16_t length) {
    const std::vector<std::uint8_t> payload = Payload(9, length);
    const vorq::detail::ShmRingMultiWriter::Outcome written =
        multiWriter_->Write(FrameHeader{length, 9, FrameKind::Reply}, payload.data(),
                            vorq::detail::ShmClock::time_point::min(), nullptr);
    const ShmStatus status = written.status;
    Check(status == ShmStatus::Ok || status == ShmStatus::Timeout || status == ShmStatus::Invalid,
          "the producer of many returned a status it has no business with");
    Check(status != ShmStatus::Invalid || !written.reason.empty(),
          "an error of the producer of many without a reason");
    if (status == ShmStatus::Invalid) multiFailed_ = true;
    Check(!multiFailed_ || status == ShmStatus::Invalid,
          "the producer of many wrote again after it had given up");
  }

  void WriteNow(std::uint16_t length) {
    if (held_.empty()) {
      held_.resize(kFrameHeaderSize);
      vorq::detail::EncodeHeader(FrameHeader{length, 8, FrameKind::Reply}, held_.data());
      const std::vector<std::uint8_t> payload = Payload(8, length);
      held_.insert(held_.end(), payload.begin(), payload.end());
      heldDone_ = 0;
    }
    const auto payloadLength = static_cast<std::uint32_t>(held_.size() - kFrameHeaderSize);
    const std::uint64_t before = heldDone_;
    const ShmRingWriter::Outcome written =
        writer_.WriteNow(held_.data(), held_.data() + kFrameHeaderSize, payloadLength, heldDone_);
    const ShmStatus status = written.status;
    Check(status == ShmStatus::Ok || status == ShmStatus::Empty || status == ShmStatus::Invalid,
          "the writer returned a status it has no business with");
    Check(status != ShmStatus::Invalid || !written.reason.empty(),
          "a writer error without a reason");
    Check(heldDone_ >= before && heldDone_ <= held_.size(), "the writer lost its place");
    Check(status != ShmStatus::Ok || heldDone_ == held_.size(), "a frame written in part");
    // A frame that fits in the ring goes in whole or not at all.
    Check(held_.size() > reply_.capacity || status != ShmStatus::Empty || heldDone_ == 0,
          "a frame that fits published in part");
    if (status == ShmStatus::Empty) {
      (void)writer_.ArmRoomWake();
    } else {
      held_.clear();
    }
  }

  std::uint32_t limit_;
  std::uint8_t* base_;
  std::size_t size_;
  ShmRing request_;
  ShmRing reply_;
  MovingHead movingHead_;
  std::unique_ptr<vorq::detail::FrameBudget> budget_;  // outlives the reader
  ShmRingReader reader_;
  EventFd eventFd_;
  ShmRingWriter writer_;
  vorq::detail::ShmActivity activity_;
  std::unique_ptr<vorq::detail::ShmRingMultiWriter> multiWriter_;  // the variant's writer
  bool multiFailed_ = false;
  // The frame our writer sends as an event loop does, and how much of it went.
  std::vector<std::uint8_t> held_;
  std::uint64_t heldDone_ = 0;
  std::uint32_t head_ = 0;  // the honest producer's index
  std::deque<Sent> queue_;
  std::deque<Sent> expected_;
  bool hostile_ = false;
  bool failed_ = false;
  std::string failure_;
  std::uint64_t taken_ = 0;
  std::uint32_t announcements_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t inputSize) {
  if (inputSize < 1) return 0;
  const std::uint32_t ringBytes = 64u << (2 * (input[0] & 3));
  static constexpr std::uint32_t kLimits[] = {0, 16, 1024, 1u << 20};
  const std::uint32_t limit = kLimits[(input[0] >> 2) & 3];
  static constexpr std::size_t kBudgets[] = {0, 256, 4096, 32768};
  const std::size_t budget = kBudgets[(input[0] >> 4) & 3];
  const auto size = static_cast<std::size_t>(ShmLayout::RegionSize(ringBytes, ringBytes));
  void* memory = nullptr;
  if (::posix_memalign(&memory, 4096, size) != 0) return 0;
  const std::unique_ptr<std::uint8_t, FreeDeleter> region(static_cast<std::uint8_t*>(memory));
  // Zeroed as a new memfd is, so that an input replays the same way.
  std::memset(region.get(), 0, size);
  const vorq::detail::Result<ShmLayout> layout =
      ShmLayout::Create(region.get(), size, ringBytes, ringBytes);
  Check(static_cast<bool>(layout), "the fuzzer's own layout was refused");

  Run run(limit, budget, region.get(), size, *layout, (input[0] & 0x40) != 0);
  Script script(input + 1, inputSize - 1);
  std::uint8_t opcode = 0;
  while (script.Byte(opcode)) run.Step(opcode, script);
  run.Finish();
  return 0;
}
