#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "socket/frame.hpp"
#include "socket/socket.hpp"
#include "vorq/bytestream.hpp"

namespace kov::proglibs::vorq::detail {

// Reads whole frames off a socket through a buffer, so that a small frame usually costs one read.
// Not thread-safe: one reader at a time (the link's reader role).
class FrameReader {
 public:
  struct Frame {
    FrameHeader header;
    std::shared_ptr<ByteStream> payload;
  };
  enum class Status { Frame, End, Timeout, Invalid };
  // Gives an empty stream with room for at least the given number of bytes.
  using StreamSource = std::function<std::shared_ptr<ByteStream>(std::size_t)>;

  FrameReader();

  // Where payload streams come from; by default every frame gets a new one. A connection passes
  // its own Allocate, so that payloads cycle through its stream pool and a call in steady state
  // allocates nothing for its frames.
  void SetStreamSource(StreamSource source) { source_ = std::move(source); }

  // `maxPayload` is checked on the header before anything of the announced size is allocated.
  // After End or Invalid the stream is out of step: the caller closes the connection. `error`
  // says what was wrong for Invalid.
  Status Next(Socket& socket, std::uint32_t maxPayload, const Deadline& deadline, Frame& out,
              std::string& error);

  // Bytes held for the payload of a frame whose header has arrived and its payload not yet; tests
  // check with it that an announced length is not allocated ahead of its bytes.
  std::size_t PendingPayloadCapacityForTesting() const {
    return pending_.payload ? pending_.payload->Bytes().capacity() : 0;
  }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // The frame being received once its header is in, and how much of its payload has arrived.
  Frame pending_;
  std::size_t filled_ = 0;
  StreamSource source_;
};

}  // namespace kov::proglibs::vorq::detail
