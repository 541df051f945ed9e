#include "socket/serverloop.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/platform.hpp"
#include "socket/handshake.hpp"
#include "socket/serverconnection.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// Descriptors kept free of connections beyond what the process holds when the server starts: for
// what it opens later, the listeners and their spare descriptors, and sockets on their way from
// the accepting thread to their loop.
constexpr std::size_t kReservedDescriptors = 64;
// Once the connections have fallen to half of the most there were since the last time (and that
// was at least this many), the memory they leave free is given back to the system: the loop
// threads' allocator arenas would otherwise keep what a burst of connections took, for good.
constexpr std::size_t kReleaseMemoryFrom = 256;

// The context the current thread runs, if it is one of a server's loop threads.
thread_local const asio::execution_context* tlsLoopContext = nullptr;

// Raises the soft limit of open descriptors to the hard limit, once, and returns the soft limit.
std::size_t DescriptorLimit() {
  static const std::size_t limit = RaiseDescriptorLimit();
  return limit;
}

DescriptorShares ShareDescriptors(std::size_t limit, std::size_t held,
                                  std::size_t pendingAllowance) {
  DescriptorShares shares;
  shares.limit = limit;
  const std::size_t free =
      limit > held + kReservedDescriptors ? limit - held - kReservedDescriptors : 0;
  shares.pending = std::max<std::size_t>(1, std::min(pendingAllowance, free / 2));
  shares.open = free > shares.pending ? free - shares.pending : 0;
  return shares;
}

std::vector<std::unique_ptr<ShmPoller>> MakePollers(std::size_t count, ShmSpinSeats& seats) {
  std::vector<std::unique_ptr<ShmPoller>> pollers;
  for (std::size_t i = 0; i < count; ++i) pollers.push_back(std::make_unique<ShmPoller>(seats));
  return pollers;
}

}  // namespace

void MarkLoopThread(const asio::execution_context& context) {
  tlsLoopContext = &context;
}

bool IsLoopThreadOf(const asio::execution_context& context) {
  return &context == tlsLoopContext;
}

ServerConnections::Loop::Loop(const Settings& s, std::size_t pendingAllowance)
    : settings(s),
      // The first accepts and times handshakes only; the others serve the connections.
      ios(MakeContexts(1 + ServerThreadCount())),
      shares(ShareDescriptors(DescriptorLimit(), OpenDescriptorCount(), pendingAllowance)),
      maxPending(shares.pending),
      pollers(MakePollers(ios.size(), seats)),
      handshakeTimer(ios.front()->Get()) {
  for (const auto& io : ios) work.push_back(asio::make_work_guard(io->Get()));
}

ShmPoller& ServerConnections::Loop::PollerOf(const asio::io_context& io) const {
  std::size_t i = 0;
  while (i + 1 < ios.size() && &ios[i]->Get() != &io) ++i;
  return *pollers[i];
}

void ServerConnections::Loop::Adopt(std::unique_ptr<AcceptedStream> accepted,
                                    std::shared_ptr<Registration> registration) {
  auto connection = std::make_shared<ServerConnection>(shared_from_this(), std::move(accepted),
                                                       std::move(registration));
  {
    common::MutexLock lock(mutex);
    if (closing) {
      connection->Shutdown();
      return;  // closes the socket unread
    }
    if (pending.size() >= maxPending) {
      const std::shared_ptr<ServerConnection> oldest = pending.front();
      pending.pop_front();
      oldest->where = ServerConnection::Where::Nowhere;
      oldest->Shutdown();
      VORQ_WARNING_LIMITED(shedLog, "connection from " + oldest->Peer() + " to " +
                                        oldest->Service() +
                                        " closed: " + std::to_string(maxPending) +
                                        " connections were waiting for their handshake, and "
                                        "this was the oldest of them");
    }
    connection->place = pending.insert(pending.end(), connection);
    connection->where = ServerConnection::Where::Pending;
    peak = std::max(peak, pending.size() + open.size());
    ArmHandshakeTimer();
  }
  connection->Start();
}

Outcome<ServerConnections::Loop::Admission> ServerConnections::Loop::Open(
    ServerConnection& connection, bool sharedMemory) {
  common::MutexLock lock(mutex);
  if (connection.where != ServerConnection::Where::Pending) {
    return {Admission::Refused, "the server closed the connection"};
  }
  std::shared_ptr<ServerConnection> self = *connection.place;
  pending.erase(connection.place);
  connection.where = ServerConnection::Where::Nowhere;
  if (closing) return {Admission::Refused, "the server is closing"};
  if (open.size() >= settings.maxConnections) {
    return {Admission::Refused, std::to_string(open.size()) + " connections open, the limit is " +
                                    std::to_string(settings.maxConnections)};
  }
  const std::size_t room = shares.open - openDescriptors;
  Outcome<Admission> admission{Admission::SharedMemory, {}};
  std::size_t descriptors = kShmSetUpDescriptors;
  if (!sharedMemory || room < kShmSetUpDescriptors) {
    admission.status = Admission::Socket;
    descriptors = kSocketDescriptors;
    if (sharedMemory) {
      admission.reason = "no descriptors left for the rings (the open connections hold " +
                         std::to_string(openDescriptors) + " of the " +
                         std::to_string(shares.open) + " they may)";
    }
  }
  if (room < descriptors) {
    return {Admission::Refused, std::to_string(open.size()) + " connections open hold " +
                                    std::to_string(openDescriptors) +
                                    " descriptors, the limit is " + std::to_string(shares.open) +
                                    " (of the " + std::to_string(shares.limit) +
                                    " the server's process may open)"};
  }
  openDescriptors += descriptors;
  connection.descriptors = descriptors;
  connection.place = open.insert(open.end(), std::move(self));
  connection.where = ServerConnection::Where::Open;
  return admission;
}

