#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/threadsafety.hpp"
#include "vorq/connector.hpp"
#include "vorq/objects.hpp"

namespace kov::proglibs::vorq::detail {

class Connection;

// What one RegisterServer call offers, in any backend. The backend keeps it, and so does whatever
// makes connections through it (a socket listener, an in-process connect that is running). The
// fields are filled before it is shared and only read after.
class Registration {
 public:
  explicit Registration(StubFactory factory);
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // The connector that registered, by address: it stays a key after the connector is gone.
  const Connector* key = nullptr;
  // Hears of every connection made through the registration.
  std::weak_ptr<Connector> owner;
  std::string service;
  bool exclusive = false;
  std::string interfaceName;
  void* instance = nullptr;
  std::vector<std::string> modules;
  std::string checksum;
  // Non-empty on TCP: what a client must present, since anybody on the host can connect there.
  std::string secret;
  // What a status request is told (socket backend): where the service listens, the links it
  // offers there, and since when.
  std::string endpoint;
  std::vector<std::string> links;
  std::chrono::steady_clock::time_point started{};

  enum class StubOutcome {
    Added,
    Withdrawn,  // the registration was withdrawn meanwhile
    NoStub,     // the factory made none
  };

  // Makes the stub that answers object id 0 of `connection` (a server end of this service) and
  // adds it there, so that it exists before the client can send anything. `whileHeld` runs after
  // the stub is added and before the registration's lock is let go, so that Withdraw waits for it
  // too. Whatever the factory or the table throws passes on.
  StubOutcome AddObjectZeroStub(const std::shared_ptr<Connection>& connection,
                                const std::function<void()>& whileHeld = {})
      EXCLUDES(factoryMutex_);

  // Ends the registration: waits for a factory call that is running, and none starts after this
  // returns. The factory is released here.
  void Withdraw() EXCLUDES(factoryMutex_);

 private:
  // Held while the factory runs and while a new connection is being set up, so that withdrawing
  // waits for those to finish: once Withdraw has returned, the factory is never called again and
  // has been released.
  common::Mutex factoryMutex_;
  bool active_ GUARDED_BY(factoryMutex_) = true;
  StubFactory factory_ GUARDED_BY(factoryMutex_);
};

}  // namespace kov::proglibs::vorq::detail
