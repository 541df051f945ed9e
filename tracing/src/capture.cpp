// Scoped capture of records, for tests.
#include <algorithm>
#include <iterator>
#include <memory>

#include "common/threadsafety.hpp"
#include "tracer.hpp"

namespace vex {

// Keeps the records made during a Capture's life and hands them back by kind. The constructor puts
// the shared state on the tracer's stack, Emit appends to whichever state is last there, and the
// destructor takes it off by address.
struct Capture::State : detail::CaptureState {};

namespace {

// With `all` set, `kind` is ignored. The result is a copy made under the state's mutex, so a
// caller can walk it while other threads add records.
std::vector<Record> Select(const detail::CaptureState& state, bool all, Record::Kind kind) {
  common::MutexLock lock(state.mutex);
  std::vector<Record> selected;
  std::copy_if(state.records.begin(), state.records.end(), std::back_inserter(selected),
               [&](const Record& record) { return all || record.kind == kind; });
  return selected;
}

}  // namespace

Capture::Capture() : state_(std::make_shared<State>()) {
  detail::Tracer::Instance().PushCapture(state_);
}

Capture::~Capture() {
  detail::Tracer::Instance().RemoveCapture(state_.get());
}

std::vector<Record> Capture::Records() const {
  return Select(*state_, true, Record::Kind::Trace);
}

std::vector<Record> Capture::Fatals() const {
  return Select(*state_, false, Record::Kind::Fatal);
}

std::vector<Record> Capture::Warnings() const {
  return Select(*state_, false, Record::Kind::Warning);
}

std::vector<Record> Capture::Infos() const {
  return Select(*state_, false, Record::Kind::Info);
}

std::vector<Record> Capture::Traces() const {
  return Select(*state_, false, Record::Kind::Trace);
}

}  // namespace vex
