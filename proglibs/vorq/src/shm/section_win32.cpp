#include "shm/section_win32.hpp"

#include <algorithm>

#include "os/crypto.hpp"
#include "os/security_win32.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

constexpr std::array<const char*, kShmObjectCount> kSuffixes = {
    "map", "request-head", "request-tail", "reply-head", "reply-tail"};
constexpr std::size_t kTokenChars = 2 * Nonce().size();

std::string Failed(const std::string& what, DWORD error = ::GetLastError()) {
  return what + ": " + SystemErrorText(error);
}

}  // namespace

std::string NewShmToken() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (const std::uint8_t byte : RandomNonce()) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0x0f];
  }
  return token;
}

bool IsShmToken(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() == kTokenChars && std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::wstring ShmObjectName(const std::string& token, ShmObject object) {
  const std::string name = "Local\\vorq-" + token + "-" + kSuffixes[object];
  return std::wstring(name.begin(), name.end());
}

Result<std::unique_ptr<ShmSection>> CreateShmObjects(const std::string& token, std::size_t size) {
  auto mapping = std::make_unique<ShmSection>();
  try {
    OwnerOnly sectionAccess(false, SECTION_ALL_ACCESS);
    const std::wstring name = ShmObjectName(token, kShmSection);
    mapping->Section() = WinHandle(::CreateFileMappingW(
        INVALID_HANDLE_VALUE, sectionAccess.Attributes(), PAGE_READWRITE,
        static_cast<DWORD>(std::uint64_t{size} >> 32), static_cast<DWORD>(size), name.c_str()));
    const DWORD made = ::GetLastError();
    if (!mapping->Section()) return Failure{Failed("making the shared section", made)};
    // The name is fresh and random: an object under it that was there already is somebody's
    // attempt to get between the ends.
    if (made == ERROR_ALREADY_EXISTS) {
      return Failure{"a shared section of the new name existed already"};
    }
    if (Result<> mapped = mapping->Map(size); !mapped) return Failure{mapped.Reason()};
    OwnerOnly eventAccess(false, EVENT_ALL_ACCESS);
    for (std::size_t i = kShmRequestHead; i < kShmObjectCount; ++i) {
      const auto object = static_cast<ShmObject>(i);
      const std::wstring eventName = ShmObjectName(token, object);
      // Auto-reset: a wake-up frees one wait and is used up by it.
      mapping->Event(object) =
          WinHandle(::CreateEventW(eventAccess.Attributes(), FALSE, FALSE, eventName.c_str()));
      const DWORD eventMade = ::GetLastError();
      if (!mapping->Event(object)) {
        return Failure{Failed("making an event of the shared rings", eventMade)};
      }
      if (eventMade == ERROR_ALREADY_EXISTS) {
        return Failure{"an event of the new name existed already"};
      }
    }
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
  return mapping;
}

ShmSection::~ShmSection() {
  if (view_ != nullptr) ::UnmapViewOfFile(view_);
}

Result<> ShmSection::Map(std::size_t size) {
  view_ = ::MapViewOfFile(section_.Get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
  if (view_ == nullptr) {
    size_ = 0;
    return Failure{Failed("mapping the shared section")};
  }
  size_ = size;
  return {};
}

ShmRing ShmSection::Ring(const ShmLayout& layout, ShmDirection direction) {
  const bool request = direction == ShmDirection::Request;
  ShmRing ring = layout.Ring(direction);
  ring.headMoved.event = Event(request ? kShmRequestHead : kShmReplyHead).Get();
  ring.tailMoved.event = Event(request ? kShmRequestTail : kShmReplyTail).Get();
  return ring;
}

Result<std::unique_ptr<ShmSection>> OpenShmObjects(const std::string& token) {
  auto mapping = std::make_unique<ShmSection>();
  const std::wstring sectionName = ShmObjectName(token, kShmSection);
  mapping->Section() =
      WinHandle(::OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, sectionName.c_str()));
  if (!mapping->Section()) return Failure{Failed("opening the server's shared section")};
  if (Result<> mapped = mapping->Map(0); !mapped) return Failure{mapped.Reason()};
  // A section never shrinks, and its pages stay in a view for as long as that is mapped, so what
  // is committed now can be read until the end: unlike a memfd, nothing needs sealing. What is
  // not committed (a section made to reserve only) is not read at all: the rings must fit in the
  // committed pages at the start of the view.
  MEMORY_BASIC_INFORMATION view{};
  if (::VirtualQuery(mapping->View(), &view, sizeof view) != sizeof view) {
    return Failure{Failed("asking the size of the shared section")};
  }
  if (view.State != MEM_COMMIT) {
    return Failure{"the server's shared section has no memory behind it"};
  }
  if (view.RegionSize > kShmMaxRegionBytes) {
    return Failure{"a shared section of " + std::to_string(view.RegionSize) + " bytes (at most " +
                   std::to_string(kShmMaxRegionBytes) + " accepted)"};
  }
  for (std::size_t i = kShmRequestHead; i < kShmObjectCount; ++i) {
    const auto object = static_cast<ShmObject>(i);
    const std::wstring name = ShmObjectName(token, object);
    // Waited for and set, nothing more.
    mapping->Event(object) =
        WinHandle(::OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str()));
    if (!mapping->Event(object)) {
      return Failure{Failed("opening an event of the server's shared rings")};
    }
  }
  mapping->size_ = view.RegionSize;
  return mapping;
}

}  // namespace kov::proglibs::vorq::detail
