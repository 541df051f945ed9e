#include "os/socket.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <asio.hpp>

#include "common/threadsafety.hpp"
#include "os/socket_platform.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// asio's error categories are statics of functions, made when first asked for and destroyed, as
// every static is, in the reverse order of making. Made later (at a connection's first end of
// file, say), they would go before the statics made earlier: the module connectors and the
// process's backend, whose ends close connections and stop servers while their threads still
// compare errors against those categories. Made here, while this library loads and before any
// library or program that uses it has made a static of its own, they outlast all of those.
bool MakeErrorCategories() noexcept {
  (void)asio::error::get_misc_category();
  (void)asio::error::get_netdb_category();
  (void)asio::error::get_addrinfo_category();
  (void)asio::system_category();
  return true;
}
[[maybe_unused]] const bool kErrorCategoriesMade = MakeErrorCategories();

}  // namespace

std::shared_ptr<IoContext> SharedIoContext() {
  // Kept weakly: the context lives as long as some socket or listener uses it. The slot itself
  // is never destroyed, since sockets are still made and closed while the statics of the modules
  // that use the runtime are destroyed at exit.
  struct Slot {
    common::Mutex mutex;
    std::weak_ptr<IoContext> shared GUARDED_BY(mutex);
  };
  static auto* const slot = new Slot();
  common::MutexLock lock(slot->mutex);
  std::shared_ptr<IoContext> context = slot->shared.lock();
  if (!context) {
    context = std::make_shared<IoContext>();
    slot->shared = context;
  }
  return context;
}

bool WaitReadable(NativeHandle handle, const Deadline& deadline) {
  if (!deadline) return true;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    const int timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    const int n = PollReadable(handle, timeout);
    if (n < 0) continue;
    if (n > 0) return true;  // ready, or an error the read will report
    if (left <= 0) return false;
    if (Clock::now() >= *deadline) return false;
  }
}

std::shared_ptr<IoContext> MakeIoContext(bool oneThread) {
  return oneThread ? std::make_shared<IoContext>(1) : std::make_shared<IoContext>();
}

namespace {

std::string Unreachable(const Endpoint& endpoint, const std::string& why) {
  return "cannot reach " + endpoint.Text() + ": " + why;
}

// A socket file that is not there, or nobody listening on it or on the port, is what a client
// meets when the server was never started or has stopped: the text says so.
std::string Unreachable(const Endpoint& endpoint, const asio::error_code& ec) {
  std::string text = Unreachable(endpoint, ec.message());
  const bool noFile = ec.category() == asio::system_category() && ec.value() == ENOENT;
  if (ec == asio::error::connection_refused || noFile) {
    text += "; is the server running?";
  }
  return text;
}

// The addresses a TCP host text stands for; a literal address needs no resolver.
std::vector<asio::ip::tcp::endpoint> ResolveTcp(asio::io_context& io, const Endpoint& endpoint,
                                                asio::error_code& ec) {
  std::vector<asio::ip::tcp::endpoint> out;
  const asio::ip::address address = asio::ip::make_address(endpoint.host, ec);
  if (!ec) {
    out.emplace_back(address, endpoint.port);
    return out;
  }
  asio::ip::tcp::resolver resolver(io);
  const auto results = resolver.resolve(endpoint.host, std::to_string(endpoint.port), ec);
  if (ec) return out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  return out;
}

// What the two kinds of connected socket below share: the bytes written and read over blocking
// calls, the end, and what is asked of the peer. Each kind gives its handle and its own send,
// receive and shutdown.
class BlockingSocket : public Socket {
 public:
  BlockingSocket(bool isUnix, std::string description)
      : unix_(isUnix), description_(std::move(description)) {}

