/*
 * Converts endpoints to and from text, and manages the per-user directory that holds a service's
 * socket or TCP publication file. DefaultEndpoint and TcpPublicationPath both check the service
 * name before RuntimeDirectory is asked for the directory, since the name becomes part of a file
 * name there. A publication is written to a side file and renamed into place. ReadTcpPublication
 * parses the same two fields and returns nothing for content it does not accept, and
 * RemoveTcpPublication relies on that reader to decide whether the file is still the caller's.
 */
#include "socket/endpoint.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "vorq/errors.hpp"

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace kov::proglibs::vorq::detail {
namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

std::string ErrnoText(int error) {
  return std::strerror(error);
}

#ifndef _WIN32
// The directory must be ours and closed to everybody else, or anyone could plant a socket or a
// publication file in it.
void CheckPrivateDirectory(const std::string& dir) {
  struct stat st {};
  // lstat looks at a symbolic link itself, so a link fails the directory test below instead of
  // being followed to its target.
  if (::lstat(dir.c_str(), &st) != 0) {
    throw Error("cannot inspect runtime directory " + dir + ": " + ErrnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) throw Error("runtime directory " + dir + " is not a directory");
  if (st.st_uid != ::geteuid()) {
    throw Error("runtime directory " + dir + " belongs to another user; refusing to use it");
  }
  // The mask keeps the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is
  // refused.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    throw Error("runtime directory " + dir + " is open to other users (mode " + mode +
                "); refusing to use it");
  }
}

// Accepts only an absolute path; null and empty values fall out before stat is reached. It follows
// links and ignores the mode bits, because only the vorq directory below it goes through
// CheckPrivateDirectory.
bool OwnedDirectory(const char* dir) {
  struct stat st {};
  return dir != nullptr && *dir == '/' && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid();
}
#endif

std::string DefaultRuntimeDirectory() {
#ifdef _WIN32
  const char* base = std::getenv("LOCALAPPDATA");
  if (base == nullptr || *base == '\0') throw Error("LOCALAPPDATA is not set");
  return JoinPath(base, "vorq");
#else
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (OwnedDirectory(xdg)) return JoinPath(xdg, "vorq");
  // /tmp is shared, so the user id in the name keeps users apart, and the ownership check in
  // RuntimeDirectory covers a name that somebody else took first.
  return "/tmp/vorq-" + std::to_string(::geteuid());
#endif
}

// The high half of each byte comes first, so 0xa7 becomes "a7".
std::string ToHex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

}  // namespace

std::string Endpoint::Text() const {
  if (kind == Kind::Unix) return "unix:" + path;
  // A colon in the host marks an IPv6 address. The brackets keep its colons apart from the one
  // before the port: host "::1" with port 80 gives "tcp:[::1]:80".
  const bool v6 = host.find(':') != std::string::npos;
  return "tcp:" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Endpoint ParseEndpoint(const std::string& text) {
  Endpoint ep;
  // Builds the error but leaves the throw to the caller, so every refusal ends visibly at its own
  // line.
  const auto bad = [&](const std::string& why) {
    return Error("bad endpoint \"" + text + "\": " + why +
                 " (expected unix:PATH or tcp:HOST:PORT)");
  };
  if (text.rfind("unix:", 0) == 0) {
#ifdef _WIN32
    throw bad("Unix sockets are not available on this system");
#else
    ep.kind = Endpoint::Kind::Unix;
    ep.path = text.substr(5);
    if (ep.path.empty()) throw bad("empty path");
    // An embedded NUL would cut the path short wherever it is handed on as a C string.
    if (ep.path.find('\0') != std::string::npos) throw bad("NUL in path");
    return ep;
#endif
  }
  if (text.rfind("tcp:", 0) != 0) throw bad("unknown scheme");
  ep.kind = Endpoint::Kind::Tcp;
  std::string rest = text.substr(4);
  std::string portText;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    // The size test must come before rest[close + 1] is read. For "[::1]:80" the bracket closes at
    // 4, the host is the 3 characters from 1, and the port text starts at 6.
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      throw bad("unterminated IPv6 address");
    }
    ep.host = rest.substr(1, close - 1);
    portText = rest.substr(close + 2);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) throw bad("missing port");
    ep.host = rest.substr(0, colon);
    portText = rest.substr(colon + 1);
    // Splitting at the last colon turns "::1:80" into host "::1" and port "80"; the colon left in
    // the host shows that the text was ambiguous.
    if (ep.host.find(':') != std::string::npos) throw bad("IPv6 addresses go in brackets");
  }
  if (ep.host.empty()) throw bad("empty host");
  // The order matters: with at most five digits and nothing else, std::stoul sees no more than
  // 99999 and cannot throw. Port 0 is accepted here, unlike in a publication.
  if (portText.empty() || portText.size() > 5 ||
      portText.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(portText) > 65535) {
    throw bad("port is not a number from 0 to 65535");
  }
  ep.port = static_cast<std::uint16_t>(std::stoul(portText));
  return ep;
}

