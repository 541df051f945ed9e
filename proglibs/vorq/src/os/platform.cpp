// What every system does alike, behind platform.hpp.
#include <cstring>
#include <string>

#include "os/platform.hpp"

namespace kov::proglibs::vorq::detail {

std::string ErrnoText(int error) {
  return std::strerror(error);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  const char separator = PathSeparator();
  // A '/' counts on every system, so "C:/data/" gets no second separator. An empty dir yields the
  // separator followed by the name.
  if (!dir.empty() && (dir.back() == '/' || dir.back() == separator)) return dir + name;
  return dir + separator + name;
}

}  // namespace kov::proglibs::vorq::detail