  void WriteAll(Piece first, Piece second) override {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data, first.size),
                                                    asio::buffer(second.data, second.size)};
    const std::size_t count = second.size == 0 ? 1 : 2;
    asio::error_code ec;
    // Sends carry MSG_NOSIGNAL (or the socket has SO_NOSIGPIPE), so a peer that went away gives
    // an error here, not a SIGPIPE.
    SendAll(buffers.data(), count, ec);
    if (ec) throw ConnectionError("connection to " + description_ + " lost: " + ec.message());
  }

  ReadStatus ReadSome(std::uint8_t* data, std::size_t n, const Deadline& deadline,
                      std::size_t& got) override {
    got = 0;
    if (!WaitReadable(Handle(), deadline)) return ReadStatus::Timeout;
    asio::error_code ec;
    got = keepDescriptors_ ? ReceiveWithDescriptors(Handle(), data, n, passed_, ec)
                           : ReceiveSome(data, n, ec);
    if (!ec) return got == 0 ? ReadStatus::End : ReadStatus::Data;
    if (ec == asio::error::eof || shut_.load()) return ReadStatus::End;
    throw ConnectionError("connection to " + description_ + " lost: " + ec.message());
  }

  void Shutdown() override {
    if (!shut_.exchange(true)) ShutdownBoth();
  }

  bool IsUnix() const override { return unix_; }

  std::optional<std::uint32_t> PeerUserId() const override {
    if (!unix_) return std::nullopt;
    const auto cred = UnixPeerCredentials(Handle());
    if (!cred) return std::nullopt;
    return cred->uid;
  }

  std::string Describe() const override { return description_; }

  bool PeerHungUp() override { return detail::PeerHungUp(Handle()); }
  void KeepPassedDescriptors() override { keepDescriptors_ = unix_; }
  Descriptors TakePassedDescriptors() override { return std::move(passed_); }

 protected:
  virtual NativeHandle Handle() const = 0;
  // All of `count` buffers (at most two), or `ec` says why not.
  virtual void SendAll(const asio::const_buffer* buffers, std::size_t count,
                       asio::error_code& ec) = 0;
  // At most `n` bytes, blocking until some come; none at the peer's end.
  virtual std::size_t ReceiveSome(std::uint8_t* data, std::size_t n, asio::error_code& ec) = 0;
  virtual void ShutdownBoth() = 0;

 private:
  const bool unix_;
  const std::string description_;
  std::atomic<bool> shut_{false};
  // Touched by the one reading thread.
  bool keepDescriptors_ = false;
  Descriptors passed_;
};

// A socket held by asio: where the platform has no plain blocking calls (Windows), and for the
// sockets a blocking Listener::Accept takes.
class AsioSocket final : public BlockingSocket {
 public:
  AsioSocket(std::shared_ptr<IoContext> io, Generic::socket socket, bool isUnix,
             std::string description)
      : BlockingSocket(isUnix, std::move(description)),
        io_(std::move(io)),
        socket_(std::move(socket)) {}

  ~AsioSocket() override {
    asio::error_code ec;
    socket_.close(ec);
  }

 private:
  NativeHandle Handle() const override {
    return const_cast<Generic::socket&>(socket_).native_handle();
  }
  void SendAll(const asio::const_buffer* buffers, std::size_t count,
               asio::error_code& ec) override {
    if (count == 1) {
      asio::write(socket_, buffers[0], ec);
    } else {
      asio::write(socket_, std::array<asio::const_buffer, 2>{buffers[0], buffers[1]}, ec);
    }
  }
  std::size_t ReceiveSome(std::uint8_t* data, std::size_t n, asio::error_code& ec) override {
    return socket_.read_some(asio::buffer(data, n), ec);
  }
  void ShutdownBoth() override {
    asio::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_both, ec);
  }

  std::shared_ptr<IoContext> io_;  // outlives socket_
  Generic::socket socket_;
};

// A connected socket that no asio context holds, used with plain blocking system calls where the
// platform has them: registered with a context's wait for events, as every asio socket is, each
// reply that wakes its reader would also visit that wait, though no thread waits there.
class PlainSocket final : public BlockingSocket {
 public:
  PlainSocket(NativeHandle handle, bool isUnix, std::string description)
      : BlockingSocket(isUnix, std::move(description)), handle_(handle) {}

  ~PlainSocket() override { CloseSocketHandle(handle_); }

  PlainSocket(const PlainSocket&) = delete;
  PlainSocket& operator=(const PlainSocket&) = delete;

 private:
  NativeHandle Handle() const override { return handle_; }
  void SendAll(const asio::const_buffer* buffers, std::size_t count,
               asio::error_code& ec) override {
    SendBlocking(handle_, buffers, count, ec);
  }
  std::size_t ReceiveSome(std::uint8_t* data, std::size_t n, asio::error_code& ec) override {
    return ReceiveBlocking(handle_, data, n, ec);
  }
  void ShutdownBoth() override { ShutdownSocketHandle(handle_); }

  const NativeHandle handle_;
};

// A client's connected socket as the Socket it uses: out of asio's hands where plain calls work.
std::unique_ptr<Socket> ConnectedSocket(std::shared_ptr<IoContext> io, Generic::socket socket,
                                        bool isUnix, const Endpoint& endpoint) {
  if (PlainSocketCallsAvailable()) {
    asio::error_code ec;
    const NativeHandle handle = socket.release(ec);
    if (!ec) {
      SetBlocking(handle, true, ec);
      if (ec) {
        CloseSocketHandle(handle);
        throw ConnectionError(Unreachable(endpoint, ec.message()));
      }
      return std::make_unique<PlainSocket>(handle, isUnix, endpoint.Text());
    }
  }
  return std::make_unique<AsioSocket>(std::move(io), std::move(socket), isUnix, endpoint.Text());
}

