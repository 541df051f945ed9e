// Where the header, the indices and the two rings sit in a connection's shared region.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "shm/ring.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// Byte offsets of the four 32-bit header words, at the very start of the region. Both processes
// compute addresses from these constants, so moving one changes the format they share.
constexpr std::size_t kHeaderMagic = 0;
constexpr std::size_t kHeaderVersion = 4;
constexpr std::size_t kHeaderRequestBytes = 8;
constexpr std::size_t kHeaderReplyBytes = 12;
// Each side's index sits on a line of its own, so that publishing one index does not take the
// other side's line away from it. 128 bytes: x86 fetches lines in adjacent pairs.
constexpr std::size_t kLineBytes = 128;
// Each ring's control takes two lines: bytes 128 to 383 for requests, 384 to 639 for replies.
constexpr std::size_t kRequestControl = kLineBytes;
constexpr std::size_t kReplyControl = 3 * kLineBytes;
// Within a ring's control: the producer's line, then the consumer's.
constexpr std::size_t kHead = 0;
// The consumer's sleep word shares a line with head, the index whose move ends that sleep; the
// producer's sits beside tail for the same reason.
constexpr std::size_t kConsumerSleep = 4;
constexpr std::size_t kTail = kLineBytes;
constexpr std::size_t kProducerSleep = kLineBytes + 4;
// Each side's activity on a line of its own, which only that side writes.
constexpr std::size_t kServerActivity = 5 * kLineBytes;
constexpr std::size_t kClientActivity = 6 * kLineBytes;
// Exact at present: 384 + 256 = 640, where the server's activity line starts.
static_assert(kReplyControl + 2 * kLineBytes <= kServerActivity, "the lines do not overlap");
static_assert(kClientActivity + kLineBytes <= kShmDataOffset, "the control lines fit");

// The offset counts bytes, not words, and is not checked here: callers keep it a multiple of the
// word's size and inside the region.
ShmWord* WordAt(std::uint8_t* base, std::size_t offset) {
  return reinterpret_cast<ShmWord*>(base + offset);
}

// The offsets above fall on separate lines only if the base itself is aligned. An empty string
// means no error, as in CheckRingBytes.
std::string CheckAlignment(const void* region) {
  if (reinterpret_cast<std::uintptr_t>(region) % kLineBytes != 0) {
    return "a shared region must start on a boundary of " + std::to_string(kLineBytes) + " bytes";
  }
  return {};
}

// A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6144 & 6143 is
// 4096. Zero would pass that test too, so keeping it out rests on the lower bound.
std::string CheckRingBytes(const char* which, std::uint32_t bytes) {
  if (bytes < kShmMinRingBytes || bytes > kShmMaxRingBytes || (bytes & (bytes - 1)) != 0) {
    return std::string("the ") + which + " ring's size " + std::to_string(bytes) +
           " is not a power of two between " + std::to_string(kShmMinRingBytes) + " and " +
           std::to_string(kShmMaxRingBytes);
  }
  return {};
}

}  // namespace

// Widened before adding: two sizes of 2^31 give 2^32 here, where a 32-bit sum would wrap to 0 and
// seem to fit.
std::uint64_t ShmLayout::RegionSize(std::uint32_t requestRingBytes, std::uint32_t replyRingBytes) {
  return kShmDataOffset + std::uint64_t{requestRingBytes} + std::uint64_t{replyRingBytes};
}

