#pragma once

#include <utility>
#include <vector>

namespace kov::proglibs::vorq::detail {

// Closes a system descriptor (POSIX close; nothing where descriptors are not passed).
void CloseDescriptor(int fd) noexcept;

// One descriptor this process owns, such as one a peer passed over a Unix socket: closed when the
// owner lets go of it, so that a descriptor received and refused does not leak.
class UniqueDescriptor {
 public:
  UniqueDescriptor() = default;
  explicit UniqueDescriptor(int fd) : fd_(fd) {}
  ~UniqueDescriptor() { Reset(); }
  UniqueDescriptor(UniqueDescriptor&& other) noexcept : fd_(other.Release()) {}
  UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueDescriptor(const UniqueDescriptor&) = delete;
  UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who closes it.
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) CloseDescriptor(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

using Descriptors = std::vector<UniqueDescriptor>;

}  // namespace kov::proglibs::vorq::detail
