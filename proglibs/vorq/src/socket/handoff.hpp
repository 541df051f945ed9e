#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/threadsafety.hpp"

namespace kov::proglibs::vorq::detail {

// Memory for what one thread makes and other threads use up: blocks of one size, and a block
// given back, from whichever thread, is where the next thing is made. The making thread takes new
// memory from its allocator only when more blocks than ever before are out at once; what it hands
// over never becomes free memory of its heap that another thread let go of, scattered between what
// it keeps.
class HandOffBlocks {
 public:
  explicit HandOffBlocks(std::size_t blockSize) : blockSize_(blockSize) {}
  HandOffBlocks(const HandOffBlocks&) = delete;
  HandOffBlocks& operator=(const HandOffBlocks&) = delete;

  // Whether a block holds `size` bytes aligned to `alignment`.
  bool Fits(std::size_t size, std::size_t alignment) const {
    return size <= blockSize_ && alignment <= alignof(Block);
  }

  void* Take() EXCLUDES(mutex_) {
    common::MutexLock lock(mutex_);
    if (free_.empty()) {
      // Room is made now for every block to come back, so that giving back never allocates.
      free_.reserve(blocks_.size() + 1);
      blocks_.push_back(
          std::make_unique<Block[]>((blockSize_ + sizeof(Block) - 1) / sizeof(Block)));
      return blocks_.back().get();
    }
    void* block = free_.back();
    free_.pop_back();
    return block;
  }

  void Give(void* block) noexcept EXCLUDES(mutex_) {
    common::MutexLock lock(mutex_);
    free_.push_back(block);
  }

  std::size_t BlocksForTesting() const EXCLUDES(mutex_) {
    common::MutexLock lock(mutex_);
    return blocks_.size();
  }

 private:
  using Block = std::max_align_t;

  const std::size_t blockSize_;
  mutable common::Mutex mutex_;
  std::vector<std::unique_ptr<Block[]>> blocks_ GUARDED_BY(mutex_);
  std::vector<void*> free_ GUARDED_BY(mutex_);
};

// An allocator over HandOffBlocks, for the asio handlers one thread posts to another: it keeps
// its blocks alive as long as a handler made in them may be.
template <typename T>
class HandOffAllocator {
 public:
  using value_type = T;

  explicit HandOffAllocator(std::shared_ptr<HandOffBlocks> blocks) : blocks_(std::move(blocks)) {}
  template <typename U>
  HandOffAllocator(const HandOffAllocator<U>& other) : blocks_(other.blocks_) {}  // NOLINT

  // What does not fit a block comes from the global allocator.
  T* allocate(std::size_t n) {
    if (!blocks_->Fits(n * sizeof(T), alignof(T))) return std::allocator<T>().allocate(n);
    return static_cast<T*>(blocks_->Take());
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!blocks_->Fits(n * sizeof(T), alignof(T))) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    blocks_->Give(p);
  }

  template <typename U>
  bool operator==(const HandOffAllocator<U>& other) const {
    return blocks_ == other.blocks_;
  }
  template <typename U>
  bool operator!=(const HandOffAllocator<U>& other) const {
    return blocks_ != other.blocks_;
  }

 private:
  template <typename U>
  friend class HandOffAllocator;
  std::shared_ptr<HandOffBlocks> blocks_;
};

}  // namespace kov::proglibs::vorq::detail
