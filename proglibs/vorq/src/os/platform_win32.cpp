#include "os/platform.hpp"

#include <windows.h>
// After windows.h, which it builds on.
#include <aclapi.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "os/security_win32.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

HANDLE ToHandle(FileHandle::Native handle) {
  return reinterpret_cast<HANDLE>(handle);
}

FileHandle::Native FromHandle(HANDLE handle) {
  return reinterpret_cast<FileHandle::Native>(handle);
}

// Windows locks are mandatory: a locked byte cannot be read through another handle. The lock is
// therefore taken on one byte far past the end of the content (which the system allows), and
// readers never touch it.
OVERLAPPED LockRegion() {
  OVERLAPPED region{};
  region.Offset = 0;
  region.OffsetHigh = 1;  // byte 4 GiB
  return region;
}

}  // namespace

bool HaveUnixSockets() {
  return false;
}

char PathSeparator() {
  return '\\';
}

std::string DefaultRuntimeDirectory() {
  const char* base = std::getenv("LOCALAPPDATA");
  if (base == nullptr || *base == '\0') throw Error("LOCALAPPDATA is not set");
  return JoinPath(base, "vorq");
}

void PrepareRuntimeDirectory(const std::string& dir, bool create) {
  // A folder the runtime makes gets an access list of its own. One that is there already is left
  // as it is: the per-user application data folder is closed to other users, and a folder the
  // settings name is the user's choice; the files inside have their own lists in any case.
  if (!create) return;
  OwnerOnly security(true);
  if (!::CreateDirectoryA(dir.c_str(), security.Attributes())) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS) {
      throw Error("cannot create runtime directory " + dir + ": " + SystemErrorText(error));
    }
  }
}

void FileHandle::Close() {
  if (handle_ == kNone) return;
  const HANDLE handle = ToHandle(handle_);
  // Closing the handle would release its lock too, but only some time later; a lock let go of
  // explicitly is free at once.
  OVERLAPPED region = LockRegion();
  ::UnlockFileEx(handle, 0, 1, 0, &region);
  ::CloseHandle(handle);
  handle_ = kNone;
}

FileHandle WriteNewPrivateFile(const std::string& temp, const std::string& content) {
  ::DeleteFileA(temp.c_str());
  OwnerOnly security(false);
  // Others may read it and rename or remove it (the server does both while it holds the file).
  FileHandle file(FromHandle(
      ::CreateFileA(temp.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    security.Attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)));
  if (!file) throw Error("cannot create " + temp + ": " + SystemErrorText(::GetLastError()));
  DWORD written = 0;
  if (!::WriteFile(ToHandle(file.Get()), content.data(), static_cast<DWORD>(content.size()),
                   &written, nullptr) ||
      written != content.size()) {
    const DWORD error = ::GetLastError();
    file.Close();
    ::DeleteFileA(temp.c_str());
    throw Error("cannot write " + temp + ": " + SystemErrorText(error));
  }
  return file;
}

void RenameOver(const std::string& from, const std::string& to) {
  // A file that somebody has open cannot be replaced, and one removed while open keeps its name
  // until it is closed. Readers of the runtime's files hold them for a moment only: wait for them
  // a little.
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
    const DWORD error = ::GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 100) {
      throw Error("cannot rename " + from + " to " + to + ": " + SystemErrorText(error));
    }
    ::Sleep(10);
  }
}

FileHandle OpenPrivateFile(const std::string& path) {
  // Sharing everything, so that a reader never keeps a server from replacing or removing it.
  return FileHandle(FromHandle(::CreateFileA(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
}

std::optional<std::string> ReadStart(const FileHandle& file) {
  char buf[256];
  DWORD n = 0;
  if (!::ReadFile(ToHandle(file.Get()), buf, sizeof buf, &n, nullptr) || n == 0) {
    return std::nullopt;
  }
  return std::string(buf, n);
}

FileHandle OpenLockFile(const std::string& path) {
  OwnerOnly security(false);
  FileHandle file(FromHandle(
      ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.Attributes(),
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)));
  const DWORD opened = ::GetLastError();
  if (!file) throw Error("cannot open lock file " + path + ": " + SystemErrorText(opened));
  // A file that was there already keeps the list it was made with unless it is given ours.
  if (opened == ERROR_ALREADY_EXISTS) {
    const DWORD error = security.ApplyTo(ToHandle(file.Get()));
    if (error != ERROR_SUCCESS) {
      throw Error("cannot make lock file " + path + " private: " + SystemErrorText(error));
    }
  }
  return file;
}

bool TryLockFile(const FileHandle& file, bool exclusive) {
  OVERLAPPED region = LockRegion();
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (::LockFileEx(ToHandle(file.Get()), flags, 0, 1, 0, &region)) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
  throw Error("cannot lock a file: " + SystemErrorText(error));
}

}  // namespace kov::proglibs::vorq::detail
