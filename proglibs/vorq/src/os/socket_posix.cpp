#include "os/socket_platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "os/platform.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// Makes a system call that moves bytes (a count, or -1 with errno) again while a signal interrupts
// it: the bytes moved, or 0 with `ec` saying why it failed.
template <typename Call>
std::size_t Transfer(Call call, asio::error_code& ec) {
  for (;;) {
    const ssize_t moved = call();
    if (moved >= 0) {
      ec.clear();
      return static_cast<std::size_t>(moved);
    }
    if (errno != EINTR) {
      ec = asio::error_code(errno, asio::system_category());
      return 0;
    }
  }
}

// One send of at most two buffers (a frame's header and its payload): what the socket took.
std::size_t SendOnce(NativeHandle handle, const asio::const_buffer* buffers, std::size_t count,
                     int flags, asio::error_code& ec) {
  // One buffer (every small frame) goes out with send: sendmsg costs the kernel the copy and
  // check of a message header and its vector on every call.
  if (count == 1) {
    return Transfer([&] { return ::send(handle, buffers[0].data(), buffers[0].size(), flags); },
                    ec);
  }
  std::array<iovec, 2> parts{};
  const std::size_t used = std::min(count, parts.size());
  for (std::size_t i = 0; i < used; ++i) {
    // sendmsg does not write through the pointer; iovec has no const member for it.
    parts[i].iov_base = const_cast<void*>(buffers[i].data());
    parts[i].iov_len = buffers[i].size();
  }
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = used;
  return Transfer([&] { return ::sendmsg(handle, &message, flags); }, ec);
}

void ReplaceStaleSocket(asio::io_context& io, const Endpoint& endpoint,
                        const std::string& service) {
  struct stat st {};
  if (::lstat(endpoint.path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode)) {
    throw Error("cannot serve " + service + " at " + endpoint.Text() +
                ": the path exists and is not a socket");
  }
  Generic::socket probe(io);
  asio::error_code ec;
  probe.connect(UnixSocketAddress(endpoint.path), ec);
  if (!ec) throw Error("service " + service + " is already served at " + endpoint.Text());
  if (ec != asio::error::connection_refused) {
    throw Error("cannot serve " + service + " at " + endpoint.Text() + ": " + ec.message());
  }
  // Nobody listens: the file was left by a server that died.
  ::unlink(endpoint.path.c_str());
}

}  // namespace

std::size_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(lim.rlim_cur);
}

std::size_t OpenDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // not the directory's own
}

