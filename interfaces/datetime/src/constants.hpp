#pragma once

// The module's fixed names and numbers, defined once for the whole library.

namespace kov::iface::datetime::constants {

// The one entry of the module-name list given at connect and registration.
inline constexpr const char kModuleName[] = "datetime";
// The service clients connect to, and the module tag of every trace and diagnostic.
inline constexpr const char kServiceName[] = "DATETIME";
inline constexpr const char kTraceTag[] = "DATETIME";
inline constexpr const char kInterfaceName[] = "Dummy";
// The module's wire version: what a client and a server compare at connect. It changes with the
// protocol only, not with the version of a build (the CMake project version).
inline constexpr const char kModuleVersion[] = "1.0.0";
// The code of every fatal diagnostic the module reports.
inline constexpr int kDiagnosticCode = 11504;
// The trace level of the entry-point traces.
inline constexpr int kTraceLevel = 2;

}  // namespace kov::iface::datetime::constants