class AsioListener final : public Listener {
 public:
  AsioListener(std::shared_ptr<IoContext> io, Endpoint endpoint)
      : io_(std::move(io)), acceptor_(io_->Get()), bound_(std::move(endpoint)) {}

  ~AsioListener() override { Close(); }

  void Open(const std::string& service) {
    asio::error_code ec;
    Generic::endpoint where;
    if (bound_.kind == Endpoint::Kind::Unix) {
      where = PrepareUnixSocket(io_->Get(), bound_, service);
    } else {
      const auto addresses = ResolveTcp(io_->Get(), bound_, ec);
      if (ec || addresses.empty()) {
        throw Error("cannot serve " + service + " at " + bound_.Text() + ": " +
                    (ec ? ec.message() : std::string("no address")));
      }
      where = Generic::endpoint(addresses.front());
    }
    acceptor_.open(where.protocol(), ec);
    if (!ec && bound_.kind == Endpoint::Kind::Tcp) SetTcpBindOptions(acceptor_, ec);
    if (!ec) acceptor_.bind(where, ec);
    if (ec == asio::error::address_in_use) {
      throw Error("service " + service + " is already served at " + bound_.Text() +
                  " (address in use)");
    }
    if (!ec && bound_.kind == Endpoint::Kind::Unix) socketFile_ = ClaimSocketFile(bound_.path, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    // Accept is driven by poll, so a connection that vanishes between poll and accept must not
    // block the accept thread.
    if (!ec) acceptor_.non_blocking(true, ec);
    if (ec) {
      Close();
      throw Error("cannot serve " + service + " at " + bound_.Text() + ": " + ec.message());
    }
    if (bound_.kind == Endpoint::Kind::Tcp) {
      const Generic::endpoint local = acceptor_.local_endpoint(ec);
      if (!ec) {
        asio::ip::tcp::endpoint tcp;
        std::memcpy(tcp.data(), local.data(), std::min<std::size_t>(local.size(), tcp.capacity()));
        tcp.resize(local.size());
        bound_.port = tcp.port();
      }
    }
  }

  void AcceptAsync(AcceptHandler onAccepted, std::shared_ptr<IoContext> into) override {
    common::MutexLock lock(asyncMutex_);
    if (!acceptor_.is_open()) {
      asio::post(io_->Get(),
                 [onAccepted = std::move(onAccepted)] { onAccepted(nullptr, {}, false); });
      return;
    }
    asio::io_context& target = into ? into->Get() : io_->Get();
    // `into` is kept with the handler: the accepted socket must not outlive its context.
    acceptor_.async_accept(target, [this, into, onAccepted = std::move(onAccepted)](
                                       const asio::error_code& ec, Generic::socket peer) {
      if (ec == asio::error::operation_aborted) {
        onAccepted(nullptr, {}, false);
        return;
      }
      if (ec) {
        // asio's system errors do not compare equal to std::errc: by value. ENFILE: the
        // system's table of open files is full.
        onAccepted(nullptr, ec.message(),
                   ec == asio::error::no_descriptors ||
                       ec == asio::error_code(ENFILE, asio::system_category()));
        return;
      }
      AcceptedStream accepted(std::move(peer));
      accepted.isUnix = bound_.kind == Endpoint::Kind::Unix;
      asio::error_code ignored;
      // The event loop never blocks on a socket: a write that does not fit waits for room.
      accepted.socket.non_blocking(true, ignored);
      if (!accepted.isUnix) accepted.socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      onAccepted(&accepted, {}, false);
    });
  }

  bool RefuseWaiting(const std::vector<std::uint8_t>& refusal) override {
    common::MutexLock lock(asyncMutex_);
    if (!acceptor_.is_open()) return false;
    if (!spare_) spare_ = SpareDescriptor();  // given up last time, and not back yet
    if (!spare_) return false;
    spare_.Reset();
    asio::error_code ec;
    Generic::socket peer(io_->Get());
    acceptor_.accept(peer, ec);  // non-blocking: none waiting is would_block
    if (!ec) {
      asio::error_code ignored;
      peer.non_blocking(true, ignored);
      peer.send(asio::buffer(refusal), 0, ignored);
      peer.shutdown(asio::socket_base::shutdown_send, ignored);
      // What the client has sent already is read first: a socket closed with bytes unread
      // resets the connection, and a reset may overtake the refusal on its way.
      std::array<std::uint8_t, 4096> unread;
      peer.receive(asio::buffer(unread), 0, ignored);
      peer.close(ignored);
    }
    spare_ = SpareDescriptor();
    return !ec;
  }

  std::unique_ptr<Socket> Accept(std::chrono::milliseconds timeout) override {
    if (!acceptor_.is_open()) return nullptr;
    if (!WaitReadable(acceptor_.native_handle(), Clock::now() + timeout)) return nullptr;
    asio::error_code ec;
    Generic::socket peer(io_->Get());
    acceptor_.accept(peer, ec);
    if (ec) return nullptr;  // would block, or the peer gave up already
    // The accepted socket is used with blocking calls whatever the listener's mode (Windows
    // passes the listener's mode on).
    peer.non_blocking(false, ec);
    const bool isUnix = bound_.kind == Endpoint::Kind::Unix;
    if (!isUnix) peer.set_option(asio::ip::tcp::no_delay(true), ec);
    std::string description = DescribeAccepted(peer, isUnix);
    return std::make_unique<AsioSocket>(io_, std::move(peer), isUnix, std::move(description));
  }

  Endpoint Bound() const override { return bound_; }

  void Close() override {
    asio::error_code ec;
    {
      common::MutexLock lock(asyncMutex_);
      acceptor_.close(ec);
    }
    if (socketFile_) {
      const SocketFileId file = *socketFile_;
      socketFile_.reset();
      RemoveSocketFile(bound_.path, file);
    }
  }

 private:
  std::shared_ptr<IoContext> io_;
  asio::basic_socket_acceptor<Generic> acceptor_;
  Endpoint bound_;
  // Starting an asynchronous accept and closing may happen on different threads.
  common::Mutex asyncMutex_;
  // The socket file this listener made, while it is there for it to remove.
  std::optional<SocketFileId> socketFile_;
  // Given up to refuse a connection when the process has no other descriptor (RefuseWaiting).
  UniqueDescriptor spare_ GUARDED_BY(asyncMutex_) = SpareDescriptor();
};

}  // namespace

