#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorq/backend.hpp"
#include "vorq/connectionhandler.hpp"
#include "vorq/connector.hpp"
#include "vorq/objects.hpp"

namespace kov::proglibs::vorq::testing {

// A Backend that records what connectors ask of it and does nothing else: Connect returns the
// handler the test chose, RegisterServer keeps the factory so that the test can play the
// runtime and call it. Thread-safe.
class RecordingBackend : public Backend {
 public:
  enum class Op { Attach, Detach, Connect, SetProtocolChecksum, RegisterServer, UnregisterServer };

  struct Event {
    explicit Event(Op kind) : op(kind) {}
    Op op;
    const Connector* connector = nullptr;
    std::string service;               // Connect, RegisterServer
    std::string selector;              // Connect
    std::vector<std::string> modules;  // Connect, RegisterServer
    std::string checksum;              // SetProtocolChecksum
    bool exclusive = false;            // RegisterServer
    std::string interfaceName;         // RegisterServer
    void* instance = nullptr;          // RegisterServer
    StubFactory factory;               // RegisterServer
  };
  // "Attach", "Detach", "Connect(DATETIME, , [datetime])", "SetProtocolChecksum(ABC)",
  // "RegisterServer(DATETIME, false, Dummy, [datetime])", "UnregisterServer".
  static std::string Describe(const Event& event);

  using ConnectFunction = std::function<std::shared_ptr<ConnectionHandler>()>;

  RecordingBackend();
  ~RecordingBackend() override;

  // What Connect returns: the function's result, else the handler (empty by default).
  void SetConnectHandler(std::shared_ptr<ConnectionHandler> handler);
  void SetConnectFunction(ConnectFunction connect);
  // Every later call of `op` is recorded and then throws `error` (a ConnectionError if empty).
  void ThrowOn(Op op, std::exception_ptr error = nullptr);
  void StopThrowing(Op op);

  std::vector<Event> Events() const;
  std::vector<std::string> Log() const;
  int Count(Op op) const;
  void ClearLog();
  // The factory of the latest RegisterServer (empty if there was none).
  StubFactory LastFactory() const;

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

 private:
  void Record(Event event);

  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::shared_ptr<ConnectionHandler> handler_;
  ConnectFunction connect_;
  std::map<Op, std::exception_ptr> failures_;
};

// Installs a backend for the lifetime of the object and puts the previous one back after.
class ScopedBackend {
 public:
  explicit ScopedBackend(std::shared_ptr<Backend> backend);
  ~ScopedBackend();
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  std::shared_ptr<Backend> previous_;
};

}  // namespace kov::proglibs::vorq::testing
