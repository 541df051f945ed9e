/*
 * Works out where a service is reached and keeps the files through which a TCP server announces
 * itself. TcpServiceClaim takes the lock file first, then Publish writes port and secret through
 * WriteTcpPublication and keeps the returned handle, whose lock marks the publication as live.
 * Clients come in through ReadTcpPublication, which parses the file and can probe that same lock.
 * Withdraw and the destructor undo this in reverse, removing the file only while it still carries
 * the claim's own secret.
 */
#include "socket/runtimedir.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "os/crypto.hpp"
#include "os/platform.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// Two lowercase digits per byte, high half first: 0xA7 becomes "a7".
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

// TryLockFile, with the file named when the system cannot lock it.
bool TryLock(const FileHandle& file, bool exclusive, const std::string& path) {
  try {
    return TryLockFile(file, exclusive);
  } catch (const Error& e) {
    throw Error(path + ": " + e.what());
  }
}

// Malformed content gives an empty result, not an exception. The two values may be split by any
// whitespace, and whatever follows the secret is ignored.
std::optional<TcpPublication> ParsePublication(const std::string& content) {
  std::istringstream lines(content);
  std::string portText;
  TcpPublication publication;
  if (!(lines >> portText >> publication.secret)) return std::nullopt;
  // Checked before std::stoul, which would throw on text without digits or on overflow and would
  // accept a sign. "-1" and "123456" stop here; "70000" passes and is caught by the range check
  // below.
  if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(portText);
  if (port == 0 || port > 65535) return std::nullopt;
  publication.port = static_cast<std::uint16_t>(port);
  return publication;
}

}  // namespace

std::string BeyondLoopbackWarning(const Endpoint& bound, const std::string& service) {
  if (bound.kind != Endpoint::Kind::Tcp || IsLoopbackHost(bound.host)) return {};
  return "service " + service + " listens at " + bound.Text() +
         ", which other machines can reach: the link checks who connects but does not encrypt "
         "the calls (VORQ_SERVE_BEYOND_LOOPBACK=1 says this is meant)";
}

