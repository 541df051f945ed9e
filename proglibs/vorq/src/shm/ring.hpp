#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vorq/bytestream.hpp"
#include "wire/frame.hpp"
#include "wire/framebudget.hpp"
#include "wire/outcome.hpp"

// The byte rings of the shared-memory link: one mapping per connection holds a request ring
// (client to server) and a reply ring (server to client), each a single-producer single-consumer
// ring of frames in the socket link's framing (the 9-byte header, then the payload). A frame that
// fits in the ring is published in one step; a bigger one (up to the frame limit, whatever the
// ring's size) in pieces as the consumer makes room, the first holding the whole header, and the
// consumer puts it together again.
//
// The other process can write anything into the mapping at any moment. Each side therefore keeps
// its own index in private memory and only ever writes it to the mapping; every word it reads from
// the mapping (the peer's index, the peer's sleep announcement, the header at attach, the frame
// bytes) is read once into a local, checked, and never read again for the same purpose. A
// violation is an Invalid status with a reason, after which the caller closes the connection.
//
// Region layout (byte offsets; every word is a 32-bit std::atomic, native byte order, since both
// processes run on the same machine):
//
//      0  header: magic, version, request ring bytes, reply ring bytes (written once by the side
//         that makes the region, read once by the side that attaches)
//    128  request ring, producer's line: head, consumer's sleep announcement
//    256  request ring, consumer's line: tail, producer's sleep announcement
//    384  reply ring, producer's line
//    512  reply ring, consumer's line
//    640  the server's activity (ShmActivity), written by the server only
//    768  the client's activity, written by the client only
//   4096  request ring bytes (a power of two), then reply ring bytes (a power of two)
//
// head and tail are free-running counts of the bytes produced and consumed; a byte's place in
// the ring is its count modulo the ring's size. A side that waits for the peer to move its index
// announces its sleep in its sleep word, which the peer takes when it moves the index, and then
// wakes the sleeper. On Linux the announcement is the futex word the side sleeps on, so that the
// kernel's check "is the word still what I wrote" is the check "has the peer not taken my
// announcement yet". On Windows each index word has an auto-reset event beside it
// (ShmWakeSignal) that the side moving the word sets for a sleeper.
namespace kov::proglibs::vorq::detail {

using ShmWord = std::atomic<std::uint32_t>;
// The words are shared between processes: they must be plain 32-bit memory with no lock beside
// them, and usable as futex words.
static_assert(ShmWord::is_always_lock_free, "shared words must be lock-free (address-free)");
static_assert(sizeof(ShmWord) == 4 && alignof(ShmWord) == 4, "futex words are 32-bit words");

// What a side that waits for the peer to move an index word sleeps on besides its announcement.
// Linux: nothing, the announcement itself is the futex. Windows: an auto-reset event, which the
// side that moves the word sets when it takes the sleeper's announcement; a wake-up that comes too
// late for one sleep only makes the next one return early, which every wait loop tolerates since
// it looks at the word again.
struct ShmWakeSignal {
  void* event = nullptr;  // Windows: the event's HANDLE, not owned; unused elsewhere
};

inline constexpr std::uint32_t kShmMagic = 0x4D535156;  // "VQSM" in little-endian memory
// Bumped whenever the layout or the ring protocol changes in a way an older peer cannot follow.
// 2: the producer of a ring may ask to be woken through the doorbell too (a server's event loop
// whose reply waits for room); sleep announcements carry a count of the sleeper's sleeps
// (ShmSleep), and on Linux a sleeper waits on its announcement, not on the peer's index.
// 3: each side publishes its activity (ShmActivity) on a line of its own, for the peer's choice
// between spinning and sleeping.
inline constexpr std::uint32_t kShmVersion = 3;
// A ring must hold a frame header; the free-running 32-bit indices need a size of at most 2^31.
inline constexpr std::uint32_t kShmMinRingBytes = 64;
inline constexpr std::uint32_t kShmMaxRingBytes = 1u << 30;
inline constexpr std::uint32_t kShmDefaultRingBytes = 64u * 1024u;
// Where the ring bytes start; the header and the four lines of indices come before.
inline constexpr std::size_t kShmDataOffset = 4096;

// How long a waiting side spins on the peer's index before it sleeps (on the futex, or on Windows
// the word's event).
//
// Measured with `bench-shm --survey` (bench/shmbench.cpp) between two processes on a 15-CPU AMD
// EPYC virtual machine (KVM, busy with other builds), five runs of 100,000 round trips of the
// dummyMethod frames over a bare memfd ring: the reply of a peer that spins too arrives after
// 1.1-1.2 us at the median and within 2 us in 99.9% of calls (the rest come from preempted peers,
// 50-100 us late, which no affordable spin catches). The reply of a peer that had gone to sleep
// on its futex arrives after 1.5-1.6 us at the median; 5 us catch 82-99% of them, 10 us 96-99%,
// 50 us 99.6-99.9%. 10 us thus catch virtually every reply of a busy peer, with room for the
// runtime's own dispatch (0.2 us a call within one process), and nearly every reply of a peer
// that fell asleep, so that a ping-pong in which one side slept goes back to spinning at the next
// call instead of both sides sleeping in turn. 50 us would burn five times the CPU on every wait
// for which nothing comes, for the last percent or so.
inline constexpr std::chrono::nanoseconds kShmSpinBudget = std::chrono::microseconds(10);
// The longest single sleep. A peer that died or never writes is noticed (through the
// caller's liveness check) no later than this after it went quiet.
inline constexpr std::chrono::milliseconds kShmSleepSlice{50};

enum class ShmDirection : std::uint8_t { Request, Reply };

// What a consumer (producer) writes into its sleep announcement: in the low byte the way it
// sleeps, above it a count of its announcements (modulo 2^24), so that each announcement differs
// from the one before. The producer (consumer) that finds one set takes that very announcement
// (compare and exchange to kShmAwake) and wakes the sleeper the way it says. A side held up
// between its look at the word and its taking thus leaves alone a newer announcement, made
// meanwhile for a later publication, instead of spending its wake-up on it before that sleep
// began.
enum ShmSleep : std::uint32_t {
  kShmAwake = 0,
  kShmOnIndex = 1,    // till the index moves (on the announcement, a futex; Windows: the event)
  kShmOnEventFd = 2,  // asleep on the eventfd given at set-up (Linux): the server's event loop,
                      // waiting for a request or for room for its reply
};
inline constexpr std::uint32_t kShmSleepWayMask = 0xFF;
inline constexpr unsigned kShmSleepCountShift = 8;

// For tests only: sees every load of a word the peer writes (an index or a sleep announcement)
// whose value a side acts upon, and every compare and exchange of one. A test moves the word
// there, as a peer racing with the side could at that moment, or plays the peer's part of an
// interleaving it wants to force while the side is held up. Outside tests a ring has none.
class ShmLoadProbe {
 public:
  // Right before the side loads `word`, or compares and exchanges it.
  virtual void Loading(const ShmWord& /*word*/) {}
  // Right after the side loaded `word`, before it acts on the value.
  virtual void Loaded(const ShmWord& /*word*/) {}

