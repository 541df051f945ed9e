#include <memory>
#include <utility>

#include "common/threadsafety.hpp"
#include "eventsink.hpp"

namespace kov::proglibs::vorq {
namespace {

using Sink = std::function<void(const ConnectionEvent&)>;

struct SinkSlot {
  common::Mutex mutex;
  std::shared_ptr<const Sink> sink GUARDED_BY(mutex);
};

SinkSlot& Slot() {
  // Never destroyed: connections still close, and report it, while the statics of the modules
  // that use the runtime are being destroyed at exit, after this would otherwise be gone.
  static auto* const slot = new SinkSlot();
  return *slot;
}

}  // namespace

void SetEventSink(std::function<void(const ConnectionEvent&)> sink) {
  std::shared_ptr<const Sink> next;
  if (sink) {
    next = std::make_shared<const Sink>(std::move(sink));
  }
  SinkSlot& slot = Slot();
  common::MutexLock lock(slot.mutex);
  slot.sink.swap(next);
  // The replaced sink is released here, after the swap: a call already running keeps its copy.
}

namespace detail {

void EmitEvent(const ConnectionEvent& event) noexcept {
  std::shared_ptr<const Sink> sink;
  {
    SinkSlot& slot = Slot();
    common::MutexLock lock(slot.mutex);
    sink = slot.sink;
  }
  if (!sink) {
    return;
  }
  // Called with no lock held, so that a sink may install another sink or log through code that
  // takes locks of its own. Events are reported from teardown paths that must not fail.
  try {
    (*sink)(event);
  } catch (...) {
  }
}

}  // namespace detail
}  // namespace kov::proglibs::vorq
