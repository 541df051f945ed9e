// The link's set-up on Windows. The server makes a pagefile-backed section for the rings and an
// auto-reset event per index word, each under a name nobody can guess and with an access list
// that lets the current user alone open it, and sends the random part of the names in a
// SharedMemory frame after its ack: over loopback TCP, and only once both ends proved that they
// know the published secret. The client opens the objects by name with the rights it needs. The
// request ring's head event is the server's doorbell, which its event loop waits on.
#include <winsock2.h>
// After winsock2.h: on its own it would bring the old winsock.h, which asio refuses.
#include <windows.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <asio.hpp>

#include "shm/endpoints.hpp"
#include "shm/link.hpp"
#include "shm/ring.hpp"
#include "socket/proof.hpp"
#include "socket/security_win32.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// The objects of one connection. Their names are "Local\vorq-<token>-<suffix>": the token is the
// hex of a nonce from the system's generator (256 bits), so that another program of the session
// can neither guess a name nor make an object under it first, and the suffixes are fixed, so that
// a server can make the client open nothing but objects of these names.
enum Object : std::size_t {
  kSection,
  kRequestHead,  // the request ring's consumer sleeps on it: the server's doorbell
  kRequestTail,
  kReplyHead,
  kReplyTail,
  kObjectCount,
};
constexpr std::array<const char*, kObjectCount> kSuffixes = {"map", "request-head", "request-tail",
                                                             "reply-head", "reply-tail"};
constexpr std::size_t kTokenChars = 2 * Nonce().size();

std::string NewToken() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const std::uint8_t byte : RandomNonce()) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0x0f];
  }
  return token;
}

