#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it builds on.
#include <aclapi.h>

#include <random>
#include <vector>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "socket/runtimedir.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

TEST(EndpointTest, ParsesUnixAndTcpForms) {
  // Laid out in the order a case reads, not packed: a handful of them live for one test.
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding)
    const char* text;
    Endpoint::Kind kind;
    const char* pathOrHost;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"unix:/run/x.sock", Endpoint::Kind::Unix, "/run/x.sock", 0},
      {"unix:relative/x.sock", Endpoint::Kind::Unix, "relative/x.sock", 0},
      {"tcp:127.0.0.1:5000", Endpoint::Kind::Tcp, "127.0.0.1", 5000},
      {"tcp:localhost:0", Endpoint::Kind::Tcp, "localhost", 0},
      {"tcp:[::1]:65535", Endpoint::Kind::Tcp, "::1", 65535},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    if (c.kind == Endpoint::Kind::Unix) {
      EXPECT_THROW(ParseEndpoint(c.text), Error) << c.text << ": no Unix sockets on Windows";
      continue;
    }
#endif
    const Endpoint e = ParseEndpoint(c.text);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(c.kind == Endpoint::Kind::Unix ? e.path : e.host, c.pathOrHost) << c.text;
    EXPECT_EQ(e.port, c.port) << c.text;
    EXPECT_EQ(e.Text(), c.text) << "the text form reads back the same";
  }
}

TEST(EndpointTest, RejectsBrokenEndpoints) {
  for (const char* text :
       {"", "unix:", "udp:1.2.3.4:5", "tcp:", "tcp:host", "tcp::80", "tcp:host:65536",
        "tcp:host:-1", "tcp:host:12a", "tcp:::1:80", "tcp:[::1:80", "tcp:host:123456"}) {
    EXPECT_THROW(ParseEndpoint(text), Error) << text;
  }
}

// The calls are not encrypted: a server that other machines can reach says so.
TEST(EndpointTest, OnlyAServerOthersCanReachIsWarned) {
  for (const char* quiet :
       {"tcp:127.0.0.1:5000", "tcp:127.9.8.7:1", "tcp:[::1]:5000", "tcp:localhost:5000"}) {
    EXPECT_EQ(BeyondLoopbackWarning(ParseEndpoint(quiet), "DATETIME"), "") << quiet;
  }
  Endpoint local;  // a Unix socket, which Windows cannot parse
  local.path = "/run/x.sock";
  EXPECT_EQ(BeyondLoopbackWarning(local, "DATETIME"), "");
  for (const char* reachable : {"tcp:0.0.0.0:5000", "tcp:[::]:5000", "tcp:192.0.2.7:5000",
                                "tcp:server.example:5000", "tcp:128.0.0.1:5000"}) {
    const std::string warning = BeyondLoopbackWarning(ParseEndpoint(reachable), "DATETIME");
    EXPECT_NE(warning.find("service DATETIME listens at " + ParseEndpoint(reachable).Text()),
              std::string::npos)
        << warning;
    EXPECT_NE(warning.find("does not encrypt"), std::string::npos) << warning;
    EXPECT_NE(warning.find("VORQ_SERVE_BEYOND_LOOPBACK=1"), std::string::npos) << warning;
  }
}

TEST(EndpointTest, ServiceNamesCannotLeaveTheRuntimeDirectory) {
  for (const char* good : {"DATETIME", "a", "x-y_z.1"})
    EXPECT_TRUE(IsValidServiceName(good)) << good;
  for (const char* bad : {"", ".hidden", "..", "a/b", "../x", "a\\b", "sp ace", "nul\x01"}) {
    EXPECT_FALSE(IsValidServiceName(bad)) << bad;
  }
  EXPECT_FALSE(IsValidServiceName(std::string(65, 'a')));
}

class RuntimeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    std::random_device random;
    do {
      base_ = (std::filesystem::temp_directory_path() / ("vorq-rt-" + std::to_string(random())))
                  .string();
    } while (!std::filesystem::create_directory(base_));
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "vorq-rt-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
#endif
    settings_.runtimeDir = base_ + "/run";
  }
  void TearDown() override {
    std::filesystem::remove_all(base_);
  }
  std::string base_;
  Settings settings_;
};

