#include "tracer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vex::detail {
namespace {

#if defined(_WIN32)
int OpenForAppend(const char* path) {
  return ::_open(path, _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}
long WriteSome(int fd, const char* data, std::size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(size));
}
void CloseFd(int fd) {
  ::_close(fd);
}
#else
int OpenForAppend(const char* path) {
  return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}
long WriteSome(int fd, const char* data, std::size_t size) {
  return static_cast<long>(::write(fd, data, size));
}
void CloseFd(int fd) {
  ::close(fd);
}
#endif

// An unset, empty or malformed VEX_TRACE_LEVEL means 0: a typo in a setting must not make a
// program start tracing, nor stop it from starting.
int LevelFromEnvironment() {
  const char* value = std::getenv("VEX_TRACE_LEVEL");
  if (value == nullptr || *value == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  const long level = std::strtol(value, &end, 10);
  if (errno != 0 || *end != '\0' || level < 0 || level > 1000) return 0;
  return static_cast<int>(level);
}

}  // namespace

Sink::~Sink() {
  if (owned_) CloseFd(fd_);
}

std::unique_ptr<Sink> Sink::OpenFile(const std::string& path) {
  const int fd = OpenForAppend(path.c_str());
  if (fd < 0) {
    throw std::runtime_error("vex: cannot open trace file '" + path + "': " + std::strerror(errno));
  }
  auto sink = std::make_unique<Sink>();
  sink->fd_ = fd;
  sink->owned_ = true;
  return sink;
}

void Sink::WriteLine(const std::string& line) {
  const char* data = line.data();
  std::size_t left = line.size();
  // A regular file takes the whole line in one call; the loop is for pipes and terminals, which
  // may take less, and for interrupted calls. A failing destination loses the line: tracing has
  // nowhere to report its own failure.
  while (left > 0) {
    const long written = WriteSome(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

Tracer& Tracer::Instance() {
  // Deliberately leaked: see the class comment.
  static auto* const instance = new Tracer();
  return *instance;
}

Tracer::Tracer() : level_(LevelFromEnvironment()), sink_(std::make_unique<Sink>()) {
  const char* path = std::getenv("VEX_TRACE_FILE");
  if (path != nullptr && *path != '\0') {
    try {
      sink_ = Sink::OpenFile(path);
    } catch (const std::exception& error) {
      // Records still go somewhere: stderr, with a line saying why.
      sink_->WriteLine(std::string(error.what()) + "; records go to stderr\n");
    }
  }
}

void Tracer::SetOutputFile(const std::string& path) {
  // Open before taking the lock: a slow file system must not hold up every other record.
  std::unique_ptr<Sink> sink = path.empty() ? std::make_unique<Sink>() : Sink::OpenFile(path);
  {
    common::MutexLock lock(mutex_);
    sink_.swap(sink);
  }
  // The old sink is closed here, with no lock held.
}

void Tracer::Emit(Record record) {
  {
    // Lock order: mutex_, then a capture's mutex. Holding mutex_ while the record goes in means a
    // record made as a Capture ends goes either into it or out to the sink, never nowhere.
    common::MutexLock lock(mutex_);
    if (!captures_.empty()) {
      CaptureState& capture = *captures_.back();
      common::MutexLock capture_lock(capture.mutex);
      capture.records.push_back(std::move(record));
      return;
    }
  }
  // The whole line is built before the lock is taken and written in one call under it: that is
  // what keeps the records of racing threads from interleaving.
  std::string line = FormatRecord(record);
  line += '\n';
  common::MutexLock lock(mutex_);
  sink_->WriteLine(line);
}

void Tracer::PushCapture(std::shared_ptr<CaptureState> state) {
  common::MutexLock lock(mutex_);
  captures_.push_back(std::move(state));
}

void Tracer::RemoveCapture(const CaptureState* state) {
  common::MutexLock lock(mutex_);
  // Usually the innermost one; a capture destroyed out of order is taken out wherever it is.
  auto found = std::find_if(captures_.rbegin(), captures_.rend(),
                            [state](const auto& entry) { return entry.get() == state; });
  if (found != captures_.rend()) captures_.erase(std::next(found).base());
}

}  // namespace vex::detail

namespace vex {

void SetTraceLevel(int level) {
  detail::Tracer::Instance().SetLevel(level);
}

int TraceLevel() {
  return detail::Tracer::Instance().Level();
}

void SetOutputFile(const std::string& path) {
  detail::Tracer::Instance().SetOutputFile(path);
}

}  // namespace vex
