#pragma once

#include <memory>

#include "vorq/backend.hpp"

namespace kov::proglibs::vorq::detail {

// The backend CurrentBackend() makes when none is installed.
std::shared_ptr<Backend> MakeDefaultBackend();

}  // namespace kov::proglibs::vorq::detail