 protected:
  ShmLoadProbe() = default;
  ~ShmLoadProbe() = default;
  ShmLoadProbe(const ShmLoadProbe&) = default;
  ShmLoadProbe& operator=(const ShmLoadProbe&) = default;
};

// One ring as this process sees it: where its words and bytes are, and its size as read once
// when the region was made or attached. It points into the region and must not outlive it.
struct ShmRing {
  ShmWord* head = nullptr;           // written by the producer
  ShmWord* consumerSleep = nullptr;  // written by the consumer, taken by the producer
  ShmWord* tail = nullptr;           // written by the consumer
  ShmWord* producerSleep = nullptr;  // written by the producer, taken by the consumer
  ShmWakeSignal headMoved;           // the consumer sleeps on it, the producer sets it
  ShmWakeSignal tailMoved;           // the producer sleeps on it, the consumer sets it
  std::uint8_t* data = nullptr;      // `capacity` bytes
  std::uint32_t capacity = 0;        // a power of two
  ShmDirection direction = ShmDirection::Request;
  ShmLoadProbe* probe = nullptr;  // tests only; not owned
};

// What a side publishes of itself for the peer, which decides by it whether to spin on a word of
// that side's or to sleep: spinning helps only while the side that is to move the word is on a CPU
// and working towards it. Each side writes only its own word; the peer reads it as a hint and
// nothing more, so that a lie costs the liar's own calls a spin or a sleep of one slice, never
// the reader's safety (its waits stay bounded by their spin budget and sleep slices).
//
// The word: in the low byte the side's state (ShmActivityState), above it a count the side moves
// on with every step it makes towards the peer (a request taken, a reply written, a pass over its
// rings), modulo 2^24, so that a peer that sees the count move knows the side was running just
// now, and one that sees it stand still for a while knows it was not (preempted, or busy with
// something else).
struct ShmActivity {
  ShmWord* server = nullptr;  // written by the server, read by the client
  ShmWord* client = nullptr;  // written by the client, read by the server
};

enum ShmActivityState : std::uint32_t {
  kShmIdle = 0,     // asleep, or not looking at this connection: the peer should sleep too
  kShmPolling = 1,  // awake and looking at this connection's rings in turn with others
  kShmBusy = 2,     // working on this connection now (serving a request; waiting for a reply)
};
inline constexpr std::uint32_t kShmActivityStateMask = 0xFF;
inline constexpr unsigned kShmActivityCountShift = 8;

// Places the header, the indices and the two rings in one region (a memfd mapping). It points
// into the region and must not outlive it.
class ShmLayout {
 public:
  // Bytes a region with rings of these sizes needs.
  static std::uint64_t RegionSize(std::uint32_t requestRingBytes, std::uint32_t replyRingBytes);