std::string DescribeAccepted(Generic::socket& socket, bool isUnix) {
  if (isUnix) {
    if (const auto cred = UnixPeerCredentials(socket.native_handle())) {
      return "unix peer pid " + std::to_string(cred->pid) + " uid " + std::to_string(cred->uid);
    }
    return "unix peer";
  }
  asio::error_code ec;
  const Generic::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return "tcp peer";
  if (remote.protocol().family() == AF_INET || remote.protocol().family() == AF_INET6) {
    asio::ip::tcp::endpoint tcp;
    std::memcpy(tcp.data(), remote.data(), std::min<std::size_t>(remote.size(), tcp.capacity()));
    tcp.resize(remote.size());
    return "tcp peer " + tcp.address().to_string() + ":" + std::to_string(tcp.port());
  }
  return "tcp peer";
}

Socket::~Socket() = default;
Listener::~Listener() = default;

std::unique_ptr<Socket> Socket::Connect(const Endpoint& endpoint) {
  std::shared_ptr<IoContext> io = SharedIoContext();
  Generic::socket socket(io->Get());
  asio::error_code ec;
  if (endpoint.kind == Endpoint::Kind::Unix) {
    Generic::endpoint where;
    try {
      where = UnixSocketAddress(endpoint.path);
    } catch (const std::exception& e) {
      throw ConnectionError(Unreachable(endpoint, e.what()));
    }
    socket.connect(where, ec);
    if (ec) throw ConnectionError(Unreachable(endpoint, ec));
    return ConnectedSocket(std::move(io), std::move(socket), true, endpoint);
  }
  const auto addresses = ResolveTcp(io->Get(), endpoint, ec);
  if (ec || addresses.empty()) {
    throw ConnectionError(Unreachable(endpoint, ec ? ec.message() : std::string("no address")));
  }
  for (const auto& address : addresses) {
    socket.close(ec);
    socket.connect(Generic::endpoint(address), ec);
    if (!ec) break;
  }
  if (ec) throw ConnectionError(Unreachable(endpoint, ec));
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  return ConnectedSocket(std::move(io), std::move(socket), false, endpoint);
}

std::unique_ptr<Listener> Listener::Listen(const Endpoint& endpoint, const std::string& service,
                                           std::shared_ptr<IoContext> io) {
  auto listener = std::make_unique<AsioListener>(io ? std::move(io) : SharedIoContext(), endpoint);
  listener->Open(service);
  return listener;
}

}  // namespace kov::proglibs::vorq::detail