// File modes, owners and symbolic links as the runtime checks them on Unix. On Windows the runtime
// directory is private by living in the user's own profile (LOCALAPPDATA), which no mode bit
// expresses; only what the publication holds is checked there.
#ifndef _WIN32
TEST_F(RuntimeDirTest, IsMadePrivateAndReused) {
  EXPECT_EQ(RuntimeDirectory(settings_, false), settings_.runtimeDir) << "not made without create";
  EXPECT_FALSE(std::filesystem::exists(settings_.runtimeDir));
  RuntimeDirectory(settings_, true);
  struct stat st {};
  ASSERT_EQ(::stat(settings_.runtimeDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NO_THROW(RuntimeDirectory(settings_, true));
  EXPECT_EQ(DefaultEndpoint(settings_, "DATETIME", false).Text(),
            "unix:" + settings_.runtimeDir + "/DATETIME.sock");
}

TEST_F(RuntimeDirTest, RefusesADirectoryOthersCanEnterOrThatIsNotOne) {
  ::mkdir(settings_.runtimeDir.c_str(), 0755);
  ::chmod(settings_.runtimeDir.c_str(), 0755);
  EXPECT_THROW(RuntimeDirectory(settings_, true), Error) << "group and others can enter";

  Settings link = settings_;
  link.runtimeDir = base_ + "/link";
  ::chmod(settings_.runtimeDir.c_str(), 0700);
  ASSERT_EQ(::symlink(settings_.runtimeDir.c_str(), link.runtimeDir.c_str()), 0);
  EXPECT_THROW(RuntimeDirectory(link, true), Error) << "a symbolic link may point anywhere";

  Settings file = settings_;
  file.runtimeDir = base_ + "/file";
  std::ofstream(file.runtimeDir) << "x";
  EXPECT_THROW(RuntimeDirectory(file, true), Error);
}
#endif

TEST_F(RuntimeDirTest, PublicationIsPrivateAndOnlyTrustedWhenPrivate) {
  RuntimeDirectory(settings_, true);
  const std::string path = TcpPublicationPath(settings_, "DATETIME", false);
  const std::string secret = MakeSecret();
  FileHandle held = WriteTcpPublication(path, TcpPublication{4567, secret});
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  const auto read = ReadTcpPublication(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->port, 4567);
  EXPECT_EQ(read->secret, secret);

  RemoveTcpPublication(path, MakeSecret());
  EXPECT_TRUE(std::filesystem::exists(path)) << "another server's file stays";
#ifndef _WIN32
  ::chmod(path.c_str(), 0644);
  EXPECT_FALSE(ReadTcpPublication(path)) << "a file others could have written is not believed";
  ::chmod(path.c_str(), 0600);
#endif
  // Windows keeps the name of a removed file until the last handle of it is closed.
  held.Close();
  RemoveTcpPublication(path, secret);
  EXPECT_FALSE(std::filesystem::exists(path));

  for (const char* content : {"", "0 abc\n", "70000 abc\n", "port abc\n", "123\n"}) {
    std::filesystem::remove(path);
    { std::ofstream(path) << content; }
#ifndef _WIN32
    ::chmod(path.c_str(), 0600);
#endif
    EXPECT_FALSE(ReadTcpPublication(path)) << content;
  }
}

TEST_F(RuntimeDirTest, PublicationIsLiveWhileItsWriterHoldsIt) {
  RuntimeDirectory(settings_, true);
  const std::string path = TcpPublicationPath(settings_, "DATETIME", false);
  FileHandle held = WriteTcpPublication(path, TcpPublication{4567, MakeSecret()});
  bool running = false;
  ASSERT_TRUE(ReadTcpPublication(path, running));
  EXPECT_TRUE(running);
  // Clients look at once: neither takes the other for the server.
  FileHandle client = OpenPrivateFile(path);
  ASSERT_TRUE(client);
  held.Close();
  ASSERT_TRUE(TryLockFile(client, false));
  running = true;
  const auto stale = ReadTcpPublication(path, running);
  ASSERT_TRUE(stale) << "a stale file still reads";
  EXPECT_EQ(stale->port, 4567);
  EXPECT_FALSE(running) << "nobody holds the file";
  client.Close();

  // A server that publishes over the stale file holds its own.
  const FileHandle replacement = WriteTcpPublication(path, TcpPublication{4568, MakeSecret()});
  running = false;
  const auto fresh = ReadTcpPublication(path, running);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->port, 4568);
  EXPECT_TRUE(running);
}

TEST_F(RuntimeDirTest, LockFileLocksExcludeEachOtherUntilReleased) {
  RuntimeDirectory(settings_, true);
  const std::string path = JoinPath(settings_.runtimeDir, "x.lock");
  FileHandle first = OpenLockFile(path);
  FileHandle second = OpenLockFile(path);
  ASSERT_TRUE(TryLockFile(first, true));
  EXPECT_FALSE(TryLockFile(second, true)) << "a second exclusive holder";
  EXPECT_FALSE(TryLockFile(second, false)) << "a shared holder beside an exclusive one";
  first.Close();
  EXPECT_TRUE(TryLockFile(second, true)) << "a lock goes with its file";
  second.Close();

  FileHandle a = OpenLockFile(path);
  FileHandle b = OpenLockFile(path);
  FileHandle c = OpenLockFile(path);
  EXPECT_TRUE(TryLockFile(a, false));
  EXPECT_TRUE(TryLockFile(b, false)) << "shared holders share";
  EXPECT_FALSE(TryLockFile(c, true)) << "and keep an exclusive one out";
}

TEST_F(RuntimeDirTest, OneClaimOfAServiceAtATime) {
  const Endpoint endpoint = ParseEndpoint("tcp:127.0.0.1:0");
  const auto refusal = [&]() -> std::string {
    try {
      TcpServiceClaim second(settings_, "DATETIME", endpoint);
    } catch (const Error& e) {
      return e.what();
    }
    return "not refused";
  };
  auto first = std::make_unique<TcpServiceClaim>(settings_, "DATETIME", endpoint);
  EXPECT_EQ(refusal().rfind("service DATETIME is already served by a server that has not", 0), 0u)
      << refusal();
  const std::string secret = MakeSecret();
  first->Publish(TcpPublication{4567, secret});
  EXPECT_EQ(refusal(), "service DATETIME is already served at tcp:127.0.0.1:4567");
  const std::string path = first->PublicationPath();
  bool running = false;
  const auto published = ReadTcpPublication(path, running);
  ASSERT_TRUE(published);
  EXPECT_EQ(published->secret, secret);
  EXPECT_TRUE(running);

  first->Withdraw();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_NE(refusal(), "not refused") << "claimed until the claim goes";
  first.reset();
  EXPECT_EQ(refusal(), "not refused") << "free once it went";
}

// Unix keeps the TCP files private by their modes, whatever the umask, and by not following a
// link planted where a lock file belongs.
TEST_F(RuntimeDirTest, TcpFilesAreOwnerOnlyOnUnix) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes and symbolic links as Unix has them; Windows has a test of its own";
#else
  struct Umask {
    const mode_t saved = ::umask(0);
    ~Umask() { ::umask(saved); }
  };
  std::string publication;
  {
    const Umask loose;
    TcpServiceClaim claim(settings_, "DATETIME", ParseEndpoint("tcp:127.0.0.1:0"));
    claim.Publish(TcpPublication{4567, MakeSecret()});
    publication = claim.PublicationPath();
    for (const std::string& path : {settings_.runtimeDir, publication, publication + ".lock"}) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << path;
    }
  }
  const std::string elsewhere = base_ + "/elsewhere";
  std::ofstream(elsewhere) << "";
  const std::string planted = JoinPath(settings_.runtimeDir, "OTHER.tcp.lock");
  ASSERT_EQ(::symlink(elsewhere.c_str(), planted.c_str()), 0);
  EXPECT_THROW(TcpServiceClaim(settings_, "OTHER", ParseEndpoint("tcp:127.0.0.1:0")), Error);
