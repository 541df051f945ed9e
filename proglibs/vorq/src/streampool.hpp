#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "common/threadsafety.hpp"
#include "vorq/bytestream.hpp"

namespace kov::proglibs::vorq::detail {

// The streams of one connection that nobody holds, kept for its next messages.
//
// A stream comes out of Take as a handle: a shared pointer whose last holder, whoever that is,
// gives the stream back (the pointer's deleter). So a stream is idle exactly when nobody holds it,
// which no caller has to arrange: a holder may go on reading a stream after handing it to
// ConnectionHandler::Free, the early release, and a stream that somebody drops without Free (a
// stub that threw, a reply read by a program of its own) comes back all the same. A stream always
// goes back to the pool it came from, also when it was handed to another connection's Free (in
// one process a request reaches the server end as it is).
//
// The handle's control block comes from the pool as well, so that a steady flow of messages
// allocates nothing. Each handle keeps the pool alive, so a stream may outlive its connection.
class StreamPool : public std::enable_shared_from_this<StreamPool> {
 public:
  StreamPool();
  ~StreamPool();
  StreamPool(const StreamPool&) = delete;
  StreamPool& operator=(const StreamPool&) = delete;

  // An empty stream with room for `capacity` bytes: an idle one if there is one, else a new one.
  std::shared_ptr<ByteStream> Take(std::size_t capacity);
  // Frees the idle streams; streams given back from now on are freed too (the connection closed).
  void Close();

  std::size_t IdleCountForTesting() const;

 private:
  struct Recycler;
  template <typename T>
  struct BlockAllocator;

  void GiveBack(ByteStream* stream) noexcept;
  void* TakeBlock(std::size_t bytes);
  void GiveBackBlock(void* block, std::size_t bytes) noexcept;

  mutable common::SpinMutex mutex_;
  std::vector<std::unique_ptr<ByteStream>> idle_ GUARDED_BY(mutex_);
  std::vector<void*> blocks_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace kov::proglibs::vorq::detail
