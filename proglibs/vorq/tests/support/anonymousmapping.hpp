#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "outcomechecks.hpp"
#include "shm/mapping.hpp"
#include "shm/ring.hpp"

// An anonymous shared mapping laid out as a connection's region, with a request ring of
// `requestBytes` and a reply ring of `replyBytes` (0: as big as the request ring): the rings of
// one process's tests, with no server to hand them over. A ShmMapping, so that a channel under
// test can hold it as it holds a real one.
namespace kov::proglibs::vorq::detail {

class AnonymousMapping final : public ShmMapping {
 public:
  explicit AnonymousMapping(std::uint32_t requestBytes = 256, std::uint32_t replyBytes = 0)
      : size_(static_cast<std::size_t>(
            ShmLayout::RegionSize(requestBytes, replyBytes == 0 ? requestBytes : replyBytes))) {
    void* data = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) throw std::runtime_error("mmap failed");
    data_ = static_cast<std::uint8_t*>(data);
    std::string error;
    layout_ = ValueOf(
        ShmLayout::Create(data_, size_, requestBytes, replyBytes == 0 ? requestBytes : replyBytes),
        error);
    if (!layout_) {
      ::munmap(data_, size_);
      throw std::runtime_error(error);
    }
  }
  ~AnonymousMapping() override { ::munmap(data_, size_); }
  AnonymousMapping(const AnonymousMapping&) = delete;
  AnonymousMapping& operator=(const AnonymousMapping&) = delete;

  const ShmLayout& Layout() const { return *layout_; }
  ShmRing Request() const { return layout_->Ring(ShmDirection::Request); }
  ShmRing Reply() const { return layout_->Ring(ShmDirection::Reply); }
  ShmActivity Activity() const { return layout_->Activity(); }
  std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  // A header word, as a peer would rewrite it.
  ShmWord& HeaderWord(std::size_t offset) const {
    return *reinterpret_cast<ShmWord*>(data_ + offset);
  }

 private:
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
  std::optional<ShmLayout> layout_;
};

}  // namespace kov::proglibs::vorq::detail
