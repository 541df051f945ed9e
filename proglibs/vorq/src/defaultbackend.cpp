#include "defaultbackend.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/threadsafety.hpp"
#include "vorq/socketbackend.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// The socket backend, made from the environment's settings when a connector first connects or
// registers. Every module's connector attaches to the current backend while the module loads,
// before the program's main has had a chance to install a backend of its own; read then, the
// settings would be read (and a bad one reported) once more by every program that does.
// The socket backend keeps nothing for a connector until it connects or registers, so an Attach
// it never saw costs nothing.
class LazySocketBackend final : public Backend {
 public:
  void Attach(Connector& /*connector*/) override {}
  void Detach(Connector& connector) override {
    if (std::shared_ptr<Backend> backend = Made()) backend->Detach(connector);
  }
  std::shared_ptr<ConnectionHandler> Connect(Connector& connector, std::string service,
                                             std::string selector,
                                             std::vector<std::string> modules) override {
    return Get()->Connect(connector, std::move(service), std::move(selector), std::move(modules));
  }
  void SetProtocolChecksum(Connector& connector, const std::string& checksum) override {
    Get()->SetProtocolChecksum(connector, checksum);
  }
  void RegisterServer(Connector& connector, std::string service, bool exclusive,
                      std::string interfaceName, void* instance, StubFactory factory,
                      std::vector<std::string> modules) override {
    Get()->RegisterServer(connector, std::move(service), exclusive, std::move(interfaceName),
                          instance, std::move(factory), std::move(modules));
  }
  void UnregisterServer(Connector& connector) override {
    if (std::shared_ptr<Backend> backend = Made()) backend->UnregisterServer(connector);
  }

 private:
  std::shared_ptr<Backend> Get() EXCLUDES(mutex_) {
    common::MutexLock lock(mutex_);
    if (!backend_) backend_ = MakeSocketBackend(Settings::FromEnvironment());
    return backend_;
  }
  std::shared_ptr<Backend> Made() EXCLUDES(mutex_) {
    common::MutexLock lock(mutex_);
    return backend_;
  }

  common::Mutex mutex_;
  std::shared_ptr<Backend> backend_ GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<Backend> MakeDefaultBackend() {
  const char* choice = std::getenv("VORQ_BACKEND");
  if (choice != nullptr && std::strcmp(choice, "inprocess") == 0) return MakeInProcessBackend();
  return std::make_shared<LazySocketBackend>();
}

}  // namespace kov::proglibs::vorq::detail
