#include "wire/callslots.hpp"

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <utility>

#include "os/cpurelax.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// A slot's word: its state in the low 6 bits, the mark of a call whose request is not written yet
// in bit 6, the mark of a reader's role offered in bit 7, and above them the slot's generation,
// which moves on each time the slot is taken.
enum SlotState : std::uint32_t {
  kFree = 0,
  kWaiting = 1,     // the caller spins, or is about to sleep
  kSleeping = 2,    // the caller sleeps on its stripe's condition
  kDelivering = 3,  // a reader is filling the slot
  kDone = 4,
  kBroken = 5,
  kOverdue = 6,  // the caller gave up; the slot waits for the late reply
};
constexpr std::uint32_t kStateMask = 0x3F;
constexpr std::uint32_t kUnsent = 0x40;
constexpr std::uint32_t kRoleOffered = 0x80;
constexpr unsigned kGenerationShift = 8;

constexpr std::uint32_t StateOf(std::uint32_t word) {
  return word & kStateMask;
}
constexpr std::uint32_t Generation(std::uint32_t word) {
  return word >> kGenerationShift;
}
constexpr std::uint32_t Word(std::uint32_t state, std::uint32_t generation) {
  return state | generation << kGenerationShift;
}

constexpr std::size_t kBlockSlots = 64;
#ifndef __linux__
// Where a word cannot be slept on (not Linux), sleepers share a few conditions: a wake-up for one
// wakes the others of its stripe, who look at their word and sleep again. Sleeping is the slow
// path; a condition per slot would cost memory on every connection for it.
constexpr std::size_t kStripes = 16;
#endif

unsigned BitsFor(std::size_t n) {
  unsigned bits = 1;
  while (bits < 32 && (std::size_t{1} << bits) <= n) ++bits;
  return bits;
}

}  // namespace

// A line of its own each: a caller spins on its slot's word while the reader fills its
// neighbour's.
struct alignas(64) CallSlots::Slot {
  std::atomic<std::uint32_t> word{Word(kFree, 0)};
  std::size_t index = 0;
  // Written by the reader between its claim (kDelivering) and kDone, read by the caller after
  // kDone: the word orders them.
  FrameKind kind = FrameKind::Reply;
  std::shared_ptr<ByteStream> reply;
};

struct CallSlots::Block {
  Slot slots[kBlockSlots];
};

#ifndef __linux__
struct CallSlots::Stripe {
  common::Mutex mutex;
  std::condition_variable changed;
};
#endif

CallSlots::CallSlots(std::size_t most)
    : most_(std::max<std::size_t>(1, most)),
      indexBits_(BitsFor(most_)),
      blocks_((most_ + kBlockSlots - 1) / kBlockSlots) {
#ifndef __linux__
  stripes_ = std::make_unique<Stripe[]>(kStripes);
#endif
  common::MutexLock lock(growMutex_);
  owned_.reserve(blocks_.size());
}

CallSlots::~CallSlots() = default;

CallSlots::Slot& CallSlots::At(std::size_t index) const {
  return blocks_[index / kBlockSlots].load(std::memory_order_acquire)->slots[index % kBlockSlots];
}

std::uint32_t CallSlots::IdOf(std::size_t index, std::uint32_t generation) const {
  const std::uint32_t generationBits = std::min(24u, 32u - indexBits_);
  const std::uint32_t mask = generationBits >= 32 ? ~0u : (1u << generationBits) - 1;
  return static_cast<std::uint32_t>(index + 1) | (generation & mask) << indexBits_;
}

CallSlots::Slot* CallSlots::Find(std::uint32_t id) const {
  // Read once by the caller; checked here against what this table gave out.
  const std::uint32_t field = id & ((1u << indexBits_) - 1);
  if (field == 0 || field > made_.load(std::memory_order_acquire)) return nullptr;
  Slot& slot = At(field - 1);
  return &slot;
}

std::uint32_t CallSlots::Take(bool unsent) {
  for (;;) {
    const std::size_t made = made_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < made; ++i) {
      Slot& slot = At(i);
      std::uint32_t word = slot.word.load(std::memory_order_relaxed);
      if (StateOf(word) != kFree) continue;
      const std::uint32_t generation = Generation(word) + 1;
      const std::uint32_t taken = Word(kWaiting, generation) | (unsent ? kUnsent : 0);
      if (slot.word.compare_exchange_strong(word, taken, std::memory_order_acquire)) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        while (used <= i && !used_.compare_exchange_weak(used, i + 1, std::memory_order_acq_rel)) {
        }
        return IdOf(i, generation);
      }
    }
    // Every slot made is taken: make a block more, unless the table is at its limit.
    common::MutexLock lock(growMutex_);
    const std::size_t now = made_.load(std::memory_order_acquire);
    if (now != made) continue;  // another caller made one meanwhile
    if (now >= most_) return 0;
    auto block = std::make_unique<Block>();
    const std::size_t count = std::min(kBlockSlots, most_ - now);
    for (std::size_t i = 0; i < kBlockSlots; ++i) block->slots[i].index = now + i;
    blocks_[now / kBlockSlots].store(block.get(), std::memory_order_release);
    owned_.push_back(std::move(block));
    made_.store(now + count, std::memory_order_release);
  }
}

