#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/threadsafety.hpp"
#include "vex/vex.h"
#include "vex/vex.hpp"

// Records of the runtime, tagged "VORQ". A refused peer or broken input is a warning (always
// recorded, so that an administrator sees it, but the program goes on); what a reader should know
// without acting on it (a setting that was ignored) is an info; the coming and going of
// well-behaved peers are level-2 traces. The runtime makes no fatal diagnostics: those are for
// what a module's contract calls fatal.
namespace kov::proglibs::vorq::detail {

inline constexpr int kTransportDiagnosticCode = 7001;

inline void LogWarning(const char* file, int line, const char* function, const std::string& text) {
  vex::LogDiagnostic(vex::Record::Kind::Warning, file, line, function, "VORQ",
                     kTransportDiagnosticCode, text.c_str());
}

inline void LogInfo(const char* file, int line, const char* function, const std::string& text) {
  vex::LogDiagnostic(vex::Record::Kind::Info, file, line, function, "VORQ", 0, text.c_str());
}

inline void LogTrace(const char* file, int line, const char* function, const std::string& text) {
  vex_trc_log(file, line, function, "VORQ", vex_trc_msg(text.c_str()));
}

// Lets the first few records of one kind through, then at most one an interval, which says how
// many were held back before it. A peer can make a server log as often as it can connect; this
// keeps what a flood of bad connections makes us write bounded, while the first of them still
// show in full. One limiter per kind of record, owned by whoever makes those records.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogLimiter(unsigned burst = 5,
                      std::chrono::milliseconds interval = std::chrono::seconds(1))
      : burst_(burst), interval_(interval) {}

  // Whether a record made at `now` is written. When it is, `heldBack` is the number of records
  // that were not written since the last one that was.
  bool Admit(Clock::time_point now, std::uint64_t& heldBack) EXCLUDES(mutex_) {
    common::MutexLock lock(mutex_);
    if (burstUsed_ < burst_) {
      ++burstUsed_;
    } else if (written_ && now - lastWritten_ < interval_) {
      ++heldBack_;
      return false;
    }
    written_ = true;
    lastWritten_ = now;
    heldBack = heldBack_;
    heldBack_ = 0;
    return true;
  }

  // The text of an admitted record: `text`, and what was held back before it.
  static std::string WithHeldBack(std::string text, std::uint64_t heldBack) {
    if (heldBack > 0) {
      text += " (" + std::to_string(heldBack) + " more like it not logged)";
    }
    return text;
  }

 private:
  const unsigned burst_;
  const std::chrono::milliseconds interval_;
  common::Mutex mutex_;
  unsigned burstUsed_ GUARDED_BY(mutex_) = 0;
  bool written_ GUARDED_BY(mutex_) = false;
  Clock::time_point lastWritten_ GUARDED_BY(mutex_);
  std::uint64_t heldBack_ GUARDED_BY(mutex_) = 0;
};

}  // namespace kov::proglibs::vorq::detail

#define VORQ_WARNING(text) \
  ::kov::proglibs::vorq::detail::LogWarning(__FILE__, __LINE__, __func__, (text))
#define VORQ_INFO(text) ::kov::proglibs::vorq::detail::LogInfo(__FILE__, __LINE__, __func__, (text))
// A warning passed through `limiter` (a LogLimiter); the text is only built when it is written.
#define VORQ_WARNING_LIMITED(limiter, text)                                                 \
  do {                                                                                      \
    std::uint64_t vorq_held_back = 0;                                                       \
    if ((limiter).Admit(::kov::proglibs::vorq::detail::LogLimiter::Clock::now(),            \
                        vorq_held_back)) {                                                  \
      ::kov::proglibs::vorq::detail::LogWarning(                                            \
          __FILE__, __LINE__, __func__,                                                     \
          ::kov::proglibs::vorq::detail::LogLimiter::WithHeldBack((text), vorq_held_back)); \
    }                                                                                       \
  } while (false)
// The text is only built when level-2 traces are wanted.
#define VORQ_TRACE(text)                                                             \
  do {                                                                               \
    if (trace_enabled(2) != 0) {                                                     \
      ::kov::proglibs::vorq::detail::LogTrace(__FILE__, __LINE__, __func__, (text)); \
    }                                                                                \
  } while (false)
