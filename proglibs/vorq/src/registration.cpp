/*
 * Runs the stub factory and its withdrawal under one mutex, so a connection gets its object-zero
 * stub wholly before the withdrawal or not at all.
 */
#include "registration.hpp"

#include <utility>

#include "connection.hpp"

namespace kov::proglibs::vorq::detail {

Registration::Registration(StubFactory factory) : factory_(std::move(factory)) {}

Registration::StubOutcome Registration::AddObjectZeroStub(
    const std::shared_ptr<Connection>& connection, const std::function<void()>& whileHeld) {
  const common::MutexLock lock(factoryMutex_);
  // Withdraw leaves factory_ default-constructed, so this check must come before the call below.
  if (!active_) return StubOutcome::Withdrawn;
  std::shared_ptr<IStub> stub = factory_(instance, 0, connection);
  if (!stub) return StubOutcome::NoStub;
  connection->AddStub(0, std::move(stub), interfaceName);
  if (whileHeld) whileHeld();
  return StubOutcome::Added;
}

void Registration::Withdraw() {
  StubFactory released;
  {
    const common::MutexLock lock(factoryMutex_);
    active_ = false;
    // A repeated Withdraw finds nothing left to release and changes nothing.
    released.swap(factory_);
  }
  // The factory may hold the module's implementation; it goes with no lock held.
}

}  // namespace kov::proglibs::vorq::detail