  // The side that makes the region (the server): writes the header and zeroes the indices of
  // `size` bytes at `region` (page-aligned, as a mapping is). Fails, saying why, for ring sizes
  // that are no power of two, out of bounds, or do not fit in `size`.
  static Result<ShmLayout> Create(void* region, std::size_t size, std::uint32_t requestRingBytes,
                                  std::uint32_t replyRingBytes);

  // The side that is given the region (the client): reads the header once and checks it: magic,
  // version, ring sizes, and that the rings fit in the `size` bytes actually mapped. Nothing of the
  // header is read again afterwards, so a peer that rewrites it later changes nothing.
  static Result<ShmLayout> Attach(void* region, std::size_t size);

  // The ring's words and bytes; the wake signals are the caller's to add (Windows).
  ShmRing Ring(ShmDirection direction) const;
  // The two sides' activity words.
  ShmActivity Activity() const;

 private:
  ShmLayout(std::uint8_t* base, std::uint32_t requestRingBytes, std::uint32_t replyRingBytes)
      : base_(base), requestBytes_(requestRingBytes), replyBytes_(replyRingBytes) {}

  std::uint8_t* base_;
  std::uint32_t requestBytes_;
  std::uint32_t replyBytes_;
};

enum class ShmStatus {
  Ok,        // a frame was read or written
  Empty,     // Poll: no whole frame yet (part of a big one may have been taken); WriteNow: the
             // rest of the frame waits for room (part of a big one may have gone in)
  Timeout,   // the deadline passed
  PeerGone,  // the caller's liveness check said so
  Invalid,   // the peer broke the protocol; the reason says how. Sticky: the caller closes.
  // Poll and Next, readers with a budget: a frame whose payload does not fit into it; `out` has
  // its header and no payload, the reason says why. Its bytes are taken and dropped, so that the
  // ring stays in step.
  Refused,
};

using ShmClock = std::chrono::steady_clock;
// Asked while waiting, at most once a sleep slice; false ends the wait with PeerGone. May be
// empty (never asked).
using ShmPeerAlive = std::function<bool()>;

struct ShmWaitPolicy {
  std::chrono::nanoseconds spin = kShmSpinBudget;
  std::chrono::nanoseconds sleepSlice = kShmSleepSlice;
  // Writers: when set, a frame that goes in pieces may take as long as its consumer keeps taking
  // them; the deadline then moves on to at least this long after each piece. A slow consumer of
  // a big frame is not a stalled one.
  std::chrono::nanoseconds progressGrace{0};
};

// The consumer's end of a ring. One thread at a time.
class ShmRingReader {
 public:
  // What Poll and Next come to, with the reason for Invalid and Refused.
  using Outcome = detail::Outcome<ShmStatus>;
  struct Frame {
    FrameHeader header;
    std::shared_ptr<ByteStream> payload;
  };
  // Gives an empty stream with room for at least the given number of bytes.
  using StreamSource = std::function<std::shared_ptr<ByteStream>(std::size_t)>;

  // Accepts the frame kinds of the ring's direction: requests on the request ring, replies and
  // errors on the reply ring. `maxPayload` is checked on the header before anything of the
  // announced size is allocated.
  ShmRingReader(const ShmRing& ring, std::uint32_t maxPayload, ShmWaitPolicy policy = {});

  // Where payload streams come from (a connection's pool); by default each frame gets a new one.
  void SetStreamSource(StreamSource source) { source_ = std::move(source); }
  // What the payloads of frames bigger than the ring take from while they arrive, shared with
  // other readers (FrameReader::SetBudget); none: no bound. Set before the first frame; the budget
  // must outlive the reader.
  void SetBudget(FrameBudget* budget) { share_.SetBudget(budget); }

