#pragma once

#include <memory>

#include "datetime/interfacebrokers.hpp"

namespace kov::iface::datetime {

// The broker of `brokers`, looked up at the moment of the call so that a broker installed later
// is the one used. Throws std::invalid_argument when the record or its broker is empty: a
// factory running on one of the runtime's threads must not dereference a null pointer.
InterfaceBroker& BrokerOf(const std::shared_ptr<InterfaceBrokers>& brokers);

}  // namespace kov::iface::datetime
