/*
 * Each backend operation fills an Event with its arguments and hands it to Record, which appends
 * it to the log and then throws the error configured for that kind of call, if there is one. The
 * queries work on that log: Events copies it, Log and Count evaluate the copy, and LastFactory
 * searches it directly. One non-recursive mutex covers the log and the settings, so no method may
 * call another locking method while holding it. ScopedBackend is separate from the recording: it
 * swaps the installed backend on construction and swaps it back on destruction.
 */
#include "recordingbackend.hpp"

#include <utility>

#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::testing {

namespace {

std::string ListOf(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first: {"a", "b"} gives "[a, b]" and an empty
    // list gives "[]".
    text += (i == 0 ? "" : ", ") + items[i];
  }
  return text + "]";
}

}  // namespace

std::string RecordingBackend::Describe(const Event& event) {
  switch (event.op) {
    case Op::Attach:
      return "Attach";
    case Op::Detach:
      return "Detach";
    case Op::Connect:
      return "Connect(" + event.service + ", " + event.selector + ", " + ListOf(event.modules) +
             ")";
    case Op::SetProtocolChecksum:
      return "SetProtocolChecksum(" + event.checksum + ")";
    case Op::RegisterServer:
      return "RegisterServer(" + event.service + (event.exclusive ? ", true, " : ", false, ") +
             event.interfaceName + ", " + ListOf(event.modules) + ")";
    case Op::UnregisterServer:
      return "UnregisterServer";
  }
  // The switch names every enumerator, so only a value outside them gets here.
  return "?";
}

RecordingBackend::RecordingBackend() = default;
RecordingBackend::~RecordingBackend() = default;

void RecordingBackend::SetConnectHandler(std::shared_ptr<ConnectionHandler> handler) {
  const std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void RecordingBackend::SetConnectFunction(ConnectFunction connect) {
  const std::lock_guard<std::mutex> lock(mutex_);
  connect_ = std::move(connect);
}

void RecordingBackend::ThrowOn(Op op, std::exception_ptr error) {
  // Record takes a null pointer to mean no failure, so storing one would leave the call
  // succeeding.
  if (!error) {
    error = std::make_exception_ptr(ConnectionError("recorded failure"));
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  failures_[op] = std::move(error);
}

void RecordingBackend::StopThrowing(Op op) {
  const std::lock_guard<std::mutex> lock(mutex_);
  failures_.erase(op);
}

std::vector<RecordingBackend::Event> RecordingBackend::Events() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingBackend::Log() const {
  std::vector<std::string> lines;
  // The loop runs over a copy, so the lines are built with the mutex free.
  for (const Event& event : Events()) {
    lines.push_back(Describe(event));
  }
  return lines;
}

int RecordingBackend::Count(Op op) const {
  int count = 0;
  for (const Event& event : Events()) {
    count += event.op == op ? 1 : 0;
  }
  return count;
}

void RecordingBackend::ClearLog() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Only the events go: the connect settings and the failures stay. LastFactory finds nothing
  // until the next registration.
  events_.clear();
}

StubFactory RecordingBackend::LastFactory() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Searching from the back makes the latest registration win. One that was made to throw counts
  // too, since it was logged first, and a later UnregisterServer does not hide it.
  for (auto event = events_.rbegin(); event != events_.rend(); ++event) {
    if (event->op == Op::RegisterServer) {
      return event->factory;
    }
  }
  return nullptr;
}

void RecordingBackend::Record(Event event) {
  std::exception_ptr failure;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = failures_.find(event.op);
    if (found != failures_.end()) {
      // Copied and left in the map, so the error repeats until StopThrowing.
      failure = found->second;
    }
    events_.push_back(std::move(event));
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void RecordingBackend::Attach(Connector& connector) {
  Event event(Op::Attach);
  // A plain pointer that does not keep the connector alive; once the connector is gone it must not
  // be dereferenced.
  event.connector = &connector;
  Record(std::move(event));
}

void RecordingBackend::Detach(Connector& connector) {
  Event event(Op::Detach);
  event.connector = &connector;
  Record(std::move(event));
}

std::shared_ptr<ConnectionHandler> RecordingBackend::Connect(Connector& connector,
                                                             std::string service,
                                                             std::string selector,
                                                             std::vector<std::string> modules) {
  Event event(Op::Connect);
  event.connector = &connector;
  event.service = std::move(service);
  event.selector = std::move(selector);
  event.modules = std::move(modules);
  // If this throws, the connect function is not run.
  Record(std::move(event));
  ConnectFunction connect;
  std::shared_ptr<ConnectionHandler> handler;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock and called after it, so the function may itself use this backend
    // without deadlock.
    connect = connect_;
    handler = handler_;
  }
  // A function that is set decides alone: if it returns null, the handler is not used instead.
  return connect ? connect() : handler;
}

void RecordingBackend::SetProtocolChecksum(Connector& connector, const std::string& checksum) {
  Event event(Op::SetProtocolChecksum);
  event.connector = &connector;
  event.checksum = checksum;
  Record(std::move(event));
}

void RecordingBackend::RegisterServer(Connector& connector, std::string service, bool exclusive,
                                      std::string interfaceName, void* instance,
                                      StubFactory factory, std::vector<std::string> modules) {
  Event event(Op::RegisterServer);
  event.connector = &connector;
  event.service = std::move(service);
  event.exclusive = exclusive;
  event.interfaceName = std::move(interfaceName);
  // Describe prints neither the instance nor the factory; a test that checks them reads the event
  // itself.
  event.instance = instance;
  event.factory = std::move(factory);
  event.modules = std::move(modules);
  Record(std::move(event));
}

void RecordingBackend::UnregisterServer(Connector& connector) {
  Event event(Op::UnregisterServer);
  event.connector = &connector;
  Record(std::move(event));
}

ScopedBackend::ScopedBackend(std::shared_ptr<Backend> backend)
    : previous_(SetBackend(std::move(backend))) {}

ScopedBackend::~ScopedBackend() {
  SetBackend(std::move(previous_));
}

}  // namespace kov::proglibs::vorq::testing
