#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "log.hpp"
#include "runtimestats.hpp"
#include "wire/frame.hpp"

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

// One reader's part of a budget: what it holds for the frame it is receiving, and a frame it had
// to refuse, which it reports once and whose bytes it then drops as they come. One thread at a
// time.
class BudgetShare {
 public:
  BudgetShare() = default;
  ~BudgetShare() { Release(); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Set before the first frame; none: no bound. The budget must outlive this.
  void SetBudget(FrameBudget* budget) { budget_ = budget; }

  // Holds `bytes` in all for the frame being received (what it holds never shrinks); false,
  // holding what it held, when the budget has not got the rest.
  bool HoldUpTo(std::size_t bytes) {
    if (bytes <= held_) return true;
    if (budget_ != nullptr && !budget_->Take(bytes - held_)) return false;
    held_ = bytes;
    return true;
  }
  // The frame is whole, refused or abandoned: gives back all it held.
  void Release() {
    if (budget_ != nullptr && held_ != 0) budget_->Give(held_);
    held_ = 0;
  }

  // The frame of `header`, of whose payload `arrived` bytes have been taken, is refused: what it
  // held goes back, it is to be reported (TakeRefused), and the rest of its payload dropped.
  void Refuse(const FrameHeader& header, std::size_t arrived) {
    refused_ = header;
    why_ = budget_ != nullptr ? budget_->Refusal(header.length) : std::string();
    droppingLength_ = header.length;
    left_ = header.length - arrived;
    Release();
  }
  // A frame refused, and why.
  struct Refusal {
    FrameHeader header;
    std::string why;
  };
  // The refused frame, once.
  std::optional<Refusal> TakeRefused() {
    if (!refused_) return std::nullopt;
    Refusal refusal{*refused_, std::exchange(why_, std::string())};
    refused_.reset();
    return refusal;
  }
  // Whether bytes of a refused frame are still to come; that frame's length, and how many of its
  // bytes are still to come.
  bool Dropping() const { return left_ > 0; }
  std::uint32_t DroppingLength() const { return droppingLength_; }
  std::size_t DroppingLeft() const { return left_; }
  // How many of the next `available` bytes belong to the refused frame (they count as dropped).
  std::size_t Drop(std::size_t available) {
    const std::size_t n = std::min(available, left_);
    left_ -= n;
    return n;
  }

 private:
  FrameBudget* budget_ = nullptr;
  std::size_t held_ = 0;
  std::optional<FrameHeader> refused_;
  std::string why_;
  std::size_t left_ = 0;
  std::uint32_t droppingLength_ = 0;
};

}  // namespace kov::proglibs::vorq::detail
