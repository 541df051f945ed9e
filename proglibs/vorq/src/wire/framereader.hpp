#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/bytesource.hpp"
#include "vorq/bytestream.hpp"
#include "wire/frame.hpp"
#include "wire/framebudget.hpp"
#include "wire/outcome.hpp"

namespace kov::proglibs::vorq::detail {

// Reads whole frames off a byte source through a buffer, so that a small frame usually costs one
// read. The buffer starts small and grows only when the peer sends more at once than it holds, so
// that an idle connection costs a few hundred bytes at either end. Not thread-safe: one reader at a
// time (the link's reader role, or the server connection whose handler runs).
//
// Two ways to drive it: Next reads from a blocking ByteSource (a socket); an event loop instead
// reads into ReadSpace itself, tells Commit how much arrived and takes frames out with Parse.
class FrameReader {
 public:
  struct Frame {
    FrameHeader header;
    std::shared_ptr<ByteStream> payload;
  };
  enum class Status {
    Frame,
    End,
    Timeout,
    Invalid,
    More,  // Parse only: no whole frame yet, read more into ReadSpace
    // The frame's payload does not fit into the budget (SetBudget): `out` has its header and no
    // payload, the reason says why. Its bytes, those that have come and those still to come, are
    // read and dropped, so that the stream stays in step.
    Refused,
  };
  // Gives an empty stream with room for at least the given number of bytes.
  using StreamSource = std::function<std::shared_ptr<ByteStream>(std::size_t)>;
  struct Space {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
  };

  // What the buffer holds at first, and the most it grows to: a payload bigger than what is
  // left in the buffer is read straight into its own stream.
  static constexpr std::size_t kInitialBuffer = 512;
  static constexpr std::size_t kMaxBuffer = std::size_t{64} * 1024;

  FrameReader();

  // Where payload streams come from; by default every frame gets a new one. A connection passes
  // its own Allocate, so that payloads cycle through its stream pool and a call in steady state
  // allocates nothing for its frames.
  void SetStreamSource(StreamSource source) { source_ = std::move(source); }
  // What the payloads of frames still arriving take from, shared with other readers; none: no
  // bound. A payload that would need more than the budget has left is refused (Status::Refused).
  // Set before the first frame; the budget must outlive the reader.
  void SetBudget(FrameBudget* budget) { share_.SetBudget(budget); }

  // What Next, Parse and Closed come to: the status, with the reason for Invalid and Refused.
  using Outcome = detail::Outcome<Status>;

  // `maxPayload` is checked on the header before anything of the announced size is allocated.
  // After End or Invalid the stream is out of step: the caller closes the connection. A failure
  // of the source itself (ByteSource::ReadSome) passes through.
  Outcome Next(ByteSource& source, std::uint32_t maxPayload, const Deadline& deadline, Frame& out);

  // The next whole frame among the bytes committed so far: Frame, Refused, Invalid or More.
  Outcome Parse(std::uint32_t maxPayload, Frame& out);
  // Where the next bytes read from the peer go (never empty); valid until the next call of any
  // other member. Call after Parse returned More.
  Space ReadSpace();
  // `got` bytes were read into the last ReadSpace.
  void Commit(std::size_t got);
  // The peer closed its end: End between frames, else Invalid with the reason saying where.
  Outcome Closed() const;

  // Bytes held for the payload of a frame whose header has arrived and its payload not yet; tests
  // check with it that an announced length is not allocated ahead of its bytes.
  std::size_t PendingPayloadCapacityForTesting() const {
    return pending_.payload ? pending_.payload->Bytes().capacity() : 0;
  }
  std::size_t BufferCapacityForTesting() const { return buffer_.capacity(); }
  // Bytes of the pending payload that have been zeroed for reads to come: at most one read step.
  std::size_t PendingPayloadSizeForTesting() const {
    return pending_.payload ? pending_.payload->Size() : 0;
  }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // The last ReadSpace was the whole free part of the buffer: if a read fills it, the peer sends
  // more at once than the buffer holds, and it grows.
  bool spaceWasWhole_ = false;
  // Makes room for `capacity` bytes of the pending payload, taken from the budget first; false
  // when the budget has not got them.
  bool Reserve(ByteStream::Buffer& bytes, std::size_t capacity);
  // Drops the pending payload and the rest of its bytes, to be reported as Refused.
  void Refuse();

  // The frame being received once its header is in, and how much of its payload has arrived.
  Frame pending_;
  std::size_t filled_ = 0;
  StreamSource source_;
  BudgetShare share_;
};

}  // namespace kov::proglibs::vorq::detail
