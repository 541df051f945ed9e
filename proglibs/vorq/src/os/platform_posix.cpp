/*
 * Implements the platform functions with POSIX calls, keeping the runtime's files to the effective
 * user. The directory is checked before use, and files are checked through their open descriptors,
 * so the file examined is the one later read or locked. FileHandle carries each descriptor between
 * these functions and closes it on every path, including when a check throws. Failures become
 * Error with errno's text, except where an empty result or false is the answer.
 */
#include "os/platform.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// The directory must be ours and closed to everybody else, or anyone could plant a socket or a
// publication file in it.
void CheckPrivateDirectory(const std::string& dir) {
  // lstat does not follow a symbolic link at the end of the path, so a link to a directory fails
  // the S_ISDIR test.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    throw Error("cannot inspect runtime directory " + dir + ": " + ErrnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) throw Error("runtime directory " + dir + " is not a directory");
  if (st.st_uid != ::geteuid()) {
    throw Error("runtime directory " + dir + " belongs to another user; refusing to use it");
  }
  // Any group or other bit refuses the directory: 0750 & 077 leaves 050, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    throw Error("runtime directory " + dir + " is open to other users (mode " + mode +
                "); refusing to use it");
  }
}

bool OwnedDirectory(const char* dir) {
  struct stat st {};
  // The null test must come first, since getenv returns null for an unset variable. A relative or
  // empty value is refused too, and the caller falls back to /tmp.
  return dir != nullptr && *dir == '/' && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid();
}

}  // namespace

bool HaveUnixSockets() {
  return true;
}

char PathSeparator() {
  return '/';
}

std::string DefaultRuntimeDirectory() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (OwnedDirectory(xdg)) return JoinPath(xdg, "vorq");
  return "/tmp/vorq-" + std::to_string(::geteuid());
}

void PrepareRuntimeDirectory(const std::string& dir, bool create) {
  // A directory that exists already is no error here, but it still has to pass the check below, as
  // its mode and owner were not set by this mkdir.
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error("cannot create runtime directory " + dir + ": " + ErrnoText(errno));
  }
  struct stat st {};
  // Without create, a missing directory is accepted. Any other lstat failure goes on to
  // CheckPrivateDirectory, which reports it.
  if (!create && ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return;
  CheckPrivateDirectory(dir);
}

void FileHandle::Close() {
  if (handle_ == kNone) return;
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

FileHandle WriteNewPrivateFile(const std::string& temp, const std::string& content) {
  ::unlink(temp.c_str());
  // O_EXCL makes the open fail if something appears at this name after the unlink, so the content
  // goes only into a file made here with mode 0600.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("cannot create " + temp + ": " + ErrnoText(errno));
  FileHandle file(fd);
  const ssize_t written = ::write(fd, content.data(), content.size());
  if (written != static_cast<ssize_t>(content.size())) {
    // A short write sets no errno, so it is reported as a full disk. The value is saved before
    // unlink can change it.
    const int error = written < 0 ? errno : ENOSPC;
    ::unlink(temp.c_str());
    throw Error("cannot write " + temp + ": " + ErrnoText(error));
  }
  return file;
}

void RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw Error("cannot rename " + from + " to " + to + ": " + ErrnoText(errno));
  }
}

FileHandle OpenPrivateFile(const std::string& path) {
  // A failed open returns -1, which equals kNone, so the handle tests as empty.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return file;
  struct stat st {};
  if (::fstat(static_cast<int>(file.Get()), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return FileHandle();
  }
  return file;
}

std::optional<std::string> ReadStart(const FileHandle& file) {
  char buf[256];
  // Reading starts at the descriptor's current position, so a second call on the same handle
  // continues after the first.
  const ssize_t n = ::read(static_cast<int>(file.Get()), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

FileHandle OpenLockFile(const std::string& path) {
  FileHandle file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) throw Error("cannot open lock file " + path + ": " + ErrnoText(errno));
  struct stat st {};
  // The 0600 above applies only to a file the open creates; one already there may be anybody's,
  // hence this check.
  if (::fstat(static_cast<int>(file.Get()), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid()) {
    throw Error("lock file " + path + " is not a file of this user; refusing to use it");
  }
  return file;
}

bool TryLockFile(const FileHandle& file, bool exclusive) {
  // flock, not fcntl: an fcntl lock belongs to the process and goes when it closes any descriptor
  // of the file, so a client that looks at the lock would drop its own server's.
  const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (;;) {
    if (::flock(static_cast<int>(file.Get()), operation) == 0) return true;
    // A signal interrupted the call and decided nothing about the lock, so it is tried again.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    throw Error("cannot lock a file: " + ErrnoText(errno));
  }
}

}  // namespace kov::proglibs::vorq::detail