bool IsToken(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() == kTokenChars && std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::wstring ObjectName(const std::string& token, Object object) {
  const std::string name = "Local\\vorq-" + token + "-" + kSuffixes[object];
  return std::wstring(name.begin(), name.end());
}

std::string Failed(const std::string& what, DWORD error = ::GetLastError()) {
  return what + ": " + SystemErrorText(error);
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE Get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};

// A connection's section, its view and its events, for as long as the rings are used.
class SectionMapping final : public ShmMapping {
 public:
  ~SectionMapping() override {
    if (view_ != nullptr) ::UnmapViewOfFile(view_);
  }

  bool Map(std::size_t size, std::string& error) {
    view_ = ::MapViewOfFile(section_.Get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
    if (view_ == nullptr) error = Failed("mapping the shared section");
    return view_ != nullptr;
  }

  void* View() const { return view_; }
  Handle& Section() { return section_; }
  Handle& Event(Object object) { return events_[object - kRequestHead]; }

  // A ring of `layout`, with the events its sides sleep on.
  ShmRing Ring(const ShmLayout& layout, ShmDirection direction) {
    const bool request = direction == ShmDirection::Request;
    ShmRing ring = layout.Ring(direction);
    ring.headMoved.event = Event(request ? kRequestHead : kReplyHead).Get();
    ring.tailMoved.event = Event(request ? kRequestTail : kReplyTail).Get();
    return ring;
  }

 private:
  Handle section_;
  void* view_ = nullptr;
  std::array<Handle, kObjectCount - kRequestHead> events_;
};

// The server's objects for a region of `size` bytes, under names made of `token`.
std::unique_ptr<SectionMapping> CreateObjects(const std::string& token, std::size_t size,
                                              std::string& error) {
  auto mapping = std::make_unique<SectionMapping>();
  try {
    OwnerOnly sectionAccess(false, SECTION_ALL_ACCESS);
    const std::wstring name = ObjectName(token, kSection);
    mapping->Section() = Handle(::CreateFileMappingW(
        INVALID_HANDLE_VALUE, sectionAccess.Attributes(), PAGE_READWRITE,
        static_cast<DWORD>(std::uint64_t{size} >> 32), static_cast<DWORD>(size), name.c_str()));
    const DWORD made = ::GetLastError();
    if (!mapping->Section()) {
      error = Failed("making the shared section", made);
      return nullptr;
    }
    // The name is fresh and random: an object under it that was there already is somebody's
    // attempt to get between the ends.
    if (made == ERROR_ALREADY_EXISTS) {
      error = "a shared section of the new name existed already";
      return nullptr;
    }
    if (!mapping->Map(size, error)) return nullptr;
    OwnerOnly eventAccess(false, EVENT_ALL_ACCESS);
    for (std::size_t i = kRequestHead; i < kObjectCount; ++i) {
      const auto object = static_cast<Object>(i);
      const std::wstring eventName = ObjectName(token, object);
      // Auto-reset: a wake-up frees one wait and is used up by it.
      mapping->Event(object) =
          Handle(::CreateEventW(eventAccess.Attributes(), FALSE, FALSE, eventName.c_str()));
      const DWORD eventMade = ::GetLastError();
      if (!mapping->Event(object)) {
        error = Failed("making an event of the shared rings", eventMade);
        return nullptr;
      }
      if (eventMade == ERROR_ALREADY_EXISTS) {
        error = "an event of the new name existed already";
        return nullptr;
      }
    }
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
  return mapping;
}

class WindowsShmServerEnd final : public ShmServerLoop {
 public:
  // `doorbell`: a handle of the request ring's head event of its own, which it owns.
  WindowsShmServerEnd(asio::io_context& io, std::unique_ptr<SectionMapping> mapping,
                      const ShmRing& request, const ShmRing& reply, HANDLE doorbell,
                      std::string token, std::uint32_t maxFrameBytes)
      : ShmServerLoop(io, std::move(mapping), request, reply, maxFrameBytes),
        token_(std::move(token)),
        doorbell_(io, doorbell) {}

  std::vector<int> PassedDescriptors() const override { return {}; }
  std::vector<std::uint8_t> SetUpPayload() const override {
    return std::vector<std::uint8_t>(token_.begin(), token_.end());
  }

 private:
  void WaitForDoorbell() override {
    // The wait takes the event's wake-up: the next one needs a new publication.
    doorbell_.async_wait([this, keep = KeepAlive()](const asio::error_code& ec) {
      if (ec || Stopped() || !keep) return;
      Serve(false);
    });
  }

  void CloseDoorbell() override {
    asio::error_code ec;
    doorbell_.close(ec);
  }

  const std::string token_;
  asio::windows::object_handle doorbell_;
};

}  // namespace

bool SharedMemoryLinkAvailable(bool unixSocket) {
  return !unixSocket;
}

std::unique_ptr<FrameChannel> MakeShmClientChannel(std::unique_ptr<Socket>& socket,
                                                   Descriptors /*passed*/,
                                                   const std::vector<std::uint8_t>& setUp,
                                                   std::uint32_t maxFrameBytes,
                                                   std::string& error) {
  if (!IsToken(setUp)) {
    error = "the server's set-up of shared memory does not name its objects";
    return nullptr;
  }
  const std::string token(setUp.begin(), setUp.end());
  auto mapping = std::make_unique<SectionMapping>();
  const std::wstring sectionName = ObjectName(token, kSection);
  mapping->Section() =
      Handle(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, sectionName.c_str()));
  if (!mapping->Section()) {
    error = Failed("opening the server's shared section");
    return nullptr;
  }
  if (!mapping->Map(0, error)) return nullptr;
  // A section never shrinks, and its pages stay in a view for as long as that is mapped, so what
  // is committed now can be read until the end: unlike a memfd, nothing needs sealing. What is
  // not committed (a section made to reserve only) is not read at all: the rings must fit in the
  // committed pages at the start of the view.
  MEMORY_BASIC_INFORMATION view{};
  if (::VirtualQuery(mapping->View(), &view, sizeof view) != sizeof view) {
    error = Failed("asking the size of the shared section");
    return nullptr;
  }
  if (view.State != MEM_COMMIT) {
    error = "the server's shared section has no memory behind it";
    return nullptr;
  }
  if (view.RegionSize > kShmMaxRegionBytes) {
    error = "a shared section of " + std::to_string(view.RegionSize) + " bytes (at most " +
            std::to_string(kShmMaxRegionBytes) + " accepted)";
    return nullptr;
  }
  for (std::size_t i = kRequestHead; i < kObjectCount; ++i) {
    const auto object = static_cast<Object>(i);
    const std::wstring name = ObjectName(token, object);
    // Waited for and set, nothing more.
    mapping->Event(object) =
        Handle(::OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str()));
    if (!mapping->Event(object)) {
      error = Failed("opening an event of the server's shared rings");
      return nullptr;
    }
  }
  const std::optional<ShmLayout> layout =
      ShmLayout::Attach(mapping->View(), view.RegionSize, error);
  if (!layout) return nullptr;
  const ShmRing request = mapping->Ring(*layout, ShmDirection::Request);
  const ShmRing reply = mapping->Ring(*layout, ShmDirection::Reply);
  return NewShmClientChannel(std::move(socket), std::move(mapping), request, reply, -1,
                             maxFrameBytes);
}

std::unique_ptr<ShmServerEnd> MakeShmServerEnd(asio::io_context& io, std::uint32_t maxFrameBytes,
                                               std::string& error) {
  const std::string token = NewToken();
  const std::size_t size = ShmLayout::RegionSize(kShmLinkRingBytes, kShmLinkRingBytes);
  std::unique_ptr<SectionMapping> mapping = CreateObjects(token, size, error);
  if (!mapping) return nullptr;
  const std::optional<ShmLayout> layout =
      ShmLayout::Create(mapping->View(), size, kShmLinkRingBytes, kShmLinkRingBytes, error);
  if (!layout) return nullptr;
  HANDLE doorbell = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), mapping->Event(kRequestHead).Get(),
                         ::GetCurrentProcess(), &doorbell, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    error = Failed("no handle for the doorbell");
    return nullptr;
  }
  const ShmRing request = mapping->Ring(*layout, ShmDirection::Request);
  const ShmRing reply = mapping->Ring(*layout, ShmDirection::Reply);
  return std::make_unique<WindowsShmServerEnd>(io, std::move(mapping), request, reply, doorbell,
                                               token, maxFrameBytes);
}

}  // namespace kov::proglibs::vorq::detail
