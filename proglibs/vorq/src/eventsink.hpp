#pragma once

#include "vorq/events.hpp"

namespace kov::proglibs::vorq::detail {

// Hands `event` to the installed sink, if any. Never throws.
void EmitEvent(const ConnectionEvent& event) noexcept;

}  // namespace kov::proglibs::vorq::detail
