/*
 * Gets, checks and gives back the memory behind a shared ring. Create and Map each run a chain of
 * system calls in which the first failure sets the error text and skips the rest. On success the
 * region owns both descriptor and mapping until Release or a move.
 */
#include "shm/region.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kov::proglibs::vorq::detail {
namespace {

// F_SEAL_WRITE is left out because it would forbid the writable shared mapping both sides need.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

// Reads errno, so call it before anything else, such as close, can overwrite it.
std::string Why(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::uint8_t* MapShared(int fd, std::size_t size) {
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return data == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(data);
}

}  // namespace

Result<ShmRegion> ShmRegion::Create(std::size_t size) {
  const int fd = ::memfd_create("vorq-shm", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Failure{Why("memfd_create")};
  std::string error;
  std::uint8_t* data = nullptr;
  // Must come before sealing: a new memfd has 0 bytes, and F_SEAL_GROW would refuse to enlarge it.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    error = Why("sizing the shared region");
  } else if (::fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
    error = Why("sealing the shared region");
  } else if ((data = MapShared(fd, size)) == nullptr) {
    error = Why("mapping the shared region");
  }
  if (data == nullptr) {
    ::close(fd);
    return Failure{std::move(error)};
  }
  return ShmRegion(fd, data, size);
}

Result<ShmRegion> ShmRegion::Map(int fd, std::size_t maxSize) {
  std::string error;
  // Seals can't be removed, so once they are checked, the size fstat reads afterwards is final.
  const int seals = ::fcntl(fd, F_GET_SEALS);
  struct stat status {};
  std::uint8_t* data = nullptr;
  if (seals < 0) {
    error = "the shared region is not a sealable memory file";
  } else if ((seals & kSeals) != kSeals) {
    error =
        "the shared region is not sealed against resizing (seals " + std::to_string(seals) + ")";
  } else if (::fstat(fd, &status) != 0) {
    error = Why("fstat of the shared region");
  } else if (status.st_size <= 0 || static_cast<std::uint64_t>(status.st_size) > maxSize) {
    error = "a shared region of " + std::to_string(status.st_size) + " bytes (at most " +
            std::to_string(maxSize) + " accepted)";
  } else if ((data = MapShared(fd, static_cast<std::size_t>(status.st_size))) == nullptr) {
    error = Why("mapping the shared region");
  }
  if (data == nullptr) {
    ::close(fd);
    return Failure{std::move(error)};
  }
  return ShmRegion(fd, data, static_cast<std::size_t>(status.st_size));
}

ShmRegion::~ShmRegion() {
  Release();
}

// The source is left with -1, null and 0, so its destructor frees nothing.
ShmRegion::ShmRegion(ShmRegion&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

ShmRegion& ShmRegion::operator=(ShmRegion&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void ShmRegion::CloseFd() {
  if (fd_ >= 0) ::close(fd_);
  // Keeps Release from closing the same number again, which may by then belong to another file.
  fd_ = -1;
}

void ShmRegion::Release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  if (fd_ >= 0) ::close(fd_);
  data_ = nullptr;
  fd_ = -1;
  size_ = 0;
}

}  // namespace kov::proglibs::vorq::detail