// Formats a region for a new connection. The first failed check decides the message, and nothing
// is written until all have passed.
Result<ShmLayout> ShmLayout::Create(void* region, std::size_t size, std::uint32_t requestRingBytes,
                                    std::uint32_t replyRingBytes) {
  std::string error = CheckAlignment(region);
  if (error.empty()) error = CheckRingBytes("request", requestRingBytes);
  if (error.empty()) error = CheckRingBytes("reply", replyRingBytes);
  if (error.empty() && RegionSize(requestRingBytes, replyRingBytes) > size) {
    error = "rings of " + std::to_string(requestRingBytes) + " and " +
            std::to_string(replyRingBytes) + " bytes do not fit in a region of " +
            std::to_string(size);
  }
  if (!error.empty()) return Failure{std::move(error)};
  auto* base = static_cast<std::uint8_t*>(region);
  // Begins the lifetime of every shared word before the header and the ring bytes, all zero.
  std::uninitialized_value_construct_n(WordAt(base, 0), kShmDataOffset / sizeof(ShmWord));
  // These stores must follow the zeroing, which would wipe them. Being relaxed, they order nothing
  // for another process: that is left to how the region is handed over.
  WordAt(base, kHeaderMagic)->store(kShmMagic, std::memory_order_relaxed);
  WordAt(base, kHeaderVersion)->store(kShmVersion, std::memory_order_relaxed);
  WordAt(base, kHeaderRequestBytes)->store(requestRingBytes, std::memory_order_relaxed);
  WordAt(base, kHeaderReplyBytes)->store(replyRingBytes, std::memory_order_relaxed);
  return ShmLayout(base, requestRingBytes, replyRingBytes);
}

// Takes up a region that Create has formatted, without writing to it. Alignment and the minimum
// size come first, since even reading the header depends on them.
Result<ShmLayout> ShmLayout::Attach(void* region, std::size_t size) {
  std::string error = CheckAlignment(region);
  if (error.empty() && size < kShmDataOffset) {
    error = "a shared region of " + std::to_string(size) + " bytes is too small for its header";
  }
  if (!error.empty()) return Failure{std::move(error)};
  auto* base = static_cast<std::uint8_t*>(region);
  // Each header word is read once into a local. The other process can still write to the region,
  // so a second read could yield a size that was never checked; the layout keeps these copies, and
  // Ring uses them.
  const std::uint32_t magic = WordAt(base, kHeaderMagic)->load(std::memory_order_relaxed);
  const std::uint32_t version = WordAt(base, kHeaderVersion)->load(std::memory_order_relaxed);
  const std::uint32_t requestBytes =
      WordAt(base, kHeaderRequestBytes)->load(std::memory_order_relaxed);
  const std::uint32_t replyBytes = WordAt(base, kHeaderReplyBytes)->load(std::memory_order_relaxed);
  // The sizes are judged only once magic and version match, as otherwise those words may mean
  // something else.
  if (magic != kShmMagic) {
    error = "not a vorq shared region (wrong magic)";
  } else if (version != kShmVersion) {
    error = "shared region of version " + std::to_string(version) + ", expected " +
            std::to_string(kShmVersion);
  } else {
    error = CheckRingBytes("request", requestBytes);
    if (error.empty()) error = CheckRingBytes("reply", replyBytes);
    // Keeps both rings inside the mapping; a region larger than needed is accepted.
    if (error.empty() && RegionSize(requestBytes, replyBytes) > size) {
      error = "rings of " + std::to_string(requestBytes) + " and " + std::to_string(replyBytes) +
              " bytes run past the " + std::to_string(size) + " bytes mapped";
    }
  }
  if (!error.empty()) return Failure{std::move(error)};
  return ShmLayout(base, requestBytes, replyBytes);
}

// Gives pointers into the region, valid only while it stays mapped. Both ends get the same words
// for a direction; which of them produces is up to the caller.
ShmRing ShmLayout::Ring(ShmDirection direction) const {
  const bool request = direction == ShmDirection::Request;
  const std::size_t control = request ? kRequestControl : kReplyControl;
  ShmRing ring;
  ring.head = WordAt(base_, control + kHead);
  ring.consumerSleep = WordAt(base_, control + kConsumerSleep);
  ring.tail = WordAt(base_, control + kTail);
  ring.producerSleep = WordAt(base_, control + kProducerSleep);
  // The reply bytes follow the request ring directly: with a request ring of 65536 bytes they
  // start at kShmDataOffset + 65536.
  ring.data = base_ + kShmDataOffset + (request ? 0 : requestBytes_);
  ring.capacity = request ? requestBytes_ : replyBytes_;
  ring.direction = direction;
  return ring;
}

// Server first, then client: both pointers have the same type, so a swap would compile and have
// each end publish on the other's line.
ShmActivity ShmLayout::Activity() const {
  return ShmActivity{WordAt(base_, kServerActivity), WordAt(base_, kClientActivity)};
}

}  // namespace kov::proglibs::vorq::detail