#endif
}

#ifdef _WIN32
// The current user's SID, in the buffer that holds it.
std::vector<DWORD> CurrentUser() {
  HANDLE token = nullptr;
  std::vector<DWORD> user;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return user;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user.resize(size / sizeof(DWORD) + 1);
  if (!::GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  ::CloseHandle(token);
  return user;
}

// Wine keeps no access lists of files: it turns the list a file is made with into a Unix mode,
// and describes a file by its mode, naming SYSTEM on every file and Everyone for the bits of
// others. Under wine the check is therefore that nobody but the user (and that SYSTEM) is let in.
bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A protected access list, so that nothing comes from the folder above, with one entry: the
// current user's.
void ExpectOwnerOnly(const std::string& path) {
  SCOPED_TRACE(path);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  const std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
  ASSERT_NE(dacl, nullptr) << "no list at all lets everybody in";
  std::vector<DWORD> user = CurrentUser();
  ASSERT_FALSE(user.empty());
  const PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  DWORD systemSid[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
  DWORD systemSize = sizeof systemSid;
  ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize));
  const bool wine = UnderWine();
  if (!wine) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the list takes entries from the folder";
    EXPECT_EQ(dacl->AceCount, 1);
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    auto* const allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << "entry " << i;
    EXPECT_TRUE(::EqualSid(&allowed->SidStart, self) ||
                (wine && ::EqualSid(&allowed->SidStart, systemSid)))
        << "entry " << i << " lets somebody else in";
  }
}
#endif

// Windows keeps the TCP files private by access lists of their own, whatever the folder they are
// in passes on.
TEST_F(RuntimeDirTest, TcpFilesHaveAccessListsOfTheirOwnOnWindows) {
#ifndef _WIN32
  GTEST_SKIP() << "Windows access lists; Unix has a test of its own for its modes";
#else
  RuntimeDirectory(settings_, true);
  ExpectOwnerOnly(settings_.runtimeDir);
  // A lock file that was there already, with what the folder passed on, gets a list of its own.
  std::ofstream(JoinPath(settings_.runtimeDir, "DATETIME.tcp.lock")) << "";
  TcpServiceClaim claim(settings_, "DATETIME", ParseEndpoint("tcp:127.0.0.1:0"));
  claim.Publish(TcpPublication{4567, MakeSecret()});
  ExpectOwnerOnly(claim.PublicationPath());
  ExpectOwnerOnly(claim.PublicationPath() + ".lock");
#endif
}

TEST(SecretTest, IsLongRandomHexAndComparedExactly) {
  const std::string a = MakeSecret();
  const std::string b = MakeSecret();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(SecretsEqual(a, a));
  EXPECT_FALSE(SecretsEqual(a, b));
  EXPECT_FALSE(SecretsEqual(a, a.substr(0, 63)));
  EXPECT_FALSE(SecretsEqual(a, ""));
  std::string last = a;
  last.back() = last.back() == '0' ? '1' : '0';
  EXPECT_FALSE(SecretsEqual(a, last));
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
