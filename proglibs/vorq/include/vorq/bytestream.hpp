#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorq/export.hpp"

namespace kov::proglibs::vorq {

namespace detail {
// Where the bytes of message buffers come from. A buffer of at least kMappedBufferBytes is mapped
// from the system on its own and unmapped when it is freed, so that the memory of a big message
// goes back to the system as soon as the message is done with; smaller ones come from the heap.
// (glibc's malloc would map big blocks too, but after the first of them is freed it raises its
// threshold to that block's size and keeps the next ones of that size in its arenas for good.
// Windows' heap maps big blocks on its own and gives them back, so there all come from it.)
inline constexpr std::size_t kMappedBufferBytes = std::size_t{256} * 1024;
VORQ_API void* AllocateBufferBytes(std::size_t n);
VORQ_API void FreeBufferBytes(void* p, std::size_t n) noexcept;

template <typename T>
struct BufferAllocator {
  using value_type = T;
  BufferAllocator() = default;
  template <typename U>
  explicit BufferAllocator(const BufferAllocator<U>& /*other*/) {}
  T* allocate(std::size_t n) { return static_cast<T*>(AllocateBufferBytes(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { FreeBufferBytes(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const BufferAllocator<U>& /*other*/) const {
    return true;
  }
  template <typename U>
  bool operator!=(const BufferAllocator<U>& /*other*/) const {
    return false;
  }
};
}  // namespace detail

// A message buffer: bytes are appended at the end and read from a position that only moves
// forward. Reading never goes past the bytes written; writing grows the buffer.
class VORQ_API ByteStream {
 public:
  using Buffer = std::vector<std::uint8_t, detail::BufferAllocator<std::uint8_t>>;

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
  void Rewind() {
    position_ = 0;
    textsInUse_ = 0;
  }
  // Direct access for transports that fill a stream from a socket.
  Buffer& Bytes() { return bytes_; }

  // A string that the stream keeps for a text read out of it (StringMarshaller::DecodeInStream),
  // one per text since the stream was last reset or rewound. It stays valid until then, or until
  // the stream is destroyed, and keeps its capacity for the next message: a pooled stream that
  // carries texts of similar sizes allocates nothing for them once it has carried the first.
  std::string& NextText();
  // The bytes the stream holds on to, texts included (for stream pools, which keep no big ones).
  std::size_t RetainedBytes() const;

 private:
  Buffer bytes_;
  std::size_t position_ = 0;
  // Each on its own, so that a reference to one outlives the vector's growth.
  std::vector<std::unique_ptr<std::string>> texts_;
  std::size_t textsInUse_ = 0;
};

}  // namespace kov::proglibs::vorq