  // The eventfd a producer may ask to be woken through (kShmOnEventFd) once room is made; not
  // owned. Without one, such a request is a protocol violation.
  void SetWakeEventFd(int fd) { eventFd_ = fd; }

  // Takes what the producer has published, without waiting: Ok with the next whole frame, Empty
  // when there is none yet, Refused, Invalid. Frames up to the ring's size arrive whole; a bigger
  // frame is taken piece by piece over several calls as the producer fills the ring again.
  Outcome Poll(Frame& out);

  // Poll, then spin, then sleep on the index until a frame is whole: Ok, Timeout once `deadline`
  // has passed, PeerGone when `peerAlive` says so, Invalid. A deadline in the past polls once.
  Outcome Next(ShmClock::time_point deadline, const ShmPeerAlive& peerAlive, Frame& out);

  // For a thread that waits for many rings at once (an event loop): announces that this consumer
  // sleeps on the doorbell, which the producer then rings on its next publication. Linux: the
  // eventfd given to the producer at set-up; Windows: the head's event (ShmWakeSignal), which the
  // loop waits on. False when bytes arrived meanwhile: Poll instead of sleeping. The next Poll
  // withdraws the announcement.
  bool ArmEventWake();

  // Spins up to `budget` for the producer to publish something: true as soon as it has (Poll
  // then checks what), false when nothing came. For a consumer that must not sleep here.
  bool SpinForBytes(std::chrono::nanoseconds budget) const;

  // The bytes taken off the ring so far (a free-running count): it moves whenever a Poll took any.
  std::uint32_t Taken() const { return tail_; }
  // Whether a frame has begun (its header is in) and not all of its payload has arrived, kept or
  // (refused) dropped.
  bool InFrame() const { return pending_.payload != nullptr || share_.Dropping(); }
  // Of such a frame: the payload bytes announced, and those that arrived so far.
  std::uint32_t PendingLength() const {
    return pending_.payload ? pending_.header.length : share_.DroppingLength();
  }
  std::size_t PendingArrived() const {
    return pending_.payload ? filled_ : share_.DroppingLength() - share_.DroppingLeft();
  }
  // Whether the producer's index has moved since the last Poll looked at it: bytes are there to
  // take (or the producer lies, which the next Poll finds). For a watchdog that must not take
  // them itself.
  bool HeadMoved() const;
  // Bytes held for the payload of a frame that has not all arrived (for tests).
  std::size_t PendingPayloadCapacity() const;
  // Wake-ups sent to a sleeping producer: the system calls this end made.
  std::uint64_t Wakes() const { return wakes_; }

 private:
  // Poll and Next without their reasons, which Report adds.
  ShmStatus Take(Frame& out);
  ShmStatus Wait(ShmClock::time_point deadline, const ShmPeerAlive& peerAlive, Frame& out);
  Outcome Report(ShmStatus status);
  // The steps of Take: checks the producer's index (false: Fail) and says how many bytes it has
  // published past ours; takes a new frame's header (Ok: its payload follows); takes what has
  // come of the payload, and the frame once it is whole.
  bool LookAtHead(std::uint32_t& available);
  ShmStatus BeginFrame(std::uint32_t& available);
  ShmStatus TakePayload(std::uint32_t available, Frame& out);
  // Breaks the ring for good with `why` (the first reason is kept): Invalid.
  ShmStatus Fail(std::string why);
  // A frame the budget refused, into `out` (its reason kept for Report); false when none was.
  bool TakeRefusal(Frame& out);
  bool KindAccepted(FrameKind kind) const;
  void CopyOut(std::uint32_t at, std::uint8_t* out, std::uint32_t n) const;
  // Writes tail_ to the mapping and wakes a producer that sleeps for room; false (Fail) when the
  // producer asked for a wake-up that cannot be.
  bool PublishTail();

  ShmRing ring_;
  std::uint32_t maxPayload_;
  ShmWaitPolicy policy_;
  StreamSource source_;
  int eventFd_ = -1;
  std::uint32_t tail_ = 0;       // ours; written to the mapping, never read from it
  std::uint32_t published_ = 0;  // the tail last written to the mapping
  std::uint32_t knownHead_ = 0;  // the producer's index as last checked
  Frame pending_;                // the frame being taken, once its header is in
  std::size_t filled_ = 0;       // of its payload
  BudgetShare share_;
  bool armed_ = false;
  std::uint32_t sleeps_ = 0;  // announcements made, for the count in the next one
  std::uint64_t wakes_ = 0;
  std::string failed_;
  std::string refusal_;  // why the frame last refused was, until reported
};

// The producer's end of a ring. One thread at a time.
class ShmRingWriter {
 public:
  // What Write and WriteNow come to, with the reason for Invalid.
  using Outcome = detail::Outcome<ShmStatus>;

