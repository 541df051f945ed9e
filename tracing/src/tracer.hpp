#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vex/vex.hpp"

namespace vex::detail {

// The records a Capture has taken. Shared between the Capture and the tracer's stack, so that a
// record being added while the Capture goes away never touches freed memory.
struct CaptureState {
  mutable std::mutex mutex;
  std::vector<Record> records;  // guarded by mutex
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
  void SetOutputFile(const std::string& path);

  // Formats the record and writes it as one line, or hands it to the innermost capture.
  void Emit(Record record);

  void PushCapture(std::shared_ptr<CaptureState> state);
  void RemoveCapture(const CaptureState* state);

 private:
  Tracer();

  // The level is read on every trace_enabled call, so it is an atomic rather than under mutex_.
  std::atomic<int> level_{0};
  std::mutex mutex_;
  std::unique_ptr<Sink> sink_;                           // guarded by mutex_; never null
  std::vector<std::shared_ptr<CaptureState>> captures_;  // guarded by mutex_; innermost last
};

}  // namespace vex::detail