CallSlots::Delivered CallSlots::Deliver(std::uint32_t id, FrameKind kind,
                                        std::shared_ptr<ByteStream> reply) {
  Slot* slot = Find(id);
  if (slot == nullptr) return Delivered::Unknown;
  std::uint32_t word = slot->word.load(std::memory_order_acquire);
  for (;;) {
    if (IdOf(slot->index, Generation(word)) != id) return Delivered::Late;
    const std::uint32_t state = StateOf(word);
    if (state == kOverdue) {
      // The late reply of a call that gave up: the slot is free again.
      if (slot->word.compare_exchange_weak(word, Word(kFree, Generation(word)),
                                           std::memory_order_acq_rel)) {
        return Delivered::Late;
      }
      continue;
    }
    if (state != kWaiting && state != kSleeping) return Delivered::Late;
    if (slot->word.compare_exchange_weak(word, Word(kDelivering, Generation(word)),
                                         std::memory_order_acquire)) {
      break;
    }
  }
  slot->kind = kind;
  slot->reply = std::move(reply);
  slot->word.store(Word(kDone, Generation(word)), std::memory_order_release);
  if (StateOf(word) == kSleeping) Wake(*slot);
  return Delivered::ToCaller;
}

void CallSlots::SpinOn(const std::atomic<std::uint32_t>& word, std::uint32_t seen,
                       std::chrono::nanoseconds spin) {
  if (spin.count() <= 0) return;
  const Clock::time_point spun = Clock::now() + spin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (word.load(std::memory_order_relaxed) != seen) return;
      CpuRelax();
    }
    if (Clock::now() >= spun) return;
  }
}

#ifdef __linux__

// On Linux a sleeper waits on its slot's word itself, a private futex: the kernel's check "does
// the word still say sleeping" is the check "has nobody changed the slot since I marked it", so
// that a wake-up sent before the sleep began is not lost. One system call each way, and only the
// caller of that slot is woken.
void CallSlots::Wake(Slot& slot) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&slot.word), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}

void CallSlots::Sleep(Slot& slot, std::uint32_t waiting, const Deadline& deadline) {
  const std::uint32_t sleeping = Word(kSleeping, Generation(waiting));
  if (!slot.word.compare_exchange_strong(waiting, sleeping, std::memory_order_acq_rel)) return;
  while (slot.word.load(std::memory_order_acquire) == sleeping) {
    timespec relative{};
    timespec* timeout = nullptr;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        // Back to waiting, unless a reader or an offer came just now.
        std::uint32_t expected = sleeping;
        slot.word.compare_exchange_strong(expected, Word(kWaiting, Generation(sleeping)),
                                          std::memory_order_acq_rel);
        return;
      }
      relative.tv_sec = static_cast<time_t>(left / 1000000000);
      relative.tv_nsec = static_cast<long>(left % 1000000000);
      timeout = &relative;
    }
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&slot.word), FUTEX_WAIT_PRIVATE, sleeping,
              timeout, nullptr, 0);
  }
}

#else

CallSlots::Stripe& CallSlots::StripeOf(const Slot& slot) const {
  return stripes_[slot.index % kStripes];
}

void CallSlots::Wake(Slot& slot) {
  Stripe& stripe = StripeOf(slot);
  // Taken so that a caller between its mark of sleeping and its wait has begun to wait.
  { common::MutexLock lock(stripe.mutex); }
  stripe.changed.notify_all();
}

void CallSlots::Sleep(Slot& slot, std::uint32_t waiting, const Deadline& deadline) {
  Stripe& stripe = StripeOf(slot);
  common::UniqueMutexLock lock(stripe.mutex);
  const std::uint32_t sleeping = Word(kSleeping, Generation(waiting));
  // Marked under the stripe's lock, which a reader takes before it wakes the stripe.
  if (!slot.word.compare_exchange_strong(waiting, sleeping, std::memory_order_acq_rel)) return;
  while (slot.word.load(std::memory_order_acquire) == sleeping) {
    if (!deadline) {
      lock.Wait(stripe.changed);
    } else if (lock.WaitUntil(stripe.changed, *deadline) == std::cv_status::timeout) {
      // Back to waiting, unless a reader or an offer came just now.
      std::uint32_t expected = sleeping;
      slot.word.compare_exchange_strong(expected, Word(kWaiting, Generation(sleeping)),
                                        std::memory_order_acq_rel);
      return;
    }
  }
}

#endif

CallSlots::Waited CallSlots::Await(std::uint32_t id, const Deadline& deadline,
                                   std::chrono::nanoseconds spin) {
  return Await(id, deadline, [spin](const std::atomic<std::uint32_t>& word, std::uint32_t seen) {
    SpinOn(word, seen, spin);
  });
}

