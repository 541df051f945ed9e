#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// What the socket link does differently on each operating system. endpoint_posix.cpp and
// socket_posix.cpp, or endpoint_win32.cpp and socket_win32.cpp, define these; the build compiles
// the files for its system. The part that works on asio's sockets is in socket/socket_platform.hpp.
namespace kov::proglibs::vorq::detail {

// Defined in endpoint_*.cpp.

// Whether the system has Unix domain sockets; where it has none, the default endpoint is loopback
// TCP and a "unix:" endpoint is refused.
bool HaveUnixSockets();

// What JoinPath puts between a directory and a name ('/' ending a directory is accepted too).
char PathSeparator();

// The runtime directory when the settings name none. Throws vorq::Error when there is none.
std::string DefaultRuntimeDirectory();

// RuntimeDirectory's checks: with `create` the directory is made when missing; where the system
// has file owners and modes, an existing directory must be this user's own and closed to others.
// Throws vorq::Error.
void PrepareRuntimeDirectory(const std::string& dir, bool create);

// A file this process has open (a descriptor, or a Windows handle), and with it any lock taken on
// it. Closing it releases the lock; so does the end of the process, however it ends.
class FileHandle {
 public:
  using Native = std::intptr_t;

  FileHandle() = default;
  explicit FileHandle(Native handle) : handle_(handle) {}
  FileHandle(FileHandle&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, kNone);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { Close(); }

  explicit operator bool() const { return handle_ != kNone; }
  Native Get() const { return handle_; }
  void Close();

 private:
  static constexpr Native kNone = -1;  // what both systems use for no file
  Native handle_ = kNone;
};

// Writes `content` to a new file at `temp` that only its owner can use (one left there before is
// replaced) and returns it still open, for the caller to lock before RenameOver puts it in place.
// Throws vorq::Error.
FileHandle WriteNewPrivateFile(const std::string& temp, const std::string& content);

// Renames `from` onto `to`, replacing a file there in one step. Throws vorq::Error.
void RenameOver(const std::string& from, const std::string& to);

// The file at `path` opened for reading. Empty when it cannot be opened or, where the system has
// file owners and modes, is not a regular file of this user closed to others.
FileHandle OpenPrivateFile(const std::string& path);

// The start of an open file (up to 256 bytes); empty when nothing can be read.
std::optional<std::string> ReadStart(const FileHandle& file);

// The lock file at `path`, opened (made when missing) as a file only its owner can use. Throws
// vorq::Error, also when the file is not a regular file of this user.
FileHandle OpenLockFile(const std::string& path);

// Takes an advisory lock on `file` without waiting: exclusive, or shared with other shared holders.
// The lock belongs to this open file: another open file of the same file conflicts with it, in
// this process too. False when another holds a lock in the way; throws vorq::Error when the
// system cannot lock the file at all.
bool TryLockFile(const FileHandle& file, bool exclusive);

// Defined in socket_*.cpp.

// The user id a peer on a Unix socket must run as: this process's own where the system tells who
// connected, empty where it cannot (the peer is then not checked).
std::optional<std::uint32_t> AdmittedPeerUserId();

// This process's id, as the system's tools show it (for status reports).
std::uint32_t CurrentProcessId();

// Alike on every system (platform.cpp).

// `name` in `dir`, with the system's separator unless `dir` ends in one.
std::string JoinPath(const std::string& dir, const std::string& name);

// The system's text for an errno value.
std::string ErrnoText(int error);

}  // namespace kov::proglibs::vorq::detail
