#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/threadsafety.hpp"
#include "vex/vex.hpp"

namespace vex::detail {

// The records a Capture has taken. Shared between the Capture and the tracer's stack, so that a
// record being added while the Capture goes away never touches freed memory.
struct CaptureState {
  mutable common::Mutex mutex;
  std::vector<Record> records GUARDED_BY(mutex);
};

// Where formatted lines go: stderr, or a file opened for appending. Each line is handed to the
// operating system in one write, so that two processes appending to one file do not split each
// other's lines either.
class Sink {
 public:
  Sink() = default;  // stderr
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Throws std::runtime_error naming the path and the reason when the file cannot be opened.
  static std::unique_ptr<Sink> OpenFile(const std::string& path);
  void WriteLine(const std::string& line);

 private:
  int fd_ = 2;
  bool owned_ = false;
};

// The process's one piece of vex state: trace level, sink and capture stack. Made at first use,
// when it reads VEX_TRACE_LEVEL and VEX_TRACE_FILE, and never destroyed, so that a record made
// while other static objects are torn down at exit still finds it.
class Tracer {
 public:
  static Tracer& Instance();

  int Level() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(int level) { level_.store(level < 0 ? 0 : level, std::memory_order_relaxed); }
  void SetOutputFile(const std::string& path) EXCLUDES(mutex_);

  // Formats the record and writes it as one line, or hands it to the innermost capture.
  void Emit(Record record) EXCLUDES(mutex_);

  void PushCapture(std::shared_ptr<CaptureState> state) EXCLUDES(mutex_);
  void RemoveCapture(const CaptureState* state) EXCLUDES(mutex_);

 private:
  Tracer();

  // The level is read on every trace_enabled call, so it is an atomic rather than under mutex_.
  std::atomic<int> level_{0};
  common::Mutex mutex_;
  std::unique_ptr<Sink> sink_ GUARDED_BY(mutex_) PT_GUARDED_BY(mutex_);  // never null
  // Innermost last.
  std::vector<std::shared_ptr<CaptureState>> captures_ GUARDED_BY(mutex_);
};

}  // namespace vex::detail
