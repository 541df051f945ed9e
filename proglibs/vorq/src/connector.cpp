#include "vorq/connector.hpp"

#include <utility>

#include "common/threadsafety.hpp"
#include "connection.hpp"
#include "eventsink.hpp"
#include "vorq/backend.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq {
namespace {

std::string ServiceOf(const std::shared_ptr<ConnectionHandler>& handler) {
  if (const auto* connection = dynamic_cast<const detail::Connection*>(handler.get())) {
    return connection->ServiceName();
  }
  return std::string();
}

std::string PeerOf(const std::shared_ptr<ConnectionHandler>& handler) {
  return handler ? handler->Describe() : std::string();
}

}  // namespace

// The backends this connector has to say goodbye to: the one it attached to and the one it
// registered with, which may differ when a test installs another backend in between. Weak, so
// that a connector outliving the runtime's backend does not keep it.
struct Connector::State {
  common::Mutex mutex;
  std::weak_ptr<Backend> attached GUARDED_BY(mutex);
  std::weak_ptr<Backend> registered GUARDED_BY(mutex);
  // The service offered, for events.
  std::string service GUARDED_BY(mutex);
};

Connector::Connector() : state_(std::make_unique<State>()) {
  std::shared_ptr<Backend> backend = CurrentBackend();
  backend->Attach(*this);
  // No lock yet: nothing reads it before the constructor has returned.
  state_->attached = backend;
}

Connector::~Connector() {
  DetachFromBackends();
}

void Connector::DetachFromBackends() noexcept {
  std::shared_ptr<Backend> attached;
  std::shared_ptr<Backend> registered;
  {
    common::MutexLock lock(state_->mutex);
    attached = state_->attached.lock();
    registered = state_->registered.lock();
    state_->attached.reset();
    state_->registered.reset();
  }
  // Nothing can be done better about a backend that fails to forget us than to go on.
  try {
    if (registered && registered != attached) {
      registered->Detach(*this);
    }
    if (attached) {
      attached->Detach(*this);
    }
  } catch (...) {
  }
}

bool Connector::LogCall(std::uint32_t /*call*/) {
  return true;
}

std::shared_ptr<ByteStream> Connector::Receive(std::shared_ptr<ByteStream> /*request*/,
                                               std::shared_ptr<ConnectionHandler> /*handler*/) {
  return nullptr;
}

void Connector::Disconnected(std::shared_ptr<ConnectionHandler> handler) {
  const bool server = handler && handler->IsServer();
  detail::EmitEvent(ConnectionEvent{
      server ? ConnectionEvent::Kind::ClientDisconnected : ConnectionEvent::Kind::ConnectionClosed,
      ServiceOf(handler), PeerOf(handler)});
}

void Connector::ClientConnected(std::shared_ptr<ConnectionHandler> handler) {
  detail::EmitEvent(
      ConnectionEvent{ConnectionEvent::Kind::ClientConnected, ServiceOf(handler), PeerOf(handler)});
}

void Connector::Disconnected() {
  std::string service;
  {
    common::MutexLock lock(state_->mutex);
    service = state_->service;
  }
  detail::EmitEvent(ConnectionEvent{ConnectionEvent::Kind::ServiceStopped, service, {}});
}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(std::string service, std::string selector,
                                                          std::vector<std::string> modules) {
  const std::string name = service;
  std::shared_ptr<ConnectionHandler> handler =
      CurrentBackend()->Connect(*this, std::move(service), std::move(selector), std::move(modules));
  if (!handler) {
    throw ConnectionError("no connection to service \"" + name + "\"");
  }
  return handler;
}

void Connector::SetProtocolChecksum(const std::string& checksum) {
  CurrentBackend()->SetProtocolChecksum(*this, checksum);
}

void Connector::RegisterServerImpl(std::string service, bool exclusive, std::string interfaceName,
                                   void* instance, StubFactory factory,
                                   std::vector<std::string> modules) {
  std::shared_ptr<Backend> backend = CurrentBackend();
  {
    // Remembered before the call: a backend that took part of the registration and then threw
    // still has to hear of this connector's end.
    common::MutexLock lock(state_->mutex);
    state_->registered = backend;
    state_->service = service;
  }
  backend->RegisterServer(*this, std::move(service), exclusive, std::move(interfaceName), instance,
                          std::move(factory), std::move(modules));
}

void Connector::UnregisterServerImpl() {
  std::shared_ptr<Backend> current = CurrentBackend();
  std::shared_ptr<Backend> registered;
  {
    common::MutexLock lock(state_->mutex);
    registered = state_->registered.lock();
  }
  current->UnregisterServer(*this);
  // Registered with a backend that has been replaced since: that one still offers the service.
  if (registered && registered != current) {
    registered->UnregisterServer(*this);
  }
}

}  // namespace kov::proglibs::vorq
