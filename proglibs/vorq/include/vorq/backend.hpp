#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vorq/connectionhandler.hpp"
#include "vorq/export.hpp"
#include "vorq/objects.hpp"

namespace kov::proglibs::vorq {

class Connector;

// Where a Connector's work is done. The process has one current backend; the runtime installs
// its default on first use, and a test or a program can install another before it connects or
// registers. Every call names the connector it comes from.
class VORQ_API Backend {
 public:
  Backend();
  virtual ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // A connector came into being / is being destroyed. A backend must forget everything of a
  // connector that detaches.
  virtual void Attach(Connector& connector) = 0;
  virtual void Detach(Connector& connector) = 0;

  virtual std::shared_ptr<ConnectionHandler> Connect(Connector& connector, std::string service,
                                                     std::string selector,
                                                     std::vector<std::string> modules) = 0;
  virtual void SetProtocolChecksum(Connector& connector, const std::string& checksum) = 0;
  virtual void RegisterServer(Connector& connector, std::string service, bool exclusive,
                              std::string interfaceName, void* instance, StubFactory factory,
                              std::vector<std::string> modules) = 0;
  virtual void UnregisterServer(Connector& connector) = 0;
  // Ends all serving, as the process stops (ServeUntilStopped): every service is withdrawn as by
  // UnregisterServer, and the connections left are closed once their running requests are done;
  // on return no request runs and no stub is held. Nothing by default: a backend whose requests
  // run on the callers' threads has nothing to drain.
  virtual void StopServing();
};

// The backend in use; made on first use (the socket backend, or the in-process one when the
// setting VORQ_BACKEND is "inprocess").
VORQ_API std::shared_ptr<Backend> CurrentBackend();
// Installs `backend` (empty restores the default) and returns the one it replaces.
VORQ_API std::shared_ptr<Backend> SetBackend(std::shared_ptr<Backend> backend);
// A backend that connects and serves within this process only.
VORQ_API std::shared_ptr<Backend> MakeInProcessBackend();

}  // namespace kov::proglibs::vorq
