#pragma once

#include <stdexcept>
#include <string>

#include "vorq/export.hpp"

namespace kov::proglibs::vorq {

// Every failure the runtime reports is one of these; callers that only want to know "the call
// did not happen" catch Error.
class VORQ_API Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what);
  ~Error() override;
};

// A stream was read past its end or a length field was impossible.
class VORQ_API StreamError : public Error {
 public:
  explicit StreamError(const std::string& what);
  ~StreamError() override;
};

// The peer is gone, unreachable, refused us, or did not answer in time. Distinct from
// RemoteError so that a caller can tell "nothing happened" from "the server said no".
class VORQ_API ConnectionError : public Error {
 public:
  explicit ConnectionError(const std::string& what);
  ~ConnectionError() override;
};

// The server received the request and answered it with an error instead of a reply.
class VORQ_API RemoteError : public Error {
 public:
  explicit RemoteError(const std::string& what);
  ~RemoteError() override;
};

}  // namespace kov::proglibs::vorq