  explicit ShmRingWriter(const ShmRing& ring, ShmWaitPolicy policy = {});

  // The eventfd a consumer may ask to be woken through (kShmOnEventFd); not owned. Without one,
  // such a request is a protocol violation.
  void SetWakeEventFd(int fd) { eventFd_ = fd; }

  // Writes one frame, waiting (spin, then sleep on the index) for room as needed: Ok, Timeout,
  // PeerGone, Invalid. A frame that fits in the ring is published whole, in one step, so that the
  // consumer can tell a frame still coming from a lie about its length; a bigger one goes in
  // pieces, the first holding at least the header. A Timeout or PeerGone after part of a big frame
  // was published leaves the ring out of step: later writes fail and the caller closes.
  Outcome Write(const FrameHeader& header, const std::uint8_t* payload,
                ShmClock::time_point deadline, const ShmPeerAlive& peerAlive);

  // For a producer that must not wait (an event loop): publishes what fits now of the frame whose
  // encoded header is `header` and whose payload is `length` bytes at `payload`, from the frame's
  // byte `done` on, and moves `done` on. Ok once all of it is in; Empty while the rest waits for
  // room: call again with the same frame and `done` once the consumer made some. A frame that
  // fits in the ring goes in whole or not at all, as with Write. Invalid.
  Outcome WriteNow(const std::uint8_t* header, const std::uint8_t* payload, std::uint32_t length,
                   std::uint64_t& done);

  // For such a producer: announces that it sleeps on the doorbell, which the consumer then rings
  // once it makes room. Linux: the consumer's eventfd given at set-up; Windows: the tail's event
  // (ShmWakeSignal), which the loop waits on. False when room was made meanwhile: WriteNow
  // instead of sleeping. The next WriteNow withdraws the announcement.
  bool ArmRoomWake();

  // Spins up to `budget` for the consumer to make room: true as soon as its index moved (WriteNow
  // then checks it), false when it did not.
  bool SpinForRoom(std::chrono::nanoseconds budget) const;

  // Whether the consumer's index has moved since the producer last looked at it (see
  // ShmRingReader::HeadMoved).
  bool TailMoved() const;

  // Wake-ups sent to a sleeping consumer: the system calls this end made.
  std::uint64_t Wakes() const { return wakes_; }

 private:
  // Write and WriteNow without their reasons, which Report adds.
  ShmStatus Send(const FrameHeader& header, const std::uint8_t* payload,
                 ShmClock::time_point deadline, const ShmPeerAlive& peerAlive);
  ShmStatus SendNow(const std::uint8_t* header, const std::uint8_t* payload, std::uint32_t length,
                    std::uint64_t& done);
  Outcome Report(ShmStatus status) const;
  // Breaks the ring for good with `why` (the first reason is kept): Invalid.
  ShmStatus Fail(std::string why);
  // Waits until at least `need` bytes are free; `room` gets how many are.
  ShmStatus WaitForRoom(std::uint32_t need, ShmClock::time_point deadline,
                        const ShmPeerAlive& peerAlive, std::uint32_t& room);
  // Reads the consumer's index once and checks it lies between the last one seen and ours
  // (false: Fail).
  bool ReadTail(std::uint32_t& room);
  // Copies up to `room` of the frame's bytes from `done` on in, publishes them and moves `done`.
  bool Put(const std::uint8_t* header, const std::uint8_t* payload, std::uint64_t total,
           std::uint32_t room, std::uint64_t& done);
  void CopyIn(std::uint32_t at, const std::uint8_t* data, std::uint32_t n);
  // Writes head_ to the mapping and wakes a consumer that sleeps for bytes (false: Fail).
  bool PublishHead();

  ShmRing ring_;
  ShmWaitPolicy policy_;
  int eventFd_ = -1;
  std::uint32_t head_ = 0;       // ours; written to the mapping, never read from it
  std::uint32_t knownTail_ = 0;  // the consumer's index as last checked
  std::uint32_t sleeps_ = 0;     // announcements made, for the count in the next one
  bool armed_ = false;
  std::uint64_t wakes_ = 0;
  std::string failed_;
};

}  // namespace kov::proglibs::vorq::detail
