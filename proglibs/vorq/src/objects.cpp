#include "vorq/objects.hpp"
#include "vorq/backend.hpp"
#include "vorq/connectionhandler.hpp"
#include "vorq/connector.hpp"

namespace kov::proglibs::vorq {

// The interfaces' constructors and destructors live here, once, so that every module that
// derives from them shares one vtable and one set of type information with the runtime.

IStub::IStub() = default;
IStub::~IStub() = default;

IProxy::IProxy() = default;
IProxy::~IProxy() = default;

ConnectionHandler::ConnectionHandler() = default;
ConnectionHandler::~ConnectionHandler() = default;
std::string ConnectionHandler::Describe() const {
  return std::string();
}

IReceiver::IReceiver() = default;
IReceiver::~IReceiver() = default;

namespace Ipc {
IServerListener::IServerListener() = default;
IServerListener::~IServerListener() = default;
}  // namespace Ipc

Backend::Backend() = default;
Backend::~Backend() = default;
void Backend::StopServing() {}

}  // namespace kov::proglibs::vorq
