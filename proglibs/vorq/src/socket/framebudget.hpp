#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "log.hpp"
#include "runtimestats.hpp"

namespace kov::proglibs::vorq::detail {

// The bytes one server may hold for the payloads of frames whose header has arrived and whose
// payload has not all arrived yet, over all its connections together. A reader takes from it
// before it lets a payload grow, and gives back when the frame is whole, refused or abandoned;
// what a server holds for frames still coming is thus at most the limit, however many
// connections send big frames at once. Thread-safe. What it holds shows in the runtime's counters
// (RuntimeStats::partialFrameBytes).
class FrameBudget {
 public:
  explicit FrameBudget(std::size_t limit) : limit_(limit) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // Takes `n` more bytes; false, taking nothing, when that would pass the limit.
  bool Take(std::size_t n) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    Counters().partialFrameBytes.fetch_add(static_cast<long long>(n), std::memory_order_relaxed);
    return true;
  }
  void Give(std::size_t n) {
    held_.fetch_sub(n, std::memory_order_relaxed);
    Counters().partialFrameBytes.fetch_sub(static_cast<long long>(n), std::memory_order_relaxed);
  }

  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t Limit() const { return limit_; }

  // Why a frame of `length` bytes was refused, for its sender and the log.
  std::string Refusal(std::size_t length) const {
    return "a frame of " + std::to_string(length) +
           " bytes refused: the frames still arriving on all connections hold " +
           std::to_string(Held()) + " bytes, and the limit is " + std::to_string(limit_) +
           " (VORQ_MAX_PARTIAL_FRAME_BYTES)";
  }

  // For the warnings of refused frames, so that a flood of them writes a few lines a second.
  LogLimiter& Log() { return log_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  LogLimiter log_;
};

}  // namespace kov::proglibs::vorq::detail
