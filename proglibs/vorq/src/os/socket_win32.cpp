#include "os/socket_platform.hpp"

#include <winsock2.h>

#include <algorithm>

#include "os/platform.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {

// Windows has no soft limit of sockets to raise.
std::size_t RaiseDescriptorLimit() {
  return SIZE_MAX;
}

std::size_t OpenDescriptorCount() {
  return 0;
}

UniqueDescriptor SpareDescriptor() {
  return UniqueDescriptor();
}

bool PlainSocketCallsAvailable() {
  return false;
}

void SetReadIdleTimeout(NativeHandle /*handle*/, std::chrono::milliseconds /*idle*/,
                        asio::error_code& ec) {
  ec = asio::error::operation_not_supported;
}

std::size_t ReceiveBlocking(NativeHandle /*handle*/, std::uint8_t* /*data*/, std::size_t /*size*/,
                            asio::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}

std::size_t SendWithoutBlocking(NativeHandle /*handle*/, const asio::const_buffer* /*buffers*/,
                                std::size_t /*count*/, asio::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}

std::size_t SendBlocking(NativeHandle /*handle*/, const asio::const_buffer* /*buffers*/,
                         std::size_t /*count*/, asio::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}

void SetBlocking(NativeHandle /*handle*/, bool /*blocking*/, asio::error_code& ec) {
  ec = asio::error::operation_not_supported;
}

void ShutdownSocketHandle(NativeHandle handle) {
  ::shutdown(handle, SD_BOTH);
}

void CloseSocketHandle(NativeHandle handle) {
  ::closesocket(handle);
}

// The Windows heap gives free memory back by itself.
void ReleaseFreeMemory() {}

// A poll that finds the socket readable, then a look at the first byte without taking it: none
// (the peer's end of the stream) or a failure (reset by a peer that died) means hung up. A
// readable socket with bytes waiting, or one with nothing to read, is still connected. A peer
// that hung up behind bytes still unread is seen only once they are read (WSAPoll then reports
// them alone); the shared-memory link, which asks this, carries nothing over its socket once the
// rings are set up.
bool PeerHungUp(NativeHandle handle) {
  WSAPOLLFD pfd{};
  pfd.fd = handle;
  pfd.events = POLLRDNORM;
  const int ready = ::WSAPoll(&pfd, 1, 0);
  if (ready <= 0) return false;  // nothing to read, or it cannot tell
  if ((pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  char byte = 0;
  const int got = ::recv(handle, &byte, 1, MSG_PEEK);
  if (got > 0) return false;
  if (got == 0) return true;
  const int error = ::WSAGetLastError();
  return error != WSAEWOULDBLOCK && error != WSAEINTR && error != WSAEINPROGRESS;
}

int PollReadable(NativeHandle handle, int timeoutMs) {
  WSAPOLLFD pfd{};
  pfd.fd = handle;
  pfd.events = POLLRDNORM;
  // An error is reported as ready: the read that follows says what it was.
  return ::WSAPoll(&pfd, 1, timeoutMs) == 0 ? 0 : 1;
}

// This link uses no Unix sockets on Windows (the default endpoint is loopback TCP), so there is
// no Unix peer to identify, no socket file to make or remove, and no address to give one.

std::optional<PeerCredentials> UnixPeerCredentials(NativeHandle) {
  return std::nullopt;
}

std::optional<std::uint32_t> AdmittedPeerUserId() {
  return std::nullopt;
}

std::uint32_t CurrentProcessId() {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

Generic::endpoint UnixSocketAddress(const std::string&) {
  throw Error("Unix sockets are not available on this system");
}

Generic::endpoint PrepareUnixSocket(asio::io_context&, const Endpoint&, const std::string&) {
  throw Error("Unix sockets are not available on this system");
}

void SetTcpBindOptions(asio::basic_socket_acceptor<Generic>& acceptor, asio::error_code& ec) {
  const BOOL on = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    ec.assign(::WSAGetLastError(), asio::system_category());
  }
}

std::optional<SocketFileId> ClaimSocketFile(const std::string&, asio::error_code&) {
  return std::nullopt;
}

void RemoveSocketFile(const std::string&, const SocketFileId&) {}

// Descriptors are not passed over Windows sockets: the shared-memory link is not offered there.
void CloseDescriptor(int) noexcept {}

std::size_t SendWithDescriptors(NativeHandle, const std::uint8_t*, std::size_t,
                                const std::vector<int>&, asio::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}

std::size_t ReceiveWithDescriptors(NativeHandle, std::uint8_t*, std::size_t, Descriptors&,
                                   asio::error_code& ec) {
  ec = asio::error::operation_not_supported;
  return 0;
}

}  // namespace kov::proglibs::vorq::detail
