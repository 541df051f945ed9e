#include "vorq/backend.hpp"

#include <utility>

#include "common/threadsafety.hpp"
#include "defaultbackend.hpp"

namespace kov::proglibs::vorq {
namespace {

struct BackendSlot {
  common::Mutex mutex;
  std::shared_ptr<Backend> backend GUARDED_BY(mutex);
};

BackendSlot& Slot() {
  static BackendSlot slot;
  return slot;
}

}  // namespace

std::shared_ptr<Backend> CurrentBackend() {
  BackendSlot& slot = Slot();
  common::MutexLock lock(slot.mutex);
  // Made under the lock so that threads starting at once agree on one default backend.
  if (!slot.backend) {
    slot.backend = detail::MakeDefaultBackend();
  }
  return slot.backend;
}

std::shared_ptr<Backend> SetBackend(std::shared_ptr<Backend> backend) {
  BackendSlot& slot = Slot();
  std::shared_ptr<Backend> previous;
  {
    common::MutexLock lock(slot.mutex);
    previous = std::exchange(slot.backend, std::move(backend));
  }
  // An empty slot makes the default again on next use. The replaced backend goes to the caller,
  // who decides when it ends, outside our lock.
  return previous;
}

}  // namespace kov::proglibs::vorq
