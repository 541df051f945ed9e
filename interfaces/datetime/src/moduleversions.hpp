#pragma once

#include <string>

namespace kov::iface::datetime {

// The module version as each side knows it. Both are module-level objects, made at library load
// right after the module connector (see datetimeconnector.cpp, which defines all three).
// What the client expects the server to report at connect.
extern const std::string clientVersionText;
// What the server reports in its reply to the connect request.
extern const std::string serverVersionText;

}  // namespace kov::iface::datetime
