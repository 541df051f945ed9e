#pragma once

#include <cstddef>
#include <memory>

#include "vorq/bytestream.hpp"

namespace kov::proglibs::vorq::detail {

// The streams of one connection that nobody holds, kept for its next messages.
//
// A stream comes out of Take as a handle: a shared pointer whose last holder, whoever that is,
// gives the stream back. So a stream is idle exactly when nobody holds it, which no caller has to
// arrange: a holder may go on reading a stream after handing it to ConnectionHandler::Free, the
// early release, and a stream that somebody drops without Free (a stub that threw, a reply read by
// a program of its own) comes back all the same. A stream always goes back to the pool it came
// from, also when it was handed to another connection's Free (in one process a request reaches the
// server end as it is).
//
// Each stream lives in one block together with the room for its handle's control block, and the
// two are kept and handed out as a unit: taking a stream and giving it back cost one short lock
// each, and a steady flow of messages allocates nothing. What the streams share with the pool
// outlives the pool itself while any stream is out, so a stream may outlive its connection.
class StreamPool {
 public:
  StreamPool();
  // Frees the idle streams; those still held are freed as their last holders let go.
  ~StreamPool();
  StreamPool(const StreamPool&) = delete;
  StreamPool& operator=(const StreamPool&) = delete;

  // An empty stream with room for `capacity` bytes: an idle one if there is one, else a new one.
  std::shared_ptr<ByteStream> Take(std::size_t capacity);
  // Frees the idle streams; streams given back from now on are freed too (the connection closed).
  void Close();

  std::size_t IdleCountForTesting() const;

 private:
  struct Shelf;
  struct Slot;
  struct Recycler;
  template <typename T>
  struct SlotAllocator;

  Shelf* shelf_;
};

}  // namespace kov::proglibs::vorq::detail
