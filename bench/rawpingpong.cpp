#include "rawpingpong.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace bench {
namespace {

struct Address {
  bool isUnix = true;
  std::string path;
  std::string host;
  int port = 0;
};

Address Parse(const std::string& endpoint) {
  Address address;
  if (endpoint.rfind("unix:", 0) == 0) {
    address.path = endpoint.substr(5);
    return address;
  }
  if (endpoint.rfind("tcp:", 0) == 0) {
    const std::string rest = endpoint.substr(4);
    const auto colon = rest.rfind(':');
    if (colon != std::string::npos) {
      address.isUnix = false;
      address.host = rest.substr(0, colon);
      address.port = std::stoi(rest.substr(colon + 1));
      return address;
    }
  }
  throw std::runtime_error("not an endpoint: " + endpoint);
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

sockaddr_in TcpAddress(const Address& a) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(a.port));
  if (::inet_pton(AF_INET, a.host.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + a.host);
  }
  return address;
}

void NoDelay(int fd) {
  // As the runtime does on TCP: a small frame goes out at once.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Frame kinds, the last byte of a frame header.
using FrameKind = std::uint8_t;
constexpr FrameKind kRequest = 1;
constexpr FrameKind kReply = 2;
constexpr FrameKind kHello = 4;
constexpr FrameKind kHelloAck = 5;

void AppendLittleEndian32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t LoadLittleEndian32(const std::uint8_t* in) {
  return in[0] | in[1] << 8 | in[2] << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// False when the peer closed the connection.
bool ReadAll(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

RawServer::RawServer(const std::string& endpoint) {
  const Address address = Parse(endpoint);
  if (address.isUnix) {
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) Fail("socket");
    ::unlink(address.path.c_str());
    const sockaddr_un where = UnixAddress(address.path);
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
      Fail("bind " + address.path);
    }
    path_ = address.path;
    endpoint_ = endpoint;
  } else {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) Fail("socket");
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in where = TcpAddress(address);
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
      Fail("bind " + endpoint);
    }
    socklen_t length = sizeof where;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&where), &length);
    endpoint_ = "tcp:" + address.host + ":" + std::to_string(ntohs(where.sin_port));
  }
  if (::listen(listenFd_, 128) != 0) Fail("listen");
  acceptor_ = std::thread(&RawServer::Accept, this);
}

RawServer::~RawServer() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  if (!path_.empty()) ::unlink(path_.c_str());
  // Connection threads are detached and touch nothing of this object: each ends when its client
  // closes.
}

void RawServer::Accept() {
  while (!stop_.load()) {
    // Polled, so that the stop flag is seen within a tenth of a second.
    pollfd pfd{listenFd_, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (path_.empty()) NoDelay(fd);
    std::thread(&RawServer::Serve, fd, calls_).detach();
  }
}

void RawServer::Serve(int fd, const std::shared_ptr<std::atomic<std::uint64_t>>& calls) {
  std::array<std::uint8_t, kRequestFrame.size()> request{};
  while (ReadAll(fd, request.data(), request.size()) &&
         WriteAll(fd, kReplyFrame.data(), kReplyFrame.size())) {
    calls->fetch_add(1, std::memory_order_relaxed);
  }
  ::close(fd);
}

RawClient::RawClient(const std::string& endpoint, Greeting greeting) {
  const Address address = Parse(endpoint);
  if (greeting == Greeting::Runtime && !address.isUnix) {
    throw std::runtime_error("the runtime's greeting is spoken on Unix sockets only: " + endpoint);
  }
  if (address.isUnix) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) Fail("socket");
    const sockaddr_un where = UnixAddress(address.path);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
      const int error = errno;
      ::close(fd_);
      errno = error;
      Fail("connect " + endpoint);
    }
  } else {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) Fail("socket");
    const sockaddr_in where = TcpAddress(address);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
      const int error = errno;
      ::close(fd_);
      errno = error;
      Fail("connect " + endpoint);
    }
    NoDelay(fd_);
  }
  if (greeting == Greeting::Runtime) {
    try {
      Greet();
    } catch (...) {
      ::close(fd_);
      throw;
    }
  }
}

RawClient::~RawClient() {
  ::close(fd_);
}

void RawClient::Call() {
  std::array<std::uint8_t, kReplyFrame.size()> reply{};
  if (!WriteAll(fd_, request_.data(), request_.size()) ||
      !ReadAll(fd_, reply.data(), reply.size())) {
    throw std::runtime_error("raw server gone");
  }
  // Anything else (an error frame, a payload) would put the stream out of step.
  if (reply != kReplyFrame) throw std::runtime_error("the server did not answer with a reply");
}

void RawClient::Greet() {
  // The hello of a Unix-socket client of protocol version 2, as the runtime writes it: magic,
  // version, the service, its one module, and the nonce, all zeros where nothing is proven. The
  // frame's request id offers no link beyond the socket.
  std::vector<std::uint8_t> hello = {'V', 'O', 'R', 'Q', 2, 0};
  const auto text = [&hello](const std::string& s) {
    AppendLittleEndian32(hello, static_cast<std::uint32_t>(s.size()));
    hello.insert(hello.end(), s.begin(), s.end());
  };
  text("DATETIME");
  AppendLittleEndian32(hello, 1);  // modules
  text("datetime");
  hello.insert(hello.end(), 32, 0);
  // The request id of a handshake frame says which links beyond the socket an end offers: 0.
  const auto send = [this](FrameKind kind, std::uint32_t requestId,
                           const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> frame;
    AppendLittleEndian32(frame, static_cast<std::uint32_t>(payload.size()));
    AppendLittleEndian32(frame, requestId);
    frame.push_back(kind);
    frame.insert(frame.end(), payload.begin(), payload.end());
    if (!WriteAll(fd_, frame.data(), frame.size())) throw std::runtime_error("server gone");
  };
  // The payload of the next frame, which must be of `kind` and carry `requestId` (an ack's: the
  // link granted, none); an error frame's text is the reason.
  const auto receive = [this](FrameKind kind, std::uint32_t requestId) {
    std::array<std::uint8_t, 9> header{};
    if (!ReadAll(fd_, header.data(), header.size())) throw std::runtime_error("server gone");
    const std::uint32_t size = LoadLittleEndian32(header.data());
    if (size > 64 * 1024) throw std::runtime_error("server sent an oversized frame");
    std::vector<std::uint8_t> payload(size);
    if (!ReadAll(fd_, payload.data(), payload.size())) throw std::runtime_error("server gone");
    if (header[8] != kind) {
      throw std::runtime_error("server refused: " + std::string(payload.begin(), payload.end()));
    }
    if (LoadLittleEndian32(header.data() + 4) != requestId) {
      throw std::runtime_error("server answered with an unexpected request id");
    }
    return payload;
  };
  send(kHello, 0, hello);
  receive(kHelloAck, 0);  // granting no link beyond the socket
  // The service's connect request (object 0, module 0, method 0); its reply starts with the id
  // of the object that serves this connection.
  send(kRequest, 1, std::vector<std::uint8_t>(9, 0));
  const std::vector<std::uint8_t> object = receive(kReply, 1);
  if (object.size() < 4) throw std::runtime_error("server sent no object id");
  std::copy_n(object.begin(), 4, request_.begin() + 9);
}

}  // namespace bench