bool IsValidServiceName(const std::string& service) {
  // The empty test comes first because front() on an empty string is undefined.
  if (service.empty() || service.size() > 64 || service.front() == '.') return false;
  for (char c : service) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string RuntimeDirectory(const Settings& settings, bool create) {
  std::string dir = settings.runtimeDir.empty() ? DefaultRuntimeDirectory() : settings.runtimeDir;
  PrepareRuntimeDirectory(dir, create);
  return dir;
}

Endpoint DefaultEndpoint(const Settings& settings, const std::string& service, bool create) {
  // Checked before the name becomes part of a path, so a name with a separator such as "a/b" never
  // reaches JoinPath.
  if (!IsValidServiceName(service)) throw Error("invalid service name \"" + service + "\"");
  Endpoint ep;
  if (HaveUnixSockets()) {
    ep.kind = Endpoint::Kind::Unix;
    ep.path = JoinPath(RuntimeDirectory(settings, create), service + ".sock");
  } else {
    ep.kind = Endpoint::Kind::Tcp;
    ep.host = "127.0.0.1";
    ep.port = 0;
  }
  return ep;
}

std::string TcpPublicationPath(const Settings& settings, const std::string& service, bool create) {
  if (!IsValidServiceName(service)) throw Error("invalid service name \"" + service + "\"");
  return JoinPath(RuntimeDirectory(settings, create), service + ".tcp");
}

FileHandle WriteTcpPublication(const std::string& path, const TcpPublication& publication) {
  const std::string content = std::to_string(publication.port) + "\n" + publication.secret + "\n";
  // Beside the final file, so the rename stays within one directory.
  const std::string temp = path + ".new";
  FileHandle file = WriteNewPrivateFile(temp, content);
  try {
    // Locked before it has its name, so that no client finds it unlocked while we serve.
    if (!TryLock(file, true, temp))
      throw Error("cannot publish " + path + ": " + temp + " is locked");
    RenameOver(temp, path);
  } catch (const Error&) {
    // Closed before the removal, since Windows can refuse to delete a file that is still open.
    file.Close();
    std::remove(temp.c_str());
    throw;
  }
  return file;
}

std::optional<TcpPublication> ReadTcpPublication(const std::string& path) {
  const FileHandle file = OpenPrivateFile(path);
  if (!file) return std::nullopt;
  const std::optional<std::string> content = ReadStart(file);
  if (!content) return std::nullopt;
  return ParsePublication(*content);
}

std::optional<TcpPublication> ReadTcpPublication(const std::string& path, bool& running) {
  const FileHandle file = OpenPrivateFile(path);
  if (!file) return std::nullopt;
  const std::optional<std::string> content = ReadStart(file);
  if (!content) return std::nullopt;
  std::optional<TcpPublication> publication = ParsePublication(*content);
  // A shared lock that we get means that nobody holds the file; closing it lets go at once.
  if (publication) running = !TryLock(file, false, path);
  return publication;
}

void RemoveTcpPublication(const std::string& path, const std::string& secret) {
  const auto current = ReadTcpPublication(path);
  if (current && SecretsEqual(current->secret, secret)) std::remove(path.c_str());
}

// path_ is declared before lock_ and so is initialized first, which the lock file's name relies
// on.
TcpServiceClaim::TcpServiceClaim(const Settings& settings, const std::string& service,
                                 const Endpoint& endpoint)
    : path_(TcpPublicationPath(settings, service, true)), lock_(OpenLockFile(path_ + ".lock")) {
  if (TryLock(lock_, true, path_ + ".lock")) return;
  // A publication left by a server that died stays until this one publishes over it: clients
  // that find it meanwhile see that nobody holds it.
  if (const auto published = ReadTcpPublication(path_)) {
    // Only the port is taken from the publication: an endpoint asked for with port 0 is reported
    // with the port the other server really got.
    Endpoint served = endpoint;
    served.port = published->port;
    throw Error("service " + service + " is already served at " + served.Text());
  }
  throw Error("service " + service + " is already served by a server that has not published " +
              path_ + " yet");
}

// Members are destroyed after this body, so lock_ is still held while the publication is removed,
// and a successor cannot claim the service in between.
TcpServiceClaim::~TcpServiceClaim() {
  Withdraw();
}

// If writing throws, published_ and secret_ keep their earlier values, so a failed republish
// leaves Withdraw able to recognise the older file.
void TcpServiceClaim::Publish(const TcpPublication& publication) {
  published_ = WriteTcpPublication(path_, publication);
  secret_ = publication.secret;
}

void TcpServiceClaim::Withdraw() {
  // Makes a second call harmless, such as the destructor's after an explicit Withdraw, and covers
  // a claim that never published.
  if (!published_) return;
  RemoveTcpPublication(path_, secret_);
  published_.Close();
  secret_.clear();
}

std::string MakeSecret() {
  // A key, so the strong generator's bytes: std::random_device promises nothing (MinGW's says
  // it has no entropy at all).
  std::uint8_t bytes[32];
  RandomKeyBytes(bytes, sizeof bytes);
  return ToHex(bytes, sizeof bytes);
}

bool SecretsEqual(const std::string& a, const std::string& b) {
  // The length of a secret is no secret (always 64 digits); its content is.
  if (a.size() != b.size()) return false;
  // Differences are gathered with OR and the loop has no early exit: 'a' against 'c' sets bit 1
  // (0x61 ^ 0x63 = 0x02), and later equal characters cannot clear it.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace kov::proglibs::vorq::detail

namespace kov::proglibs::vorq {

// Parses only to validate: the endpoint is dropped, and whatever ParseEndpoint throws reaches the
// caller.
void CheckEndpoint(const std::string& text) {
  (void)detail::ParseEndpoint(text);
}

}  // namespace kov::proglibs::vorq