CallSlots::Waited CallSlots::Await(std::uint32_t id, const Deadline& deadline, const Spin& spin) {
  Slot& slot = *Find(id);
  {
    // Only a slot that still waits, with no role offered, is worth a spin: anything else changes
    // the word, which ends it.
    const std::uint32_t word = slot.word.load(std::memory_order_acquire);
    if (StateOf(word) == kWaiting && (word & kRoleOffered) == 0 && spin) spin(slot.word, word);
  }
  for (;;) {
    std::uint32_t word = slot.word.load(std::memory_order_acquire);
    const std::uint32_t state = StateOf(word);
    if (state == kDelivering) {
      CpuRelax();
      continue;
    }
    if (state == kDone) return Waited::Done;
    if (state == kBroken) return Waited::Broken;
    if ((word & kRoleOffered) != 0) {
      if (slot.word.compare_exchange_weak(word, Word(kWaiting, Generation(word)),
                                          std::memory_order_acq_rel)) {
        return Waited::Role;
      }
      continue;
    }
    // Not the caller's own call in flight: nothing will come for it.
    if (state != kWaiting) return Waited::Broken;
    // A sleep that timed out left the slot waiting: the caller decides what comes of it.
    if (deadline && Clock::now() >= *deadline) return Waited::Timeout;
    Sleep(slot, word, deadline);
  }
}

bool CallSlots::Settled(std::uint32_t id) const {
  const std::uint32_t word = Find(id)->word.load(std::memory_order_acquire);
  return StateOf(word) != kWaiting || (word & kRoleOffered) != 0;
}

bool CallSlots::Answered(std::uint32_t id) const {
  const std::uint32_t state = StateOf(Find(id)->word.load(std::memory_order_acquire));
  return state != kWaiting && state != kSleeping;
}

FrameKind CallSlots::Finish(std::uint32_t id, std::shared_ptr<ByteStream>& reply) {
  Slot& slot = *Find(id);
  const std::uint32_t word = slot.word.load(std::memory_order_acquire);
  const FrameKind kind = slot.kind;
  reply = std::move(slot.reply);
  slot.reply = nullptr;
  slot.word.store(Word(kFree, Generation(word)), std::memory_order_release);
  return kind;
}

bool CallSlots::MarkOverdue(std::uint32_t id) {
  Slot& slot = *Find(id);
  std::uint32_t word = slot.word.load(std::memory_order_acquire);
  while (StateOf(word) == kWaiting) {
    if (slot.word.compare_exchange_weak(word, Word(kOverdue, Generation(word)),
                                        std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

void CallSlots::Release(std::uint32_t id) {
  Slot& slot = *Find(id);
  std::uint32_t word = slot.word.load(std::memory_order_acquire);
  for (;;) {
    if (StateOf(word) == kDelivering) {
      CpuRelax();
      word = slot.word.load(std::memory_order_acquire);
      continue;
    }
    if (StateOf(word) == kDone) slot.reply = nullptr;
    if (slot.word.compare_exchange_weak(word, Word(kFree, Generation(word)),
                                        std::memory_order_acq_rel)) {
      return;
    }
  }
}

void CallSlots::Sent(std::uint32_t id) {
  // A reply or a break that came meanwhile left the mark behind already.
  Find(id)->word.fetch_and(~kUnsent, std::memory_order_acq_rel);
}

bool CallSlots::Forget(std::uint32_t id) {
  Slot* slot = Find(id);
  if (slot == nullptr) return false;
  std::uint32_t word = slot->word.load(std::memory_order_acquire);
  while (StateOf(word) == kOverdue && IdOf(slot->index, Generation(word)) == id) {
    if (slot->word.compare_exchange_weak(word, Word(kFree, Generation(word)),
                                         std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

bool CallSlots::OfferRole() {
  // Slots are taken lowest first: a connection with a few callers has the role looked for in a
  // few slots, not in every slot made.
  const std::size_t used = used_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < used; ++i) {
    Slot& slot = At(i);
    std::uint32_t word = slot.word.load(std::memory_order_acquire);
    while ((StateOf(word) == kWaiting || StateOf(word) == kSleeping) &&
           (word & (kRoleOffered | kUnsent)) == 0) {
      if (slot.word.compare_exchange_weak(word, word | kRoleOffered, std::memory_order_acq_rel)) {
        if (StateOf(word) == kSleeping) Wake(slot);
        return true;
      }
    }
  }
  return false;
}

void CallSlots::BreakAll() {
  const std::size_t made = made_.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < made; ++i) {
    Slot& slot = At(i);
    std::uint32_t word = slot.word.load(std::memory_order_acquire);
    while (StateOf(word) == kWaiting || StateOf(word) == kSleeping) {
      if (slot.word.compare_exchange_weak(word, Word(kBroken, Generation(word)),
                                          std::memory_order_acq_rel)) {
        if (StateOf(word) == kSleeping) Wake(slot);
        break;
      }
    }
  }
}

}  // namespace kov::proglibs::vorq::detail
