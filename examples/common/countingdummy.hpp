#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "datetime/idummy.hpp"

namespace examples {

// The IDummy that the example, soak and benchmark servers offer: it counts the calls of
// dummyMethod, and can make each call take a while, as a slow implementation would.
class CountingDummy final : public ::kov::iface::datetime::IDummy {
 public:
  explicit CountingDummy(std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // Runs on the runtime's threads, several at once: the count is the only state.
  void dummyMethod() override;
  std::uint64_t Calls() const;

  // Registration is for implementations only, hence these two.
  static void Offer(std::shared_ptr<CountingDummy> instance);
  static void Withdraw();

 private:
  const std::chrono::milliseconds delay_;
  std::atomic<std::uint64_t> calls_{0};
};

}  // namespace examples
