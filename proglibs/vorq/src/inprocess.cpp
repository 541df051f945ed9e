// The in-process backend: a server registered in this process is reached by clients of this
// process, with both ends of every connection in memory and each request run on its caller's
// thread.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/threadsafety.hpp"
#include "connection.hpp"
#include "registration.hpp"
#include "vorq/backend.hpp"
#include "vorq/connector.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq {
namespace {

using detail::Connection;
using detail::Registration;

class InProcessBackend;

// The server end has nothing to send: its replies go back through the client's link.
class InProcessServerLink final : public detail::Link {
 public:
  explicit InProcessServerLink(std::string description) : description_(std::move(description)) {}
  void Close() override {}
  std::string Describe() const override { return description_; }

 private:
  const std::string description_;
};

class InProcessClientLink final : public detail::ClientLink {
 public:
  InProcessClientLink(std::shared_ptr<Connection> server, std::weak_ptr<InProcessBackend> backend,
                      std::string description)
      : server_(std::move(server)),
        backend_(std::move(backend)),
        description_(std::move(description)) {}

  ~InProcessClientLink() override { Close(); }

  std::shared_ptr<ByteStream> Call(const std::shared_ptr<ByteStream>& request) override;
  void Close() override;
  std::string Describe() const override { return description_; }

 private:
  // The server end lives as long as this link; the link lives as long as the client end.
  const std::shared_ptr<Connection> server_;
  const std::weak_ptr<InProcessBackend> backend_;
  const std::string description_;
  std::atomic<bool> closed_{false};
  // Requests of one connection reach its stubs one at a time, in the order the callers got here.
  // Recursive, because a stub may itself call over the connection that is calling it (a server
  // dropping a proxy of its own service inside a call); that nested request runs in place.
  common::RecursiveMutex dispatchMutex_;
};

class InProcessBackend final : public Backend,
                               public std::enable_shared_from_this<InProcessBackend> {
 public:
  ~InProcessBackend() override;

  void Attach(Connector& connector) override;
  void Detach(Connector& connector) override;
  std::shared_ptr<ConnectionHandler> Connect(Connector& connector, std::string service,
                                             std::string selector,
                                             std::vector<std::string> modules) override;
  void SetProtocolChecksum(Connector& connector, const std::string& checksum) override;
  void RegisterServer(Connector& connector, std::string service, bool exclusive,
                      std::string interfaceName, void* instance, StubFactory factory,
                      std::vector<std::string> modules) override;
  void UnregisterServer(Connector& connector) override;

  // A server end whose client went away: no longer kept.
  void Forget(const std::shared_ptr<Connection>& server) EXCLUDES(mutex_);

 private:
  // Takes the registrations of `key` out of the service table.
  std::vector<std::shared_ptr<Registration>> TakeRegistrations(const Connector* key)
      REQUIRES(mutex_);
  // The newest registration of `service`, which must offer every one of `modules`; throws a
  // ConnectionError that says why when there is none.
  std::shared_ptr<Registration> Offering(const std::string& service,
                                         const std::vector<std::string>& modules) EXCLUDES(mutex_);
  // Waits for connects running through `registrations` and releases their factories.
  static void Deactivate(const std::vector<std::shared_ptr<Registration>>& registrations);

  common::Mutex mutex_;
  // Per service, in the order registered; a connect goes to the newest.
  std::map<std::string, std::vector<std::shared_ptr<Registration>>> services_ GUARDED_BY(mutex_);
  std::map<const Connector*, std::string> checksums_ GUARDED_BY(mutex_);
  // Open server ends, kept alive here and closed when their connector goes away.
  std::map<const Connector*, std::vector<std::shared_ptr<Connection>>> serverEnds_
      GUARDED_BY(mutex_);
};

std::shared_ptr<ByteStream> InProcessClientLink::Call(const std::shared_ptr<ByteStream>& request) {
  if (closed_) {
    throw ConnectionError("the connection is closed");
  }
  common::RecursiveMutexLock lock(dispatchMutex_);
  if (closed_ || server_->IsClosed()) {
    throw ConnectionError("the server has closed the connection");
  }
  request->Rewind();
  std::shared_ptr<ByteStream> reply;
  try {
    reply = server_->Dispatch(request);
  } catch (const std::exception& e) {
    // What fails inside the server is the server's answer, not a broken connection; only a
    // server end that closed meanwhile means the peer is gone.
    if (server_->IsClosed()) {
      throw ConnectionError("the server has closed the connection");
    }
    throw RemoteError(e.what());
  } catch (...) {
    if (server_->IsClosed()) {
      throw ConnectionError("the server has closed the connection");
    }
    throw RemoteError("the server failed to answer the request");
  }
  reply->Rewind();
  return reply;
}

void InProcessClientLink::Close() {
  if (closed_.exchange(true)) {
    return;
  }
  // No wait for a request that is running on another thread: its dispatch holds its stub, and a
  // close from inside a stub's work must not deadlock on the request it runs in.
  server_->Close();
  if (std::shared_ptr<InProcessBackend> backend = backend_.lock()) {
    backend->Forget(server_);
  }
}

InProcessBackend::~InProcessBackend() {
  // A backend that goes away takes its server ends with it: their stubs refer to their
  // connection, and nothing else would break that cycle.
  std::map<const Connector*, std::vector<std::shared_ptr<Connection>>> ends;
  {
    common::MutexLock lock(mutex_);
    ends.swap(serverEnds_);
  }
  for (auto& entry : ends) {
    for (auto& server : entry.second) {
      server->Close();
    }
  }
}

void InProcessBackend::Attach(Connector& /*connector*/) {}

void InProcessBackend::Detach(Connector& connector) {
  std::vector<std::shared_ptr<Registration>> registrations;
  {
    common::MutexLock lock(mutex_);
    registrations = TakeRegistrations(&connector);
    checksums_.erase(&connector);
  }
  Deactivate(registrations);
  // Taken after the registrations are inactive, so that a connect that was running through one
  // of them has added its server end by now.
  std::vector<std::shared_ptr<Connection>> ends;
  {
    common::MutexLock lock(mutex_);
    const auto it = serverEnds_.find(&connector);
    if (it != serverEnds_.end()) {
      ends = std::move(it->second);
      serverEnds_.erase(it);
    }
  }
  // The connector is being destroyed, possibly its module unloaded: its stubs go now. Their owner
  // reference has expired, so no event reaches the dying connector.
  for (auto& server : ends) {
    server->Close();
  }
}

std::shared_ptr<Registration> InProcessBackend::Offering(const std::string& service,
                                                         const std::vector<std::string>& modules) {
  std::shared_ptr<Registration> registration;
  {
    common::MutexLock lock(mutex_);
    const auto it = services_.find(service);
    if (it != services_.end() && !it->second.empty()) {
      registration = it->second.back();
    }
  }
  if (!registration) {
    throw ConnectionError("no server for service \"" + service + "\" in this process");
  }
  for (const std::string& module : modules) {
    if (std::find(registration->modules.begin(), registration->modules.end(), module) ==
        registration->modules.end()) {
      std::string text = "the server of \"" + service + "\" does not offer module \"";
      text += module;
      text += '"';
      throw ConnectionError(text);
    }
  }
  return registration;
}

std::shared_ptr<ConnectionHandler> InProcessBackend::Connect(Connector& connector,
                                                             std::string service,
                                                             std::string /*selector*/,
                                                             std::vector<std::string> modules) {
  const std::shared_ptr<Registration> registration = Offering(service, modules);
  std::shared_ptr<Connector> serverConnector = registration->owner.lock();
  if (!serverConnector) {
    throw ConnectionError("the server of \"" + service + "\" is going away");
  }

  // Both ends agree on the client's module list; every name in it is offered by the server.
  auto server =
      std::make_shared<Connection>(Connection::Role::Server, modules, registration->owner);
  auto client = std::make_shared<Connection>(Connection::Role::Client, std::move(modules),
                                             connector.weak_from_this());
  server->SetServiceName(service);
  client->SetServiceName(service);
  server->SetServerEnd(std::make_unique<InProcessServerLink>("in-process client of " + service));

  // The server end is recorded while the registration's lock is held: a Detach that has withdrawn
  // the registration then finds it among the server ends.
  const auto recordServerEnd = [&] {
    common::MutexLock lock(mutex_);
    serverEnds_[registration->key].push_back(server);
  };
  const Registration::StubOutcome outcome =
      registration->AddObjectZeroStub(server, recordServerEnd);
  if (outcome == Registration::StubOutcome::Withdrawn) {
    throw ConnectionError("the server of \"" + service + "\" stopped offering it");
  }
  if (outcome == Registration::StubOutcome::NoStub) {
    throw ConnectionError("the server of \"" + service + "\" made no stub for the connection");
  }
  client->SetLink(std::make_unique<InProcessClientLink>(server, weak_from_this(),
                                                        "in-process server of " + service));

  // A server whose reaction to a new client fails does not get that client: the connection is
  // closed again (which also forgets the server end) and the client told why.
  try {
    serverConnector->ClientConnected(server);
  } catch (const std::exception& e) {
    client->Close();
    throw ConnectionError("the server of \"" + service + "\" refused the connection: " + e.what());
  }
  return client;
}

void InProcessBackend::SetProtocolChecksum(Connector& connector, const std::string& checksum) {
  // Both ends run the same build of a module in one process, so there is nothing to compare the
  // checksum with; it is kept with the registration for those who look.
  common::MutexLock lock(mutex_);
  checksums_[&connector] = checksum;
}

void InProcessBackend::RegisterServer(Connector& connector, std::string service, bool exclusive,
                                      std::string interfaceName, void* instance,
                                      StubFactory factory, std::vector<std::string> modules) {
  if (!factory) {
    throw Error("no stub factory for service \"" + service + "\"");
  }
  auto registration = std::make_shared<Registration>(std::move(factory));
  registration->key = &connector;
  registration->owner = connector.shared_from_this();
  registration->service = service;
  registration->exclusive = exclusive;
  registration->interfaceName = std::move(interfaceName);
  registration->instance = instance;
  registration->modules = std::move(modules);

  std::vector<std::shared_ptr<Registration>> replaced;
  {
    common::MutexLock lock(mutex_);
    // An exclusive service has one server in the process; a connector that registers again
    // replaces its own registration and is no rival to itself.
    const auto it = services_.find(service);
    if (it != services_.end()) {
      for (const auto& other : it->second) {
        if (other->key != &connector && (exclusive || other->exclusive)) {
          throw Error("service \"" + service + "\" is offered exclusively by another server");
        }
      }
    }
    const auto checksum = checksums_.find(&connector);
    if (checksum != checksums_.end()) {
      registration->checksum = checksum->second;
    }
    replaced = TakeRegistrations(&connector);
    services_[service].push_back(std::move(registration));
  }
  Deactivate(replaced);
}

void InProcessBackend::UnregisterServer(Connector& connector) {
  std::vector<std::shared_ptr<Registration>> registrations;
  {
    common::MutexLock lock(mutex_);
    registrations = TakeRegistrations(&connector);
  }
  Deactivate(registrations);
  if (!registrations.empty()) {
    connector.Disconnected();
  }
}

void InProcessBackend::Forget(const std::shared_ptr<Connection>& server) {
  std::shared_ptr<Connection> forgotten;  // released after the lock
  common::MutexLock lock(mutex_);
  for (auto it = serverEnds_.begin(); it != serverEnds_.end(); ++it) {
    auto& ends = it->second;
    const auto found = std::find(ends.begin(), ends.end(), server);
    if (found != ends.end()) {
      forgotten = std::move(*found);
      ends.erase(found);
      if (ends.empty()) {
        serverEnds_.erase(it);
      }
      return;
    }
  }
}

std::vector<std::shared_ptr<Registration>> InProcessBackend::TakeRegistrations(
    const Connector* key) {
  std::vector<std::shared_ptr<Registration>> taken;
  for (auto it = services_.begin(); it != services_.end();) {
    auto& list = it->second;
    for (auto entry = list.begin(); entry != list.end();) {
      if ((*entry)->key == key) {
        taken.push_back(std::move(*entry));
        entry = list.erase(entry);
      } else {
        ++entry;
      }
    }
    it = list.empty() ? services_.erase(it) : std::next(it);
  }
  return taken;
}

void InProcessBackend::Deactivate(const std::vector<std::shared_ptr<Registration>>& registrations) {
  for (const auto& registration : registrations) {
    registration->Withdraw();
  }
}

}  // namespace

std::shared_ptr<Backend> MakeInProcessBackend() {
  return std::make_shared<InProcessBackend>();
}

}  // namespace kov::proglibs::vorq
