#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "wire/outcome.hpp"

// What the checks of the runtime's internal parts read of a returned outcome: its status or value,
// with the reason kept in `why` where there is one (a reason-less outcome leaves `why` as it was),
// so that a check and its message read the same whichever part it looks at.
namespace kov::proglibs::vorq::detail {

template <typename Status>
Status StatusOf(Outcome<Status> outcome, std::string& why) {
  if (!outcome.reason.empty()) why = std::move(outcome.reason);
  return outcome.status;
}

template <typename T>
std::optional<T> ValueOf(Result<T> result, std::string& why) {
  if (!result) {
    why = result.Reason();
    return std::nullopt;
  }
  return std::optional<T>(std::move(*result));
}

// A made object, or null with why not.
template <typename T>
std::unique_ptr<T> PointerOf(Result<std::unique_ptr<T>> result, std::string& why) {
  if (!result) {
    why = result.Reason();
    return nullptr;
  }
  return std::move(*result);
}

}  // namespace kov::proglibs::vorq::detail
