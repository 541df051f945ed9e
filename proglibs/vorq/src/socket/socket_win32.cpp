#include "socket/socket_platform.hpp"

#include <winsock2.h>

#include <algorithm>

#include "socket/platform.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {

// Windows has no soft limit of sockets to raise.
std::size_t RaiseDescriptorLimit() {
  return SIZE_MAX;
}

// The Windows heap gives free memory back by itself.
void ReleaseFreeMemory() {}

// Only a read would tell.
bool PeerHungUp(NativeHandle) {
  return false;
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