bool IsValidServiceName(const std::string& service) {
  // Refusing a leading dot rules out "." and "..", and the character set below leaves out both
  // path separators.
  if (service.empty() || service.size() > 64 || service.front() == '.') return false;
  for (char c : service) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // On Windows either slash counts as a trailing separator. The empty test has to precede back().
  if (!dir.empty() && (dir.back() == '/' || dir.back() == kSeparator)) return dir + name;
  return dir + kSeparator + name;
}

std::string RuntimeDirectory(const Settings& settings, bool create) {
  const std::string dir =
      settings.runtimeDir.empty() ? DefaultRuntimeDirectory() : settings.runtimeDir;
#ifdef _WIN32
  // The per-user application data folder is closed to other users by its ACL already.
  if (create) {
    if (::_mkdir(dir.c_str()) != 0 && errno != EEXIST) {
      throw Error("cannot create runtime directory " + dir + ": " + ErrnoText(errno));
    }
  }
  return dir;
#else
  // EEXIST is no failure, since the directory usually remains from an earlier run; what was found
  // is then checked like a new one.
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error("cannot create runtime directory " + dir + ": " + ErrnoText(errno));
  }
  struct stat st {};
  // Only a missing directory is passed back unchecked. Other lstat errors fall through to
  // CheckPrivateDirectory, which reports them.
  if (!create && ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return dir;
  CheckPrivateDirectory(dir);
  return dir;
#endif
}

Endpoint DefaultEndpoint(const Settings& settings, const std::string& service, bool create) {
  if (!IsValidServiceName(service)) throw Error("invalid service name \"" + service + "\"");
  Endpoint ep;
#ifdef _WIN32
  (void)settings;
  (void)create;
  ep.kind = Endpoint::Kind::Tcp;
  ep.host = "127.0.0.1";
  ep.port = 0;
#else
  ep.kind = Endpoint::Kind::Unix;
  ep.path = JoinPath(RuntimeDirectory(settings, create), service + ".sock");
#endif
  return ep;
}

std::string TcpPublicationPath(const Settings& settings, const std::string& service, bool create) {
  if (!IsValidServiceName(service)) throw Error("invalid service name \"" + service + "\"");
  return JoinPath(RuntimeDirectory(settings, create), service + ".tcp");
}

void WriteTcpPublication(const std::string& path, const TcpPublication& publication) {
  const std::string content = std::to_string(publication.port) + "\n" + publication.secret + "\n";
  // The side file is in the same directory, so the rename stays within one file system.
  const std::string temp = path + ".new";
#ifdef _WIN32
  {
    // The inner scope closes the stream before the rename, which Windows would refuse for a file
    // still open this way.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw Error("cannot write " + temp);
  }
  // The Windows rename fails when the target exists, so the old file has to go first.
  std::remove(path.c_str());
#else
  ::unlink(temp.c_str());
  // With a leftover unlinked above, O_EXCL insists on a new file, and mode 0600 applies from its
  // creation, before the secret is written.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("cannot create " + temp + ": " + ErrnoText(errno));
  const ssize_t written = ::write(fd, content.data(), content.size());
  // Saved at once, because close and unlink may overwrite errno.
  const int writeError = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(content.size())) {
    ::unlink(temp.c_str());
    throw Error("cannot write " + temp + ": " + ErrnoText(writeError));
  }
#endif
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    std::remove(temp.c_str());
    throw Error("cannot publish " + path + ": " + ErrnoText(error));
  }
}

std::optional<TcpPublication> ReadTcpPublication(const std::string& path) {
  std::string content;
#ifdef _WIN32
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  char buf[256];
  in.read(buf, sizeof buf);
  content.assign(buf, static_cast<std::size_t>(in.gcount()));
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The checks use the open descriptor, so they describe the very file that is read, even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Enough for a publication with a secret from MakeSecret: 5 port digits, 64 secret digits and
  // two newlines make 71 bytes.
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  content.assign(buf, static_cast<std::size_t>(n));
#endif
  std::istringstream lines(content);
  std::string portText;
  TcpPublication publication;
  // Extraction skips white space and fails unless both fields have at least one character, so
  // portText is not empty below.
  if (!(lines >> portText >> publication.secret)) return std::nullopt;
  if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(portText);
  if (port == 0 || port > 65535) return std::nullopt;
  publication.port = static_cast<std::uint16_t>(port);
  return publication;
}

void RemoveTcpPublication(const std::string& path, const std::string& secret) {
  const auto current = ReadTcpPublication(path);
  // A file that is missing or that the reader rejects yields no value and is left in place.
  if (current && SecretsEqual(current->secret, secret)) std::remove(path.c_str());
}

std::string MakeSecret() {
  std::random_device device;
  unsigned char bytes[32];
  for (std::size_t i = 0; i < sizeof bytes; i += 4) {
    const unsigned int word = device();
    // Takes each word lowest byte first: 0x11223344 is stored as 44 33 22 11. Eight words fill the
    // 32 bytes.
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
  }
  return ToHex(bytes, sizeof bytes);
}

bool SecretsEqual(const std::string& a, const std::string& b) {
  // The length of a secret is no secret (always 64 digits); its content is.
  if (a.size() != b.size()) return false;
  // Collects the differing bits of all positions without leaving the loop early; once a bit is
  // set, later equal bytes cannot clear it.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace kov::proglibs::vorq::detail
