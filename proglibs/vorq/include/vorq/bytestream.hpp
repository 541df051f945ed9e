#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorq/export.hpp"

namespace kov::proglibs::vorq {

// A message buffer: bytes are appended at the end and read from a position that only moves
// forward. Reading never goes past the bytes written; writing grows the buffer.
class VORQ_API ByteStream {
 public:
  ByteStream();
  // Reserves room for `capacity` bytes so that writing a message of that size does not allocate.
  explicit ByteStream(std::size_t capacity);
  ~ByteStream();

  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Returns the next n bytes and moves past them. Throws StreamError (and moves nothing) when
  // fewer than n bytes remain. The pointer stays valid until the stream is next written or reset.
  const std::uint8_t* Read(unsigned n);
  // Appends n bytes.
  void Write(const void* data, unsigned n);

  const std::uint8_t* Data() const { return bytes_.data(); }
  std::size_t Size() const { return bytes_.size(); }
  std::size_t Position() const { return position_; }
  std::size_t Remaining() const { return bytes_.size() - position_; }

  // Empties the stream and rewinds it, keeping the capacity (for stream pools).
  void Reset(std::size_t capacity = 0);
  // Moves the read position back to the first byte.
  void Rewind() { position_ = 0; }
  // Direct access for transports that fill a stream from a socket.
  std::vector<std::uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace kov::proglibs::vorq
