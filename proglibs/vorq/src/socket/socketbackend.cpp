#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/threadsafety.hpp"
#include "connection.hpp"
#include "eventsink.hpp"
#include "log.hpp"
#include "os/socket.hpp"
#include "shm/link.hpp"
#include "shm/spin.hpp"
#include "socket/handshake.hpp"
#include "socket/runtimedir.hpp"
#include "socket/serverconnections.hpp"
#include "socket/servicelistener.hpp"
#include "socket/socketchannel.hpp"
#include "vorq/connector.hpp"
#include "vorq/errors.hpp"
#include "vorq/socketbackend.hpp"
#include "vorq/status.hpp"
#include "wire/clientsession.hpp"
#include "wire/framechannel.hpp"

namespace kov::proglibs::vorq {
namespace {

using namespace detail;

class SocketBackend final : public Backend {
 public:
  explicit SocketBackend(Settings settings) : settings_(std::move(settings)) {}
  ~SocketBackend() override;

  void Attach(Connector& /*connector*/) override {}
  void Detach(Connector& connector) override;
  std::shared_ptr<ConnectionHandler> Connect(Connector& connector, std::string service,
                                             std::string selector,
                                             std::vector<std::string> modules) override;
  void SetProtocolChecksum(Connector& connector, const std::string& checksum) override;
  void RegisterServer(Connector& connector, std::string service, bool exclusive,
                      std::string interfaceName, void* instance, StubFactory factory,
                      std::vector<std::string> modules) override;
  void UnregisterServer(Connector& connector) override;
  void StopServing() override;

  // QueryServerStatus: the way a client finds and proves the server, with a hello that asks for
  // the status instead of a connection.
  ServerStatus Status(const std::string& service, const std::string& selector) const;

 private:
  struct Server {
    std::unique_ptr<ServiceListener> listener;
    std::shared_ptr<ServerConnections> connections;
    std::unique_ptr<TcpServiceClaim> tcp;  // TCP: the service's lock and publication
  };

  Endpoint ClientEndpoint(const std::string& service, const std::string& selector,
                          std::string& secret) const;
  // ClientEndpoint, its failures all ConnectionErrors that name the service.
  Endpoint ReachableEndpoint(const std::string& service, const std::string& selector,
                             std::string& secret) const;
  Endpoint ServerEndpoint(const std::string& service) const;
  // The client's steps after the endpoint is found: the handshake (with the call timeout, when
  // one is set, as its limit) and the connection over the socket it succeeded on.
  // Returns the ack, with the link the server granted (kLink... bits; 0: the socket).
  HelloAck Handshake(Socket& socket, const std::string& service,
                     const std::vector<std::string>& modules, const std::string& secret,
                     const std::string& where) const;
  // The channel of a new connection: the rings when the server granted them and they are usable,
  // else the socket.
  std::unique_ptr<FrameChannel> MakeChannel(std::unique_ptr<Socket> socket, const HelloAck& ack,
                                            std::string& where) const;
  std::shared_ptr<Connection> MakeClientConnection(Connector& connector, const std::string& service,
                                                   std::vector<std::string> modules,
                                                   std::unique_ptr<FrameChannel> channel,
                                                   const std::string& where) const;
  static void StopListening(Server& server);

