#include "streampool.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/threadsafety.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// A message seldom needs more than a request and a reply in flight per calling thread, so a
// handful of streams covers the steady state; big streams are not kept, so that one large
// message does not pin its memory for the life of the connection.
constexpr std::size_t kIdleLimit = 8;
constexpr std::size_t kMaxKeptBytes = std::size_t{64} * 1024;
// Room for a handle's control block (the counts, the stream's pointer, the deleter and the
// allocator: 40 bytes with 64-bit pointers, 24 with 32-bit ones). A control block that does not
// fit, of a standard library that makes them bigger, comes from the heap.
constexpr std::size_t kBlockBytes = 64;
// As strict as the counts and pointers in it need, and no stricter than what operator new gives
// every platform's heap blocks.
constexpr std::size_t kBlockAlignment = alignof(std::uint64_t) > alignof(void*)
                                            ? alignof(std::uint64_t)
                                            : alignof(void*);

}  // namespace

// A stream and the room for its handle's control block, which come and go together.
struct StreamPool::Slot {
  Slot(Shelf* owner, std::size_t capacity) : stream(capacity), shelf(owner) {}

  ByteStream stream;
  Shelf* const shelf;
  Slot* next = nullptr;  // the next idle slot
  // Whether the control block is in `block` (or on the heap) now.
  bool blockInUse = false;
  alignas(kBlockAlignment) unsigned char block[kBlockBytes];
};

// What the pool and its streams share. It goes when both the pool and the last stream that is
// out have gone, whichever is last, so that a stream can always come back to it.
struct StreamPool::Shelf {
  common::SpinMutex mutex;
  Slot* idle GUARDED_BY(mutex) = nullptr;
  std::size_t idleCount GUARDED_BY(mutex) = 0;
  std::size_t out GUARDED_BY(mutex) = 0;  // slots handed out and not yet back
  bool closed GUARDED_BY(mutex) = false;
  bool orphaned GUARDED_BY(mutex) = false;  // the pool is gone

  // The idle slot taken last, or null; either way one more slot is out.
  Slot* Pop() {
    common::SpinLock lock(mutex);
    ++out;
    Slot* const slot = idle;
    if (slot != nullptr) {
      idle = slot->next;
      --idleCount;
    }
    return slot;
  }

  // A slot that never reached a holder (making a new one failed).
  void Forget() noexcept {
    common::SpinLock lock(mutex);
    --out;
  }

  // Takes the idle slots out, for the caller to free with no lock held; nothing is kept from now
  // on. Whether the shelf is left to nobody (no pool, no slot out).
  bool Empty(Slot*& taken, bool poolGone) {
    common::SpinLock lock(mutex);
    closed = true;
    orphaned = orphaned || poolGone;
    taken = std::exchange(idle, nullptr);
    idleCount = 0;
    return orphaned && out == 0;
  }

  // A slot whose stream and control block nobody uses any more. Kept if there is room, else
  // freed, and the shelf with it if it was the last slot of a pool that is gone.
  static void GiveBack(Slot* slot) noexcept {
    Shelf* const shelf = slot->shelf;
    // Its last holder is gone, so nobody else can look at it now.
    const bool small = slot->stream.RetainedBytes() <= kMaxKeptBytes;
    bool last = false;
    {
      common::SpinLock lock(shelf->mutex);
      --shelf->out;
      if (small && !shelf->closed && shelf->idleCount < kIdleLimit) {
        slot->next = shelf->idle;
        shelf->idle = slot;
        ++shelf->idleCount;
        return;
      }
      last = shelf->orphaned && shelf->out == 0;
    }
    // Freed with no lock held.
    const std::unique_ptr<Slot> freed(slot);
    if (last) {
      const std::unique_ptr<Shelf> unused(shelf);
    }
  }

  static void Free(Slot* slots) noexcept {
    while (slots != nullptr) {
      std::unique_ptr<Slot> slot{slots};
      slots = slot->next;
    }
  }
};

// The handle's deleter. The slot goes back once its control block is gone too (the allocator
// below), since the block lives in the slot. The deleter only has work when the control block
// could not be made: then the handle's constructor hands the stream to it and throws.
struct StreamPool::Recycler {
  Slot* slot;
  void operator()(ByteStream* /*stream*/) const noexcept {
    if (!slot->blockInUse) Unmade(slot);
  }
  // Out of line, so that the deleter's usual run, which does nothing, stays a few instructions.
  [[gnu::cold, gnu::noinline]] static void Unmade(Slot* slot) noexcept { Shelf::GiveBack(slot); }
};

// Where the handle's control block lives: in the slot of its stream. The control block is freed
// after the stream's last holder and its deleter are done with it (and after the last weak
// pointer, if anybody made one), so this is where the slot is done with and goes back.
template <typename T>
struct StreamPool::SlotAllocator {
  using value_type = T;

  explicit SlotAllocator(Slot* owner) : slot(owner) {}
  template <typename U>
  explicit SlotAllocator(const SlotAllocator<U>& other) : slot(other.slot) {}

  static constexpr bool kFits = sizeof(T) <= kBlockBytes && alignof(T) <= kBlockAlignment;

  T* allocate(std::size_t n) {
    T* const block = kFits && n == 1 ? static_cast<T*>(static_cast<void*>(slot->block))
                                     : std::allocator<T>().allocate(n);
    slot->blockInUse = true;
    return block;
  }
  void deallocate(T* block, std::size_t n) noexcept {
    if (static_cast<void*>(block) != static_cast<void*>(slot->block)) {
      std::allocator<T>().deallocate(block, n);
    }
    slot->blockInUse = false;
    Shelf::GiveBack(slot);
  }

  template <typename U>
  bool operator==(const SlotAllocator<U>& other) const {
    return slot == other.slot;
  }
  template <typename U>
  bool operator!=(const SlotAllocator<U>& other) const {
    return slot != other.slot;
  }

  Slot* slot;
};

StreamPool::StreamPool() : shelf_(std::make_unique<Shelf>().release()) {}

StreamPool::~StreamPool() {
  Slot* idle = nullptr;
  const bool last = shelf_->Empty(idle, true);
  Shelf::Free(idle);
  if (last) {
    const std::unique_ptr<Shelf> unused(shelf_);
  }
}

std::shared_ptr<ByteStream> StreamPool::Take(std::size_t capacity) {
  Slot* slot = shelf_->Pop();
  if (slot != nullptr) {
    slot->stream.Reset(capacity);
  } else {
    try {
      slot = std::make_unique<Slot>(shelf_, capacity).release();
    } catch (...) {
      shelf_->Forget();
      throw;
    }
  }
  // If making the control block throws, the handle's constructor has already given the stream to
  // the recycler.
  return std::shared_ptr<ByteStream>(&slot->stream, Recycler{slot},
                                     SlotAllocator<ByteStream>(slot));
}

void StreamPool::Close() {
  Slot* idle = nullptr;
  shelf_->Empty(idle, false);
  Shelf::Free(idle);
}

std::size_t StreamPool::IdleCountForTesting() const {
  common::SpinLock lock(shelf_->mutex);
  return shelf_->idleCount;
}

}  // namespace kov::proglibs::vorq::detail
