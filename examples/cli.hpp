#pragma once

// What the example programs' command lines share beyond common/cli.hpp.

#include <string>

#include "common/cli.hpp"
#include "vorq/errors.hpp"
#include "vorq/socketbackend.hpp"

namespace examples {

// The endpoints this platform's link takes, for the usage texts: Windows has no Unix sockets.
#ifdef _WIN32
inline constexpr const char* kEndpointForms = "tcp:HOST:PORT";
#else
inline constexpr const char* kEndpointForms = "unix:PATH|tcp:HOST:PORT";
#endif

// --endpoint E, checked as it is read: a malformed endpoint is bad usage, not a failure later.
inline void AddEndpointOption(cli::Parser& parser, const std::string& help, std::string& target) {
  parser.Value("endpoint", "E", help, [&target](const std::string& value) {
    try {
      kov::proglibs::vorq::CheckEndpoint(value);
    } catch (const kov::proglibs::vorq::Error& e) {
      return std::string(e.what());
    }
    target = value;
    return std::string();
  });
}

}  // namespace examples
