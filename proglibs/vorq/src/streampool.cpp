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
// allocator: 48 bytes with 64-bit pointers); a block that does not fit is not pooled.
constexpr std::size_t kBlockBytes = 64;

}  // namespace

// The handle's deleter: the stream goes back to the pool. The pool is alive while it runs, since
// the control block, which holds the allocator, is.
struct StreamPool::Recycler {
  StreamPool* pool;
  void operator()(ByteStream* stream) const noexcept { pool->GiveBack(stream); }
};

// Where the handle's control block comes from. Its copy inside the block keeps the pool alive
// until the block has been given back.
template <typename T>
struct StreamPool::BlockAllocator {
  using value_type = T;

  explicit BlockAllocator(std::shared_ptr<StreamPool> owner) : pool(std::move(owner)) {}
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

  std::shared_ptr<StreamPool> pool;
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
                                     BlockAllocator<ByteStream>(shared_from_this()));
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
  if (bytes <= kBlockBytes) {
    common::SpinLock lock(mutex_);
    if (!blocks_.empty()) {
      void* block = blocks_.back();
      blocks_.pop_back();
      return block;
    }
  }
  return ::operator new(bytes <= kBlockBytes ? kBlockBytes : bytes);
}

void StreamPool::GiveBackBlock(void* block, std::size_t bytes) noexcept {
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
