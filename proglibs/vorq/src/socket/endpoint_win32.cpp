#include "socket/platform.hpp"

#include <direct.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "socket/endpoint.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {

bool HaveUnixSockets() {
  return false;
}

char PathSeparator() {
  return '\\';
}

std::string DefaultRuntimeDirectory() {
  const char* base = std::getenv("LOCALAPPDATA");
  if (base == nullptr || *base == '\0') throw Error("LOCALAPPDATA is not set");
  return JoinPath(base, "vorq");
}

void PrepareRuntimeDirectory(const std::string& dir, bool create) {
  // The per-user application data folder is closed to other users by its ACL already.
  if (create) {
    if (::_mkdir(dir.c_str()) != 0 && errno != EEXIST) {
      throw Error("cannot create runtime directory " + dir + ": " + ErrnoText(errno));
    }
  }
}

void WriteReplacement(const std::string& temp, const std::string& path,
                      const std::string& content) {
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw Error("cannot write " + temp);
  }
  // A rename here does not replace a file that is in the way.
  std::remove(path.c_str());
}

std::optional<std::string> ReadPrivateFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  char buf[256];
  in.read(buf, sizeof buf);
  return std::string(buf, static_cast<std::size_t>(in.gcount()));
}

}  // namespace kov::proglibs::vorq::detail
