#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "os/descriptor.hpp"
#include "shm/mapping.hpp"
#include "wire/outcome.hpp"

// The memory of one shared-memory connection: a memfd that the server makes, seals so that its
// size can never change again, and passes to the client, and that both map. The client maps what
// it is given only after checking the seals: a file that the peer could still shrink would turn
// our reads of the mapping into SIGBUS.
namespace kov::proglibs::vorq::detail {

class ShmRegion {
 public:
  // A new region of `size` zeroed bytes, sealed against shrinking, growing and further seals.
  // Fails, saying why, when the system refuses.
  static Result<ShmRegion> Create(std::size_t size);

  // Maps the region a peer passed in `fd`, which it takes over (closed with the region, or at once
  // when refused). Refuses what is not a memory file sealed against shrinking, growing and
  // further seals, and sizes of 0 or above `maxSize`.
  static Result<ShmRegion> Map(int fd, std::size_t maxSize);

  ~ShmRegion();
  ShmRegion(ShmRegion&& other) noexcept;
  ShmRegion& operator=(ShmRegion&& other) noexcept;
  ShmRegion(const ShmRegion&) = delete;
  ShmRegion& operator=(const ShmRegion&) = delete;

  // To pass on to the peer (SCM_RIGHTS); stays ours until CloseFd. -1 once closed.
  int Fd() const { return fd_; }
  // Closes the descriptor once nobody needs it any more (the mapping stays): a connection then
  // holds no descriptor for its memory.
  void CloseFd();
  std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }

 private:
  ShmRegion(int fd, std::uint8_t* data, std::size_t size) : fd_(fd), data_(data), size_(size) {}
  void Release();

  int fd_ = -1;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The memfd's mapping and, on the client, the doorbell it writes to.
class MemfdMapping final : public ShmMapping {
 public:
  MemfdMapping(ShmRegion region, UniqueDescriptor doorbell)
      : region_(std::move(region)), doorbell_(std::move(doorbell)) {}
  int Doorbell() const { return doorbell_.Get(); }
  // Once both ends have mapped it, a connection holds no descriptor for its memory.
  void CloseRegionFd() { region_.CloseFd(); }

 private:
  ShmRegion region_;
  const UniqueDescriptor doorbell_;
};

}  // namespace kov::proglibs::vorq::detail
