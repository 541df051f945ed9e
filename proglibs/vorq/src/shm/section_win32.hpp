#pragma once

#include <winsock2.h>
// After winsock2.h: on its own it would bring the old winsock.h, which asio refuses.
#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shm/mapping.hpp"
#include "shm/ring.hpp"
#include "wire/outcome.hpp"

// The memory and the wake-ups of one shared-memory connection on Windows: a pagefile-backed
// section for the rings and an auto-reset event per index word, which the server makes and the
// client opens by name. The names are "Local\vorq-<token>-<suffix>": the token is the hex of a
// nonce from the system's generator (256 bits), so that another program of the session can
// neither guess a name nor make an object under it first, and the suffixes are fixed, so that a
// server can make the client open nothing but objects of these names.
namespace kov::proglibs::vorq::detail {

enum ShmObject : std::size_t {
  kShmSection,
  kShmRequestHead,  // the request ring's consumer sleeps on it: the server's doorbell
  kShmRequestTail,
  kShmReplyHead,
  kShmReplyTail,
  kShmObjectCount,
};

// A fresh token, and whether what a server sent is one.
std::string NewShmToken();
bool IsShmToken(const std::vector<std::uint8_t>& bytes);
std::wstring ShmObjectName(const std::string& token, ShmObject object);

class WinHandle {
 public:
  WinHandle() = default;
  explicit WinHandle(HANDLE handle) : handle_(handle) {}
  ~WinHandle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  WinHandle(WinHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  WinHandle& operator=(WinHandle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  WinHandle(const WinHandle&) = delete;
  WinHandle& operator=(const WinHandle&) = delete;

  HANDLE Get() const { return handle_; }
  // Gives the handle up to whoever takes it.
  HANDLE Release() { return std::exchange(handle_, nullptr); }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};

// A connection's section, its view and its events, for as long as the rings are used.
class ShmSection final : public ShmMapping {
 public:
  ~ShmSection() override;

  // Maps `size` bytes of the section (0: all of it).
  Result<> Map(std::size_t size);

  void* View() const { return view_; }
  // The bytes mapped, as far as they can be read (set by the side that maps).
  std::size_t Size() const { return size_; }
  WinHandle& Section() { return section_; }
  WinHandle& Event(ShmObject object) { return events_[object - kShmRequestHead]; }

  // A ring of `layout`, with the events its sides sleep on.
  ShmRing Ring(const ShmLayout& layout, ShmDirection direction);

 private:
  friend Result<std::unique_ptr<ShmSection>> OpenShmObjects(const std::string&);
  WinHandle section_;
  void* view_ = nullptr;
  std::size_t size_ = 0;
  std::array<WinHandle, kShmObjectCount - kShmRequestHead> events_;
};

// The server's objects for a region of `size` bytes, under names made of `token`, each open to
// the current user only, or why not.
Result<std::unique_ptr<ShmSection>> CreateShmObjects(const std::string& token, std::size_t size);

// The client's view of the objects a server named with `token`, opened with the rights the
// client needs, or why not (one missing, a section with no memory behind it or bigger than
// kShmMaxRegionBytes).
Result<std::unique_ptr<ShmSection>> OpenShmObjects(const std::string& token);

}  // namespace kov::proglibs::vorq::detail
