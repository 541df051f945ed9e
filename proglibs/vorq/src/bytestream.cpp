#include "vorq/bytestream.hpp"

#ifndef _WIN32
#include <sys/mman.h>
#endif

#include <cstring>
#include <new>
#include <string>

#include "vorq/errors.hpp"

namespace kov::proglibs::vorq {

namespace {
// The texts a stream keeps across a reset: a call seldom carries more strings than this.
constexpr std::size_t kKeptTexts = 8;
}  // namespace

namespace detail {

void* AllocateBufferBytes(std::size_t n) {
#ifndef _WIN32
  if (n >= kMappedBufferBytes) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
#endif
  return ::operator new(n);
}

void FreeBufferBytes(void* p, std::size_t n) noexcept {
#ifndef _WIN32
  if (n >= kMappedBufferBytes) {
    ::munmap(p, n);
    return;
  }
#else
  (void)n;
#endif
  ::operator delete(p);
}

}  // namespace detail

ByteStream::ByteStream() = default;

ByteStream::ByteStream(std::size_t capacity) {
  bytes_.reserve(capacity);
}

ByteStream::~ByteStream() = default;

const std::uint8_t* ByteStream::Read(unsigned n) {
  // Checked before anything moves, so that a failed read leaves the stream as it was and a
  // caller can report the message as malformed without having consumed part of it.
  if (n > Remaining()) {
    throw StreamError("read of " + std::to_string(n) + " bytes with only " +
                      std::to_string(Remaining()) + " left in the stream");
  }
  const std::uint8_t* data = bytes_.data() + position_;
  position_ += n;
  return data;
}

void ByteStream::Write(const void* data, unsigned n) {
  if (n == 0) {
    return;
  }
  const auto* source = static_cast<const std::uint8_t*>(data);
  const std::size_t oldSize = bytes_.size();
  // The source may lie inside this very buffer (a pointer returned by Read); growing the vector
  // would move it, so remember where it was and copy from the new place.
  const std::uint8_t* begin = bytes_.data();
  const bool inside = oldSize != 0 && source >= begin && source < begin + oldSize;
  const std::size_t offset = inside ? static_cast<std::size_t>(source - begin) : 0;
  if (!inside) {
    // Appended as a range: growing by resize would zero the bytes first, on every field written.
    bytes_.insert(bytes_.end(), source, source + n);
    return;
  }
  bytes_.resize(oldSize + n);
  std::memmove(bytes_.data() + oldSize, bytes_.data() + offset, n);
}

void ByteStream::Reset(std::size_t capacity) {
  bytes_.clear();
  position_ = 0;
  textsInUse_ = 0;
  // A message of many texts must not leave its slots behind for the life of the stream.
  if (texts_.size() > kKeptTexts) {
    texts_.resize(kKeptTexts);
  }
  if (capacity > bytes_.capacity()) {
    bytes_.reserve(capacity);
  }
}

std::string& ByteStream::NextText() {
  if (textsInUse_ == texts_.size()) {
    texts_.push_back(std::make_unique<std::string>());
  }
  return *texts_[textsInUse_++];
}

std::size_t ByteStream::RetainedBytes() const {
  std::size_t bytes = bytes_.capacity();
  for (const auto& text : texts_) {
    bytes += sizeof(std::string) + text->capacity();
  }
  return bytes;
}

}  // namespace kov::proglibs::vorq
