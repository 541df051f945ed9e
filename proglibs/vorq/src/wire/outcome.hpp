#pragma once

#include <optional>
#include <string>
#include <utility>

// How failures travel inside the runtime: one rule, for every folder. What decides the channel is
// what the caller does with a failure, not what failed; the kinds named below are the usual ones.
//
// 1. A failure the caller acts on is returned, never thrown: the peer went away, the peer sent
//    bytes that break the protocol (hostile or broken), a wait ran out of time or of room, a
//    system or a peer lacks what a feature needs and the caller falls back to something else.
//    - Where the caller branches between several ways it went, the function returns an enum
//      status; where some of those ways need their reason told, an `Outcome<Status>`, whose
//      `reason` says why for them and is empty otherwise.
//    - Where the caller either gets a value or goes on without it, a `Result<T>`: the value, or
//      the reason there is none (`Result<>` when success carries no value).
// 2. A failure the caller only passes on is thrown: a system call that fails for a reason that
//    no caller mends (no descriptors, no memory, a socket's error), a broken invariant, a misuse of
//    the API. It throws vorq::Error, or ConnectionError where it ends a connection; the text is
//    what the user reads.
// 3. Never both for one kind of failure, and no out-parameters for error texts. Where a returned
//    failure ends what the user asked for (a call, a connect), the code that gave up turns it
//    into the exception of rule 2, with the returned reason in its text.
//
// Neither type allocates on success: an empty reason costs no memory, so both can be returned on
// a call's path.
namespace kov::proglibs::vorq::detail {

// Which way an operation went, and why where it failed in a way the caller reports.
template <typename Status>
struct Outcome {
  Status status;
  std::string reason;
};

// Why an operation gave no value; what Result<T> is made from on failure.
struct Failure {
  std::string reason;
};

// The value, or the reason there is none.
template <typename T = void>
class [[nodiscard]] Result {
 public:
  // Implicit, so that a function returns its value, or `Failure{why}`, as it is.
  Result(T value) : value_(std::move(value)) {}
  Result(Failure failure) : reason_(std::move(failure.reason)) {}

  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // Why there is no value; empty when there is one.
  const std::string& Reason() const { return reason_; }

 private:
  std::optional<T> value_;
  std::string reason_;
};

// Success, or the reason for failure.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failed_(true), reason_(std::move(failure.reason)) {}

  explicit operator bool() const { return !failed_; }
  const std::string& Reason() const { return reason_; }

 private:
  bool failed_ = false;
  std::string reason_;
};

}  // namespace kov::proglibs::vorq::detail