UniqueDescriptor SpareDescriptor() {
  return UniqueDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

bool PlainSocketCallsAvailable() {
  return true;
}

void SetReadIdleTimeout(NativeHandle handle, std::chrono::milliseconds idle, asio::error_code& ec) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(idle.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((idle.count() % 1000) * 1000);
  if (::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    ec = asio::error_code(errno, asio::system_category());
    return;
  }
  ec.clear();
}

std::size_t ReceiveBlocking(NativeHandle handle, std::uint8_t* data, std::size_t size,
                            asio::error_code& ec) {
  return Transfer([&] { return ::recv(handle, data, size, 0); }, ec);
}

std::size_t SendWithoutBlocking(NativeHandle handle, const asio::const_buffer* buffers,
                                std::size_t count, asio::error_code& ec) {
  return SendOnce(handle, buffers, count, MSG_DONTWAIT | MSG_NOSIGNAL, ec);
}

std::size_t SendBlocking(NativeHandle handle, const asio::const_buffer* buffers, std::size_t count,
                         asio::error_code& ec) {
  std::array<asio::const_buffer, 2> rest{};
  const std::size_t left = std::min(count, rest.size());
  std::copy_n(buffers, left, rest.begin());
  std::size_t sent = 0;
  std::size_t first = 0;
  while (first < left) {
    const std::size_t moved = SendOnce(handle, rest.data() + first, left - first, MSG_NOSIGNAL, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // A socket that does not block (or whose send timed out): wait for room, then go on.
      pollfd pfd{handle, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) {
        ec = asio::error_code(errno, asio::system_category());
        return sent;
      }
      continue;
    }
    if (ec) return sent;
    sent += moved;
    // What a short send left: past the buffers it finished, and into the one it stopped in.
    std::size_t skip = moved;
    while (first < left && skip >= rest[first].size()) {
      skip -= rest[first].size();
      ++first;
    }
    if (first < left) rest[first] += skip;
  }
  return sent;
}

void SetBlocking(NativeHandle handle, bool blocking, asio::error_code& ec) {
  const int flags = ::fcntl(handle, F_GETFL, 0);
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (flags < 0 || (wanted != flags && ::fcntl(handle, F_SETFL, wanted) != 0)) {
    ec = asio::error_code(errno, asio::system_category());
    return;
  }
  ec.clear();
}

void ShutdownSocketHandle(NativeHandle handle) {
  ::shutdown(handle, SHUT_RDWR);
}

void CloseSocketHandle(NativeHandle handle) {
  ::close(handle);
}

void ReleaseFreeMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

bool PeerHungUp(NativeHandle handle) {
#ifdef POLLRDHUP
  pollfd pfd{};
  pfd.fd = handle;
  pfd.events = POLLRDHUP;
  return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
#else
  (void)handle;
  return false;  // only a read would tell
#endif
}

int PollReadable(NativeHandle handle, int timeoutMs) {
  pollfd pfd{};
  pfd.fd = handle;
  pfd.events = POLLIN;
  const int n = ::poll(&pfd, 1, timeoutMs);
  return n < 0 && errno == EINTR ? -1 : (n == 0 ? 0 : 1);
}

// Linux records who connected (SO_PEERCRED). Other systems have calls of their own for it, which
// this link does not make: there a Unix peer is not identified, and the socket file's mode alone
// keeps other users out.
#if defined(__linux__)
std::optional<PeerCredentials> UnixPeerCredentials(NativeHandle handle) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(handle, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return std::nullopt;
  return PeerCredentials{cred.pid, static_cast<std::uint32_t>(cred.uid)};
}

std::optional<std::uint32_t> AdmittedPeerUserId() {
  return static_cast<std::uint32_t>(::geteuid());
}
#else
std::optional<PeerCredentials> UnixPeerCredentials(NativeHandle) {
  return std::nullopt;
}

std::optional<std::uint32_t> AdmittedPeerUserId() {
  return std::nullopt;
}
#endif

std::uint32_t CurrentProcessId() {
  return static_cast<std::uint32_t>(::getpid());
}

Generic::endpoint UnixSocketAddress(const std::string& path) {
  return Generic::endpoint(asio::local::stream_protocol::endpoint(path));
}

Generic::endpoint PrepareUnixSocket(asio::io_context& io, const Endpoint& endpoint,
                                    const std::string& service) {
  ReplaceStaleSocket(io, endpoint, service);
  return UnixSocketAddress(endpoint.path);
}

void SetTcpBindOptions(asio::basic_socket_acceptor<Generic>& acceptor, asio::error_code& ec) {
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
}

std::optional<SocketFileId> ClaimSocketFile(const std::string& path, asio::error_code& ec) {
  // Peer credentials are checked on every connection; the mode keeps other users from even
  // getting that far.
  if (::chmod(path.c_str(), 0600) != 0) ec.assign(errno, asio::system_category());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return SocketFileId{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
}

void RemoveSocketFile(const std::string& path, const SocketFileId& file) {
  // Only our own socket file goes: a server started after us may have replaced it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_ino == file.inode && st.st_dev == file.device) {
    ::unlink(path.c_str());
  }
}

void CloseDescriptor(int fd) noexcept {
  ::close(fd);
}

namespace {

// Room for the descriptors of one message: the shared-memory set-up passes two.
constexpr std::size_t kMaxPassedDescriptors = 4;

}  // namespace

std::size_t SendWithDescriptors(NativeHandle handle, const std::uint8_t* data, std::size_t size,
                                const std::vector<int>& fds, asio::error_code& ec) {
  ec.clear();
  if (fds.size() > kMaxPassedDescriptors) {
    ec = asio::error::invalid_argument;
    return 0;
  }
  iovec io{const_cast<std::uint8_t*>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors)] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&msg);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  }
  return Transfer([&] { return ::sendmsg(handle, &msg, MSG_NOSIGNAL | MSG_DONTWAIT); }, ec);
}

std::size_t ReceiveWithDescriptors(NativeHandle handle, std::uint8_t* data, std::size_t size,
                                   Descriptors& fds, asio::error_code& ec) {
  ec.clear();
  iovec io{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors)] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const std::size_t n = Transfer([&] { return ::recvmsg(handle, &msg, MSG_CMSG_CLOEXEC); }, ec);
  if (ec) return 0;
  // Whatever the message carried is ours now, also when it is not what we expect: each one is
  // owned at once, so that nothing a peer sends leaks.
  for (cmsghdr* header = CMSG_FIRSTHDR(&msg); header != nullptr;
       header = CMSG_NXTHDR(&msg, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      fds.emplace_back(fd);
    }
  }
  if (n == 0 && size != 0) ec = asio::error::eof;
  return n;
}

}  // namespace kov::proglibs::vorq::detail
