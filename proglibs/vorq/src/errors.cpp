#include "vorq/errors.hpp"

namespace kov::proglibs::vorq {

// Out-of-line destructors give each error class one home for its type information, so that an
// exception thrown in the runtime is caught by its type in a module built separately.
Error::Error(const std::string& what) : std::runtime_error(what) {}
Error::~Error() = default;

StreamError::StreamError(const std::string& what) : Error(what) {}
StreamError::~StreamError() = default;

ConnectionError::ConnectionError(const std::string& what) : Error(what) {}
ConnectionError::~ConnectionError() = default;

RemoteError::RemoteError(const std::string& what) : Error(what) {}
RemoteError::~RemoteError() = default;

}  // namespace kov::proglibs::vorq
