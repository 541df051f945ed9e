/*
 * Sleeps for the configured delay on the calling thread and then bumps an atomic count, so a call
 * enters the total only after its wait; static wrappers handle registration.
 */
#include "countingdummy.hpp"

#include <thread>
#include <utility>

namespace examples {

CountingDummy::CountingDummy(std::chrono::milliseconds delay) : delay_(delay) {}

void CountingDummy::dummyMethod() {
  if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
  calls_.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t CountingDummy::Calls() const {
  return calls_.load(std::memory_order_relaxed);
}

void CountingDummy::Offer(std::shared_ptr<CountingDummy> instance) {
  RegisterServer(std::move(instance));
}

void CountingDummy::Withdraw() {
  UnregisterServer();
}

}  // namespace examples
