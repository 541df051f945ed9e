#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <asio.hpp>

#include "os/descriptor.hpp"
#include "os/endpoint.hpp"
#include "os/socket.hpp"

// The part of the socket link's platform differences that works on asio's sockets: socket.cpp
// calls these, socket_posix.cpp or socket_win32.cpp defines them.
namespace kov::proglibs::vorq::detail {

using Generic = asio::generic::stream_protocol;
using NativeHandle = Generic::socket::native_handle_type;

class IoContext {
 public:
  IoContext() = default;
  // `concurrencyHint` 1: only one thread ever runs it, so asio runs what a wait brings on the
  // thread that waited instead of handing it to another.
  explicit IoContext(int concurrencyHint) : context_(concurrencyHint) {}
  asio::io_context& Get() { return context_; }

 private:
  asio::io_context context_;
};

// A connection taken in by Listener::AcceptAsync, for a server that does its own asio I/O on it.
struct AcceptedStream {
  explicit AcceptedStream(Generic::socket accepted) : socket(std::move(accepted)) {}
  Generic::socket socket;  // non-blocking; TCP with Nagle's delay off
  bool isUnix = false;
  std::string description;  // the peer for logs, as Socket::Describe (DescribeAccepted)
};

// The peer of an accepted socket for logs, as Socket::Describe.
std::string DescribeAccepted(Generic::socket& socket, bool isUnix);

// Waits until `handle` has something to read (or has failed, which the read then reports).
// False when the deadline passed first.
bool WaitReadable(NativeHandle handle, const Deadline& deadline);

// One wait of at most `timeoutMs` for `handle` to become readable, the platform's poll: above
// zero ready (or failed), zero when the time passed, below zero when interrupted (try again).
int PollReadable(NativeHandle handle, int timeoutMs);

// Descriptors passed beside the bytes of a Unix socket (SCM_RIGHTS), for the shared-memory link's
// set-up. Where the system has no such passing, both fail with operation_not_supported.
// Sends `size` bytes of `data` (non-blocking; `sent` may be short), the descriptors going with the
// first byte.
std::size_t SendWithDescriptors(NativeHandle handle, const std::uint8_t* data, std::size_t size,
                                const std::vector<int>& fds, asio::error_code& ec);
// Reads at most `size` bytes; descriptors that came with them are added to `fds` (closed on exec;
// any beyond what one message carries are closed by the kernel).
std::size_t ReceiveWithDescriptors(NativeHandle handle, std::uint8_t* data, std::size_t size,
                                   Descriptors& fds, asio::error_code& ec);

// Plain system calls on a socket that no asio context holds: blocking reads on a thread of their
// own, for the server's busy connections (the system wakes a thread blocked in a socket's read
// straight from the writer, which a wait for events does not match). False where the calls below
// are not made (Windows: a blocking socket there has no send that does not block); there every
// connection stays on the event loops.
bool PlainSocketCallsAvailable();
// For a socket that asio has been told is blocking again (native_non_blocking(false)): a read
// that waited `idle` for a byte fails with would_block.
void SetReadIdleTimeout(NativeHandle handle, std::chrono::milliseconds idle, asio::error_code& ec);
// Reads at most `size` bytes, blocking until some come (or the idle timeout passes).
std::size_t ReceiveBlocking(NativeHandle handle, std::uint8_t* data, std::size_t size,
                            asio::error_code& ec);
// Writes what the socket takes now of at most two buffers (a frame's header and its payload),
// without blocking even on a blocking socket.
std::size_t SendWithoutBlocking(NativeHandle handle, const asio::const_buffer* buffers,
                                std::size_t count, asio::error_code& ec);

// Writes all of at most two buffers, waiting while the socket has no room (whether it blocks or
// not): a client's request. Short of all only with `ec` set.
std::size_t SendBlocking(NativeHandle handle, const asio::const_buffer* buffers, std::size_t count,
                         asio::error_code& ec);
// Makes the socket block in its reads and writes, or not.
void SetBlocking(NativeHandle handle, bool blocking, asio::error_code& ec);

// The sockets below are held by no asio object (released from their context): a socket that is
// registered with a context's wait for events costs every wake-up of its readers a visit of that
// wait, also when nobody waits there.
// Ends both directions; a read blocked in the socket returns.
void ShutdownSocketHandle(NativeHandle handle);
// Closes it.
void CloseSocketHandle(NativeHandle handle);

// Raises the soft limit of open descriptors to the hard limit and returns the soft limit now
// (SIZE_MAX where the system sets none).
std::size_t RaiseDescriptorLimit();
// How many descriptors the process has open now (0 where the system sets no limit to count
// against, or cannot tell).
std::size_t OpenDescriptorCount();
// A descriptor that holds nothing, kept in reserve so that one can be given up when there is no
// other (Listener::RefuseWaiting); none where the system sets no limit.
UniqueDescriptor SpareDescriptor();

// Whether the peer of a connected socket has hung up, seen without reading from it; false where
// the system cannot tell.
bool PeerHungUp(NativeHandle handle);

// Gives memory that the allocator holds free back to the system, where it keeps some (glibc keeps
// what each thread freed in that thread's arena).
void ReleaseFreeMemory();

// What the kernel recorded of the process at the other end of a Unix socket when it connected.
struct PeerCredentials {
  std::int64_t pid = 0;
  std::uint32_t uid = 0;
};
// Empty where the system cannot tell.
std::optional<PeerCredentials> UnixPeerCredentials(NativeHandle handle);

// The address of the Unix socket at `path`. Throws (a path the system cannot take, or a system
// without Unix sockets).
Generic::endpoint UnixSocketAddress(const std::string& path);

// Before a listener binds the Unix socket of `endpoint`: a file left by a server that died is
// removed; a live server there, a path that is not a socket, or a system without Unix sockets
// makes it throw vorq::Error. Returns the address to bind.
Generic::endpoint PrepareUnixSocket(asio::io_context& io, const Endpoint& endpoint,
                                    const std::string& service);

// Before a TCP listener binds. POSIX: SO_REUSEADDR, so that a restarted server takes its port while
// old connections linger in TIME_WAIT (there it lets nobody take a port that is in use). Windows:
// SO_EXCLUSIVEADDRUSE, so that no other socket binds the port while the listener has it, not even
// one that asks for SO_REUSEADDR (which there would let it share the port and steal connections).
void SetTcpBindOptions(asio::basic_socket_acceptor<Generic>& acceptor, asio::error_code& ec);

// Which file a listener's Unix socket is, so that the listener removes that file and not one a
// server started after it put in its place.
struct SocketFileId {
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
};
// After binding the Unix socket at `path`: makes the file readable by its owner only (`ec` says
// why not) and tells which file it is; empty when it cannot tell.
std::optional<SocketFileId> ClaimSocketFile(const std::string& path, asio::error_code& ec);
// Removes the socket file at `path` if it is still `file`.
void RemoveSocketFile(const std::string& path, const SocketFileId& file);

}  // namespace kov::proglibs::vorq::detail