void ServerConnections::Loop::GaveBack(ServerConnection& connection, std::size_t count) {
  common::MutexLock lock(mutex);
  if (connection.where != ServerConnection::Where::Open) return;
  count = std::min(count, connection.descriptors);
  connection.descriptors -= count;
  openDescriptors -= count;
}

ServerStatus ServerConnections::Loop::Status(const Registration& registration) {
  std::vector<std::shared_ptr<ServerConnection>> connections;
  {
    common::MutexLock lock(mutex);
    for (const auto& connection : open) {
      if (connection->Service() == registration.service) connections.push_back(connection);
    }
  }
  // Each connection's figures under its own locks, none of the loop's held.
  const Clock::time_point now = Clock::now();
  ServerStatus status;
  status.service = registration.service;
  status.endpoint = registration.endpoint;
  status.links = registration.links;
  status.processId = CurrentProcessId();
  status.uptimeMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - registration.started).count());
  for (const auto& connection : connections) {
    if (std::optional<ClientStatus> client = connection->Report(now)) {
      status.clients.push_back(std::move(*client));
    }
  }
  status.clientCount = static_cast<std::uint32_t>(status.clients.size());
  return status;
}

void ServerConnections::Loop::Finished(ServerConnection& connection) {
  std::shared_ptr<ServerConnection> last;  // let go of after the lock
  bool release = false;
  {
    common::MutexLock lock(mutex);
    if (connection.where == ServerConnection::Where::Pending) {
      last = std::move(*connection.place);
      pending.erase(connection.place);
    } else if (connection.where == ServerConnection::Where::Open) {
      last = std::move(*connection.place);
      open.erase(connection.place);
      openDescriptors -= connection.descriptors;
      connection.descriptors = 0;
    }
    connection.where = ServerConnection::Where::Nowhere;
    const std::size_t now = pending.size() + open.size();
    if (peak >= kReleaseMemoryFrom && now <= peak / 2) {
      peak = now;
      release = true;
    }
  }
  changed.notify_all();
  if (release) {
    last.reset();
    ReleaseFreeMemory();
  }
}

void ServerConnections::Loop::CloseAll() {
  common::UniqueMutexLock lock(mutex);
  closing = true;
  // Called from inside a request, this thread cannot run the handlers of the other connections
  // it serves while it waits here: those are ended now, which is safe on their own thread.
  std::vector<std::shared_ptr<ServerConnection>> here;
  for (const auto* list : {&pending, &open}) {
    for (const auto& connection : *list) {
      connection->Shutdown();
      if (!connection->RunsOnThisThread() && connection->OnThisThread()) {
        here.push_back(connection);
      }
    }
  }
  if (!here.empty()) {
    lock.Unlock();
    for (const auto& connection : here) connection->FinishHere();
    here.clear();
    lock.Lock();
  }
  for (;;) {
    const bool onlySelf = pending.empty() && open.size() == 1 && open.front()->RunsOnThisThread();
    if ((pending.empty() && open.empty()) || onlySelf) break;
    lock.Wait(changed);
  }
  closing = false;
}

// The loop may not have seen yet that a peer left just now; ending those connections here makes
// what the owner counts after withdrawing its service what is really open.
void ServerConnections::Loop::EndHungUp() {
  constexpr std::chrono::seconds kWait{1};
  std::vector<std::shared_ptr<ServerConnection>> gone;
  common::UniqueMutexLock lock(mutex);
  for (const auto& connection : open) {
    if (!connection->RunsOnThisThread() && connection->PeerHungUp()) {
      connection->Shutdown();
      gone.push_back(connection);
    }
  }
  const auto deadline = Clock::now() + kWait;
  for (;;) {
    const bool ended = std::all_of(gone.begin(), gone.end(), [](const auto& c) {
      return c->where == ServerConnection::Where::Nowhere;
    });
    if (ended || lock.WaitUntil(changed, deadline) == std::cv_status::timeout) break;
  }
}

void ServerConnections::Loop::ArmHandshakeTimer() {
  if (timerArmed || pending.empty()) return;
  timerArmed = true;
  handshakeTimer.expires_at(pending.front()->Deadline());
  handshakeTimer.async_wait([this](const asio::error_code&) { OnHandshakeTimer(); });
}

void ServerConnections::Loop::OnHandshakeTimer() {
  common::MutexLock lock(mutex);
  timerArmed = false;
  const auto now = Clock::now();
  while (!pending.empty() && pending.front()->Deadline() <= now) {
    const std::shared_ptr<ServerConnection> late = pending.front();
    pending.pop_front();
    late->where = ServerConnection::Where::Nowhere;
    late->Shutdown();
    VORQ_WARNING_LIMITED(timeoutLog, "connection from " + late->Peer() + " to " + late->Service() +
                                         " refused: no handshake within " +
                                         std::to_string(kHandshakeTimeout.count()) + " s");
  }
  ArmHandshakeTimer();
}

}  // namespace kov::proglibs::vorq::detail
