#include "streampool.hpp"

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace kov::proglibs::vorq::detail {
namespace {

// A message seldom needs more than a request and a reply in flight per calling thread, so a
// handful of streams covers the steady state; big streams are not kept, so that one large
// message does not pin its memory for the life of the connection.
constexpr std::size_t kIdleLimit = 8;
constexpr std::size_t kMaxKeptBytes = std::size_t{64} * 1024;
// Handles in flight may outnumber the idle streams (many callers at once); their blocks are kept
// up to twice as many.
constexpr std::size_t kBlockLimit = 2 * kIdleLimit;
// Room for a handle's control block (the counts, the stream's pointer, the deleter and the
// allocator: 40 bytes with 64-bit pointers); a block that does not fit is not pooled.
constexpr std::size_t kBlockBytes = 64;

using KeepAlive = std::shared_ptr<StreamPool>;

// Behind the control block, each block holds a reference to the pool, which keeps the pool alive
// while the block is out (and so while the handle's deleter may run). One reference a block, set
// when it is handed out and dropped when it comes back: the allocator's own copies are plain
// pointers, which cost no atomic count.
std::size_t KeepAliveOffset(std::size_t bytes) {
  const std::size_t room = bytes <= kBlockBytes ? kBlockBytes : bytes;
  return (room + alignof(KeepAlive) - 1) / alignof(KeepAlive) * alignof(KeepAlive);
}

KeepAlive* KeepAliveSlot(void* block, std::size_t bytes) {
  return reinterpret_cast<KeepAlive*>(static_cast<unsigned char*>(block) + KeepAliveOffset(bytes));
}

}  // namespace

// The handle's deleter: the stream goes back to the pool. The pool is alive while it runs: the
// block that holds the handle's control block is still out, with its reference to the pool.
struct StreamPool::Recycler {
  StreamPool* pool;
  void operator()(ByteStream* stream) const noexcept { pool->GiveBack(stream); }
};

// Where the handle's control block comes from.
template <typename T>
struct StreamPool::BlockAllocator {
  using value_type = T;

  explicit BlockAllocator(StreamPool* owner) : pool(owner) {}
  template <typename U>
  explicit BlockAllocator(const BlockAllocator<U>& other) : pool(other.pool) {}

  T* allocate(std::size_t n) { return static_cast<T*>(pool->TakeBlock(n * sizeof(T))); }
  void deallocate(T* block, std::size_t n) noexcept { pool->GiveBackBlock(block, n * sizeof(T)); }

  template <typename U>
  bool operator==(const BlockAllocator<U>& other) const {
    return pool == other.pool;
  }
  template <typename U>
  bool operator!=(const BlockAllocator<U>& other) const {
    return pool != other.pool;
  }

  StreamPool* pool;
};

StreamPool::StreamPool() {
  // Reserved up front, so that giving a stream or a block back never allocates.
  idle_.reserve(kIdleLimit);
  blocks_.reserve(kBlockLimit);
}

StreamPool::~StreamPool() {
  for (void* block : blocks_) {
    ::operator delete(block);
  }
}

std::shared_ptr<ByteStream> StreamPool::Take(std::size_t capacity) {
  std::unique_ptr<ByteStream> stream;
  {
    common::SpinLock lock(mutex_);
    if (!idle_.empty()) {
      stream = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (stream) {
    stream->Reset(capacity);
  } else {
    stream = std::make_unique<ByteStream>(capacity);
  }
  // If making the handle throws, the shared pointer's constructor has already given the stream
  // to the recycler.
  return std::shared_ptr<ByteStream>(stream.release(), Recycler{this},
                                     BlockAllocator<ByteStream>(this));
}

void StreamPool::Close() {
  std::vector<std::unique_ptr<ByteStream>> idle;
  {
    common::SpinLock lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
  }
  // Freed here, with no lock held.
}

std::size_t StreamPool::IdleCountForTesting() const {
  common::SpinLock lock(mutex_);
  return idle_.size();
}

void StreamPool::GiveBack(ByteStream* stream) noexcept {
  std::unique_ptr<ByteStream> owned(stream);
  // Its last holder is gone, so nobody else can look at it now.
  if (owned->RetainedBytes() > kMaxKeptBytes) {
    return;
  }
  common::SpinLock lock(mutex_);
  if (closed_ || idle_.size() >= kIdleLimit) {
    return;  // freed once the lock is released
  }
  idle_.push_back(std::move(owned));  // into the room reserved at construction
}

void* StreamPool::TakeBlock(std::size_t bytes) {
  void* block = nullptr;
  if (bytes <= kBlockBytes) {
    common::SpinLock lock(mutex_);
    if (!blocks_.empty()) {
      block = blocks_.back();
      blocks_.pop_back();
    }
  }
  if (block == nullptr) {
    block = ::operator new(KeepAliveOffset(bytes) + sizeof(KeepAlive));
  }
  try {
    new (KeepAliveSlot(block, bytes)) KeepAlive(shared_from_this());
  } catch (...) {
    ::operator delete(block);  // a pool that no shared pointer owns
    throw;
  }
  return block;
}

void StreamPool::GiveBackBlock(void* block, std::size_t bytes) noexcept {
  KeepAlive* slot = KeepAliveSlot(block, bytes);
  // Released last, once the pool is no longer touched: it may be the pool's last reference.
  const KeepAlive keepAlive = std::move(*slot);
  slot->~KeepAlive();
  if (bytes <= kBlockBytes) {
    common::SpinLock lock(mutex_);
    if (!closed_ && blocks_.size() < kBlockLimit) {
      blocks_.push_back(block);
      return;
    }
  }
  ::operator delete(block);
}

}  // namespace kov::proglibs::vorq::detail