  const Settings settings_;
  // The spinning threads of this process's shared-memory connections, all of them together: at
  // most what the machine runs at once, so that busy connections do not preempt their servers.
  // Per process: the threads of several client processes are not bounded together. Measured with
  // 12 to 32 busy connections of one caller each in one process (bench-calls --only scan, 15
  // cores): no spin found every seat taken, as a client's spin ends within microseconds once its
  // server says it is idle (a quarter of them at 16 connections); half the CPUs (7 seats) gave
  // no better rates in three runs.
  const std::shared_ptr<ShmSpinSeats> clientSeats_ = std::make_shared<ShmSpinSeats>();
  // Once a backend (a process has one): a server that serves several services, or serves again
  // after it stopped, that way has been told.
  std::atomic<bool> warnedBeyondLoopback_{false};
  common::Mutex mutex_;
  std::map<const Connector*, Server> servers_ GUARDED_BY(mutex_);
  std::map<const Connector*, std::string> checksums_ GUARDED_BY(mutex_);
};

namespace {

// Opens a socket to `endpoint`; the failure names the service.
std::unique_ptr<Socket> Dial(const Endpoint& endpoint, const std::string& service) {
  try {
    return Socket::Connect(endpoint);
  } catch (const ConnectionError& e) {
    throw ConnectionError("service " + service + ": " + e.what());
  }
}

}  // namespace

SocketBackend::~SocketBackend() {
  std::map<const Connector*, Server> servers;
  {
    common::MutexLock lock(mutex_);
    servers.swap(servers_);
  }
  // Stopped here rather than left to the last reference, which a handler on one of the server's
  // threads may hold: when the backend has gone, nothing of it runs on, not even while the
  // process ends and destroys what those threads use.
  for (auto& entry : servers) {
    StopListening(entry.second);
    entry.second.connections->Stop();
  }
}

void SocketBackend::StopServing() {
  std::map<const Connector*, Server> servers;
  {
    common::MutexLock lock(mutex_);
    servers.swap(servers_);
  }
  // Every service first, so that no client comes in while the others close.
  for (auto& entry : servers) StopListening(entry.second);
  for (auto& entry : servers) entry.second.connections->CloseAll();
  // The connections' threads are joined as `servers` goes.
}

void SocketBackend::StopListening(Server& server) {
  // The publication goes while the port is still ours, so no client that finds it alive can
  // reach another listener there; the service's lock goes last.
  if (server.tcp) server.tcp->Withdraw();
  if (server.listener) {
    server.listener->Stop();
    server.listener.reset();
  }
  server.tcp.reset();
}

void SocketBackend::Detach(Connector& connector) {
  Server server;
  bool found = false;
  {
    common::MutexLock lock(mutex_);
    checksums_.erase(&connector);
    const auto it = servers_.find(&connector);
    if (it != servers_.end()) {
      server = std::move(it->second);
      servers_.erase(it);
      found = true;
    }
  }
  if (!found) return;
  // The connector is going, maybe with its module: its stubs must not outlive this call, nor
  // its server's threads.
  StopListening(server);
  server.connections->Stop();
}

Endpoint SocketBackend::ReachableEndpoint(const std::string& service, const std::string& selector,
                                          std::string& secret) const {
  try {
    return ClientEndpoint(service, selector, secret);
  } catch (const ConnectionError&) {
    throw;
  } catch (const Error& e) {
    throw ConnectionError("cannot reach service " + service + ": " + e.what());
  }
}

Endpoint SocketBackend::ClientEndpoint(const std::string& service, const std::string& selector,
                                       std::string& secret) const {
  Endpoint endpoint;
  if (!selector.empty()) {
    endpoint = ParseEndpoint(selector);
  } else if (const std::string configured = settings_.EndpointOf(service); !configured.empty()) {
    endpoint = ParseEndpoint(configured);
  } else {
    endpoint = DefaultEndpoint(settings_, service, false);
  }
  if (endpoint.kind == Endpoint::Kind::Tcp) {
    // Whoever can read the user's runtime directory may connect; the file there holds the proof
    // (and the port, when the server picked one).
    const std::string path = TcpPublicationPath(settings_, service, false);
    bool running = false;
    const auto publication = ReadTcpPublication(path, running);
    const bool portFromPublication = endpoint.port == 0;
    if (portFromPublication) {
      if (!publication) {
        throw ConnectionError("service " + service + " is not served (no readable " + path + ")");
      }
      endpoint.port = publication->port;
    }
    // The secret proves who we are to our own server only: it goes to the published port on
    // this machine, never to another port or host, where anybody could be listening for it.
    const bool ownServer =
        publication && publication->port == endpoint.port && IsLoopbackHost(endpoint.host);
    // A file that its server no longer holds was left by one that died: whatever has its port
    // now is somebody else, who gets neither the secret nor a hello.
    if ((portFromPublication || ownServer) && !running) {
      throw ConnectionError("service " + service +
                            " is not served: its server is not running (stale publication " + path +
                            ")");
    }
    if (ownServer) secret = publication->secret;
  }
  return endpoint;
}

Endpoint SocketBackend::ServerEndpoint(const std::string& service) const {
  const std::string configured = settings_.EndpointOf(service);
  if (!configured.empty()) return ParseEndpoint(configured);
  return DefaultEndpoint(settings_, service, true);
}

std::shared_ptr<ConnectionHandler> SocketBackend::Connect(Connector& connector, std::string service,
                                                          std::string selector,
                                                          std::vector<std::string> modules) {
  if (!IsValidServiceName(service))
    throw ConnectionError("invalid service name \"" + service + "\"");
  if (modules.size() > kMaxModules) throw Error("too many modules for one connection");
  std::string secret;
  const Endpoint endpoint = ReachableEndpoint(service, selector, secret);
  std::string where = endpoint.Text();
  std::unique_ptr<Socket> socket = Dial(endpoint, service);
  const HelloAck ack = Handshake(*socket, service, modules, secret, where);
  std::unique_ptr<FrameChannel> channel = MakeChannel(std::move(socket), ack, where);
  return MakeClientConnection(connector, service, std::move(modules), std::move(channel), where);
}

HelloAck SocketBackend::Handshake(Socket& socket, const std::string& service,
                                  const std::vector<std::string>& modules,
                                  const std::string& secret, const std::string& where) const {
  Hello hello;
  hello.service = service;
  hello.modules = modules;
  // Over TCP only to our own server, the one whose secret we hold (ClientHandshake sees to it).
  if (settings_.link == LinkKind::SharedMemory && SharedMemoryLinkAvailable(socket.IsUnix())) {
    hello.links = kLinkSharedMemory;
  }
  const auto timeout =
      settings_.callTimeout.count() > 0
          ? settings_.callTimeout
          : std::chrono::duration_cast<std::chrono::milliseconds>(4 * kHandshakeTimeout);
  HelloAck ack = ClientHandshake(socket, std::move(hello), secret, timeout, service, where);
  VORQ_TRACE("connected to " + service + " at " + where + ", protocol checksum " + ack.checksum);
  return ack;
}

ServerStatus SocketBackend::Status(const std::string& service, const std::string& selector) const {
  if (!IsValidServiceName(service))
    throw ConnectionError("invalid service name \"" + service + "\"");
  std::string secret;
  const Endpoint endpoint = ReachableEndpoint(service, selector, secret);
  const std::string where = endpoint.Text();
  std::unique_ptr<Socket> socket = Dial(endpoint, service);
  Hello hello;
  hello.service = service;
  hello.links = kAskStatus;
  const auto timeout =
      settings_.callTimeout.count() > 0
          ? settings_.callTimeout
          : std::chrono::duration_cast<std::chrono::milliseconds>(4 * kHandshakeTimeout);
  const HelloAck ack = ClientHandshake(*socket, std::move(hello), secret, timeout, service, where);
  // Closed on return, which is what the server waits for.
  if ((ack.links & kAskStatus) == 0) {
    throw ConnectionError("service " + service + " at " + where +
                          ": the server predates status requests");
  }
  StatusResult result = DecodeStatusReport(ack.status.data(), ack.status.size());
  if (result.status != DecodeStatus::Complete) {
    throw ConnectionError("service " + service + " at " + where +
                          " answered with a bad status report: " + result.error);
  }
  return std::move(result.report);
}

std::unique_ptr<FrameChannel> SocketBackend::MakeChannel(std::unique_ptr<Socket> socket,
                                                         const HelloAck& ack,
                                                         std::string& where) const {
  Descriptors passed = socket->TakePassedDescriptors();
  if ((ack.links & kLinkSharedMemory) != 0) {
    Result<std::unique_ptr<FrameChannel>> shm = AttachShmClientChannel(
        socket, std::move(passed), ack.sharedMemory, settings_.maxFrameBytes, clientSeats_);
    if (shm) {
      where += " over shared memory";
      VORQ_TRACE("connection to " + where);
      return std::move(*shm);
    }
    // The server serves what comes over the socket too, so the connection can go on there.
    VORQ_WARNING("connection to " + where + " stays on the socket: " + shm.Reason());
  }
  return std::make_unique<SocketChannel>(std::move(socket));
}

std::shared_ptr<Connection> SocketBackend::MakeClientConnection(
    Connector& connector, const std::string& service, std::vector<std::string> modules,
    std::unique_ptr<FrameChannel> channel, const std::string& where) const {
  auto connection = std::make_shared<Connection>(Connection::Role::Client, std::move(modules),
                                                 connector.weak_from_this());
  connection->SetServiceName(service);
  std::weak_ptr<Connection> weak = connection;
  auto link = std::make_unique<ClientSession>(std::move(channel), settings_, where, [weak] {
    if (std::shared_ptr<Connection> c = weak.lock()) c->Close();
  });
  // Replies arrive in streams of the connection's pool; the caller hands each back with Free.
  // Asked for only while a call runs, which its caller makes through the connection it holds:
  // the connection is there, and its pointer needs no lock (an atomic update of its count,
  // twice on every call).
  Connection* const owner = connection.get();
  link->SetStreamSource(
      [owner](std::size_t size) { return owner->Allocate(static_cast<int>(size)); });
  connection->SetLink(std::move(link));
  return connection;
}

void SocketBackend::SetProtocolChecksum(Connector& connector, const std::string& checksum) {
  common::MutexLock lock(mutex_);
  checksums_[&connector] = checksum;
}

void SocketBackend::RegisterServer(Connector& connector, std::string service, bool /*exclusive*/,
                                   std::string interfaceName, void* instance, StubFactory factory,
                                   std::vector<std::string> modules) {
  // One endpoint has one server, so every socket service is exclusive.
  if (!factory) throw Error("no stub factory for service \"" + service + "\"");
  if (!IsValidServiceName(service)) throw Error("invalid service name \"" + service + "\"");

  auto registration = std::make_shared<Registration>(std::move(factory));
  registration->key = &connector;
  registration->owner = connector.weak_from_this();
  registration->service = service;
  registration->exclusive = true;
  registration->interfaceName = std::move(interfaceName);
  registration->instance = instance;
  registration->modules = std::move(modules);

  // A connector that registers again replaces its registration: the old one stops listening
  // first, so that the new one can take the same endpoint. Its connections go on.
  std::shared_ptr<ServerConnections> connections;
  Server previous;
  {
    common::MutexLock lock(mutex_);
    const auto checksum = checksums_.find(&connector);
    if (checksum != checksums_.end()) registration->checksum = checksum->second;
    Server& server = servers_[&connector];
    if (!server.connections) server.connections = std::make_shared<ServerConnections>(settings_);
    connections = server.connections;
    previous.listener = std::move(server.listener);
    previous.tcp = std::move(server.tcp);
  }
  StopListening(previous);

  const Endpoint endpoint = ServerEndpoint(service);
  std::unique_ptr<TcpServiceClaim> claim;
  if (endpoint.kind == Endpoint::Kind::Tcp) {
    // One server per service and runtime directory, whatever port each would take: the claim
    // refuses while another server holds the service.
    claim = std::make_unique<TcpServiceClaim>(settings_, service, endpoint);
    registration->secret = MakeSecret();
  }
  std::unique_ptr<Listener> listener = Listener::Listen(endpoint, service, connections->Context());
  const Endpoint bound = listener->Bound();
  const bool isUnix = bound.kind == Endpoint::Kind::Unix;
  registration->endpoint = bound.Text();
  registration->links = {isUnix ? "unix" : "tcp"};
  if (settings_.link == LinkKind::SharedMemory && SharedMemoryLinkAvailable(isUnix)) {
    registration->links.emplace_back("shared memory");
  }
  registration->started = std::chrono::steady_clock::now();
  if (claim) claim->Publish(TcpPublication{bound.port, registration->secret});
  if (!settings_.serveBeyondLoopback) {
    const std::string warning = BeyondLoopbackWarning(bound, service);
    if (!warning.empty() && !warnedBeyondLoopback_.exchange(true)) VORQ_WARNING(warning);
  }
  auto serviceListener =
      std::make_unique<ServiceListener>(std::move(listener), registration, connections);
  VORQ_TRACE("serving " + service + " at " + bound.Text());
  EmitEvent(ConnectionEvent{ConnectionEvent::Kind::ServiceStarted, service, {}, bound.Text()});
  common::MutexLock lock(mutex_);
  Server& server = servers_[&connector];
  server.listener = std::move(serviceListener);
  server.tcp = std::move(claim);
}

void SocketBackend::UnregisterServer(Connector& connector) {
  Server stopped;
  {
    common::MutexLock lock(mutex_);
    const auto it = servers_.find(&connector);
    if (it == servers_.end() || !it->second.listener) return;
    stopped.listener = std::move(it->second.listener);
    stopped.tcp = std::move(it->second.tcp);
  }
  StopListening(stopped);
  connector.Disconnected();
}

}  // namespace

std::shared_ptr<Backend> MakeSocketBackend(Settings settings) {
  return std::make_shared<SocketBackend>(std::move(settings));
}

ServerStatus QueryServerStatus(const std::string& service, const Settings& settings,
                               const std::string& selector) {
  return SocketBackend(settings).Status(service, selector);
}

}  // namespace kov::proglibs::vorq
