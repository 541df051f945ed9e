// The server and client programs as separate processes: many clients at once, clients and servers
// that die, peers that may not connect, and peers that send rubbish. Each test has a temporary
// directory of its own for its endpoint and runtime files, so tests can run in parallel.
//
// On Windows the same cases run over loopback TCP (the runtime has no Unix sockets there); each
// child has a console of its own, Terminate is a Ctrl-C sent to it (the server stops on it as on
// SIGTERM) and Kill is TerminateProcess.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: windows.h would otherwise bring the old winsock.h.
#include <windows.h>

#include <csignal>
#include <random>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "childprocess.hpp"
#include "socket/frame.hpp"
#include "socket/handshake.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace wire = kov::proglibs::vorq::detail;

#ifdef _WIN32
using SocketHandle = SOCKET;
constexpr int kSendFlags = 0;
bool LastErrorWasReset() {
  return ::WSAGetLastError() == WSAECONNRESET;
}
int PollOne(pollfd& pfd, int timeoutMs) {
  return ::WSAPoll(&pfd, 1, timeoutMs);
}
void CloseSocket(SocketHandle fd) {
  ::closesocket(fd);
}

// Winsock is started once for the whole test program.
const bool kWinsockStarted = [] {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
#else
using SocketHandle = int;
constexpr int kSendFlags = MSG_NOSIGNAL;
bool LastErrorWasReset() {
  return errno == ECONNRESET;
}
int PollOne(pollfd& pfd, int timeoutMs) {
  return ::poll(&pfd, 1, timeoutMs);
}
void CloseSocket(SocketHandle fd) {
  ::close(fd);
}
#endif

std::string RegexEscape(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// A program under test, its stdout and stderr read through one pipe.
class Child : public examples::ChildProcess {
 public:
  Child(std::vector<std::string> args, const std::vector<std::string>& env)
      : ChildProcess(std::move(args), Options{env, Output::StdoutAndStderr, false}) {}

  // Reads output until `pattern` matches somewhere in it after `from`, or the time is up.
  std::optional<std::smatch> WaitFor(const std::regex& pattern, std::chrono::milliseconds timeout,
                                     std::size_t from = 0) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      std::smatch match;
      searched_ = Output().substr(std::min(from, Output().size()));
      if (std::regex_search(searched_, match, pattern)) return match;
      if (!ReadSome(deadline) && (OutputEnded() || Clock::now() >= deadline)) return std::nullopt;
    }
  }
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitFor(std::regex(RegexEscape(text)), timeout).has_value();
  }

 private:
  std::string searched_;
};

// A raw connection for the cases that speak the wire format by hand.
class RawPeer {
 public:
#ifndef _WIN32
  static std::unique_ptr<RawPeer> Unix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<RawPeer>(new RawPeer(fd));
  }
#endif
  static std::unique_ptr<RawPeer> Tcp(std::uint16_t port) {
    const SocketHandle fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      CloseSocket(fd);
      return nullptr;
    }
    return std::unique_ptr<RawPeer>(new RawPeer(fd));
  }
  ~RawPeer() {
    CloseSocket(fd_);
  }

  void Send(const std::vector<std::uint8_t>& bytes) {
    (void)::send(fd_, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                 kSendFlags);
  }
  void SendFrame(wire::FrameKind kind, std::uint32_t id, const std::vector<std::uint8_t>& payload) {
    Send(Frame(kind, id, payload, static_cast<std::uint32_t>(payload.size())));
  }
  static std::vector<std::uint8_t> Frame(wire::FrameKind kind, std::uint32_t id,
                                         const std::vector<std::uint8_t>& payload,
                                         std::uint32_t announced) {
    std::vector<std::uint8_t> bytes(wire::kFrameHeaderSize);
    wire::EncodeHeader(wire::FrameHeader{announced, id, kind}, bytes.data());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
  }
  static std::vector<std::uint8_t> Hello(const std::string& secret = {}) {
    wire::Hello hello;
    hello.service = "DATETIME";
    hello.modules = {"datetime"};
    hello.secret = secret;
    return wire::EncodeHello(hello);
  }

  // True when the server closed the connection without sending a byte, within `timeout`.
  bool ClosedByPeer(std::chrono::milliseconds timeout) {
    pollfd pfd{fd_, POLLIN, 0};
    if (PollOne(pfd, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    const auto n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && LastErrorWasReset());
  }
  // Reads one whole frame header and payload; the kind, or nullopt.
  std::optional<wire::FrameKind> ReadFrameKind(std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> bytes;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      const auto frame = wire::DecodeFrame(bytes.data(), bytes.size(), 1 << 20);
      if (frame.status == wire::DecodeStatus::Complete) return frame.header.kind;
      if (frame.status == wire::DecodeStatus::Invalid) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      if (PollOne(pfd, 100) <= 0) continue;
      std::uint8_t buf[512];
      const auto n = ::recv(fd_, reinterpret_cast<char*>(buf), sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      bytes.insert(bytes.end(), buf, buf + n);
    }
    return std::nullopt;
  }

 private:
  explicit RawPeer(SocketHandle fd) : fd_(fd) {}
  SocketHandle fd_;
};

class MultiProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // No mkdtemp: a random name, taken only if it did not exist yet.
    std::random_device random;
    do {
      dir_ = (std::filesystem::temp_directory_path() / ("vorq-mp-" + std::to_string(random())))
                 .string();
    } while (!std::filesystem::create_directory(dir_));
    endpoint_ = "tcp:127.0.0.1:0";
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "vorq-mp-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    socket_ = dir_ + "/datetime.sock";
    endpoint_ = "unix:" + socket_;
#endif
    env_ = {"VORQ_RUNTIME_DIR=" + dir_ + "/run", "VORQ_ENDPOINT=", "VORQ_BACKEND="};
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::unique_ptr<Child> StartServer(const std::string& endpoint,
                                     std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {DATETIME_SERVER_PROGRAM, "--endpoint", endpoint};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = std::make_unique<Child>(args, env_);
    EXPECT_TRUE(server->WaitFor("serving DATETIME", 10s)) << server->Output();
    return server;
  }
  std::unique_ptr<Child> StartClient(const std::string& endpoint, long calls, long threads = 1) {
    return std::make_unique<Child>(
        std::vector<std::string>{DATETIME_CLIENT_PROGRAM, "--endpoint", endpoint, "--calls",
                                 std::to_string(calls), "--threads", std::to_string(threads)},
        env_);
  }
  // A well-behaved client completes its calls: the server is still fine.
  void ExpectServes(const std::string& endpoint) {
    auto client = StartClient(endpoint, 200, 2);
    EXPECT_EQ(client->Wait(30s), 0) << client->Output();
  }
  // Stops the server with SIGTERM; returns its totals line.
  std::string Stop(Child& server) {
    server.Terminate();
    EXPECT_EQ(server.Wait(10s), 0) << server.Output();
    std::smatch m;
    const std::string& out = server.Output();
    if (std::regex_search(out, m, std::regex("totals: [^\n]*"))) return m.str();
    return {};
  }
  std::uint16_t PublishedPort() {
    std::ifstream in(dir_ + "/run/DATETIME.tcp");
    unsigned port = 0;
    in >> port;
    return static_cast<std::uint16_t>(port);
  }
  std::string PublishedSecret() {
    std::ifstream in(dir_ + "/run/DATETIME.tcp");
    unsigned port = 0;
    std::string secret;
    in >> port >> secret;
    return secret;
  }
  // A raw connection to the server at endpoint_, and the handshake that gets it past the check
  // of who may connect (the published secret on TCP, nothing on a Unix socket).
  std::unique_ptr<RawPeer> Peer() {
#ifdef _WIN32
    return RawPeer::Tcp(PublishedPort());
#else
    return RawPeer::Unix(socket_);
#endif
  }
  std::string PeerSecret() {
    return endpoint_.rfind("tcp:", 0) == 0 ? PublishedSecret() : "";
  }

  std::string dir_;
  std::string socket_;
  std::string endpoint_;
  std::vector<std::string> env_;
};

TEST_F(MultiProcessTest, SixteenClientsAtOnceAreAllCounted) {
  const std::string endpoint = endpoint_;
  auto server = StartServer(endpoint);
  std::vector<std::unique_ptr<Child>> clients;
  for (int i = 0; i < 16; ++i) clients.push_back(StartClient(endpoint, 2000, 2));
  for (auto& client : clients) EXPECT_EQ(client->Wait(60s), 0) << client->Output();
  EXPECT_EQ(Stop(*server),
            "totals: 32000 calls from 16 clients (connections 0, stubs 0, proxies 0)");
}

TEST_F(MultiProcessTest, ClientKilledMidCallsLosesItsStubsAndOthersGoOn) {
  const std::string endpoint = endpoint_;
  auto server = StartServer(endpoint, {"--delay-ms", "1"});
  auto victim = StartClient(endpoint, 1000000, 4);
  const auto victimJoined =
      server->WaitFor(std::regex("client connected: ([^\n]*) \\(connections 1, stubs 1"), 10s);
  ASSERT_TRUE(victimJoined) << server->Output();
  const std::string victimPeer = (*victimJoined)[1];
  auto survivor = StartClient(endpoint, 1000000, 1);
  // When the survivor connects, the server holds all of the victim's stubs plus the survivor's
  // first one; each client holds as many as the other once it is calling.
  const auto joined = server->WaitFor(std::regex("connections 2, stubs (\\d+)"), 10s);
  ASSERT_TRUE(joined) << server->Output();
  const int perClient = std::stoi((*joined)[1]) - 1;
  ASSERT_GE(perClient, 1);
  std::this_thread::sleep_for(300ms);  // the survivor is past its handshake and calling

  victim->Kill();
  EXPECT_EQ(victim->Wait(5s), examples::ChildProcess::kKilled);
  // The victim's end is closed at once, with its stubs; the survivor's connection is untouched.
  const auto left = server->WaitFor(std::regex("client left: " + RegexEscape(victimPeer) +
                                               " [^\n]*\\(connections (\\d+), stubs (\\d+)"),
                                    5s);
  ASSERT_TRUE(left) << server->Output();
  EXPECT_EQ((*left)[1], "1");
  EXPECT_EQ((*left)[2], std::to_string(perClient));

  ExpectServes(endpoint);
  survivor->Kill();
  survivor->Wait(5s);
  const std::string totals = Stop(*server);
  EXPECT_NE(totals.find("(connections 0, stubs 0, proxies 0)"), std::string::npos) << totals;
}

TEST_F(MultiProcessTest, ServerKilledFailsWaitingCallsWithinASecond) {
  const std::string endpoint = endpoint_;
  auto server = StartServer(endpoint, {"--delay-ms", "300"});
  auto client = StartClient(endpoint, 1000, 4);
  ASSERT_TRUE(server->WaitFor("client connected", 10s)) << server->Output();
  std::this_thread::sleep_for(100ms);  // every calling thread is now waiting for a reply

  const auto killed = Clock::now();
  server->Kill();
  const auto code = client->Wait(5s);
  const auto took = Clock::now() - killed;
  EXPECT_EQ(code, 1) << client->Output();
  EXPECT_LT(took, 1s);
  EXPECT_NE(client->Output().find("call failed after"), std::string::npos) << client->Output();
}

// A call that timed out costs its timeout once: the release the client's proxy sends at exit,
// behind the unanswered call, fails at once instead of waiting a second timeout.
TEST_F(MultiProcessTest, ClientWhoseCallTimedOutExitsAfterOneTimeout) {
  const std::string endpoint = endpoint_;
  auto server = StartServer(endpoint, {"--delay-ms", "8000"});
  const auto timeout = 2000ms;
  const auto start = Clock::now();
  Child client({DATETIME_CLIENT_PROGRAM, "--endpoint", endpoint, "--calls", "1", "--timeout-ms",
                std::to_string(timeout.count())},
               env_);
  EXPECT_EQ(client.Wait(30s), 1) << client.Output();
  const auto took = Clock::now() - start;
  EXPECT_NE(client.Output().find("within 2000 ms"), std::string::npos) << client.Output();
  // Two timeouts and the client's start-up were what it took while the release waited too.
  EXPECT_LT(took, 2 * timeout) << client.Output();
  server->Kill();
  server->Wait(10s);
}

TEST_F(MultiProcessTest, UnreachableServerIsOneLineAndExitCodeOne) {
  auto client = StartClient(endpoint_, 10);
  EXPECT_EQ(client->Wait(10s), 1);
  const std::string& out = client->Output();
#ifdef _WIN32
  // A TCP service is found through the port it published; with none there is nothing to reach.
  EXPECT_NE(out.find("is not served"), std::string::npos) << out;
#else
  EXPECT_NE(out.find("cannot reach"), std::string::npos) << out;
  EXPECT_NE(out.find("is the server running?"), std::string::npos) << out;
#endif
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// Windows has no Unix sockets and no peer credentials; on TCP the secret decides, which the next
// test covers.
#ifndef _WIN32
TEST_F(MultiProcessTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const std::string endpoint = endpoint_;
  auto server = StartServer(endpoint);
  // Opened up on purpose, so that the other user gets as far as the credential check.
  ::chmod(dir_.c_str(), 0755);
  ::chmod(socket_.c_str(), 0666);

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) _exit(10);
    auto peer = RawPeer::Unix(socket_);
    if (!peer) _exit(11);
    peer->SendFrame(wire::FrameKind::Hello, 0, RawPeer::Hello());
    _exit(peer->ClosedByPeer(5s) ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setuid, 11: no connect, 12: not refused";
  EXPECT_TRUE(server->WaitFor("refused: peer runs as uid " + std::to_string(nobody->pw_uid), 5s))
      << server->Output();
  ExpectServes(endpoint);
  Stop(*server);
}
#endif

TEST_F(MultiProcessTest, TcpPeerWithoutTheSecretIsRefused) {
  auto server = StartServer("tcp:127.0.0.1:0");
  const std::uint16_t port = PublishedPort();
  const std::string secret = PublishedSecret();
  ASSERT_NE(port, 0);
  ASSERT_EQ(secret.size(), 64u);
  const std::string nearMiss = std::string(secret).replace(0, 1, secret[0] == '0' ? "1" : "0");

  for (const std::string& guess : {std::string(), nearMiss}) {
    auto peer = RawPeer::Tcp(port);
    ASSERT_TRUE(peer);
    peer->SendFrame(wire::FrameKind::Hello, 0, RawPeer::Hello(guess));
    EXPECT_TRUE(peer->ClosedByPeer(5s)) << "secret of " << guess.size() << " characters";
  }
  EXPECT_TRUE(server->WaitFor("wrong or missing secret", 5s)) << server->Output();
  // The right secret gets the handshake answered.
  {
    auto peer = RawPeer::Tcp(port);
    ASSERT_TRUE(peer);
    peer->SendFrame(wire::FrameKind::Hello, 0, RawPeer::Hello(secret));
    EXPECT_EQ(peer->ReadFrameKind(5s), wire::FrameKind::HelloAck);
  }
  ExpectServes("tcp:127.0.0.1:0");
  Stop(*server);
  EXPECT_EQ(server->Output().find(secret), std::string::npos) << "the secret was logged";
  EXPECT_EQ(server->Output().find(nearMiss), std::string::npos) << "a guess was logged";
}

// Each case sends something hostile; the server must close that connection, stay up and go on
// serving others.
TEST_F(MultiProcessTest, HostileBytesCloseOnlyTheirConnection) {
  const std::string endpoint = endpoint_;
  auto server = StartServer(endpoint);
  const std::vector<std::uint8_t> helloPayload = RawPeer::Hello(PeerSecret());
  const std::vector<std::uint8_t> hello = RawPeer::Frame(
      wire::FrameKind::Hello, 0, helloPayload, static_cast<std::uint32_t>(helloPayload.size()));
  const auto withHello = [&](std::vector<std::uint8_t> bytes) {
    bytes.insert(bytes.begin(), hello.begin(), hello.end());
    return bytes;
  };
  const std::vector<std::uint8_t> request = {0, 0, 0, 0, 0, 2, 0, 0, 0};
  wire::Hello other;
  other.service = "OTHER";
  other.secret = PeerSecret();
  const std::vector<std::uint8_t> otherService = wire::EncodeHello(other);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool closeEarly;  // hang up right after sending instead of waiting to be dropped
  };
  std::vector<std::uint8_t> garbage(4096);
  for (std::size_t i = 0; i < garbage.size(); ++i)
    garbage[i] = static_cast<std::uint8_t>(i * 167 + 13);
  const std::vector<Case> cases = {
      {"garbage before the handshake", garbage, false},
      {"garbage after the handshake", withHello(garbage), false},
      {"4 GiB frame as the handshake", RawPeer::Frame(wire::FrameKind::Hello, 0, {}, 0xFFFFFFFFu),
       false},
      {"4 GiB request", withHello(RawPeer::Frame(wire::FrameKind::Request, 1, {}, 0xFFFFFFFFu)),
       false},
      {"unknown frame kind", withHello({9, 0, 0, 0, 1, 0, 0, 0, 77, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
       false},
      {"reply where a request belongs",
       withHello(RawPeer::Frame(wire::FrameKind::Reply, 1, request, 9)), false},
      {"truncated request frame",
       withHello(RawPeer::Frame(wire::FrameKind::Request, 1, {1, 2, 3}, 100)), true},
      {"truncated header", withHello({5, 0, 0}), true},
      {"wrong service",
       RawPeer::Frame(wire::FrameKind::Hello, 0, otherService,
                      static_cast<std::uint32_t>(otherService.size())),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Peer();
    ASSERT_TRUE(peer);
    peer->Send(c.bytes);
    if (!c.closeEarly) {
      // The handshake ack may come first; after it the connection must be dropped.
      bool closed = false;
      for (int i = 0; i < 3 && !closed; ++i) {
        const auto kind = peer->ReadFrameKind(5s);
        closed = !kind.has_value();
        if (kind) {
          EXPECT_EQ(*kind, wire::FrameKind::HelloAck);
        }
      }
      EXPECT_TRUE(closed);
    }
    peer.reset();
    ExpectServes(endpoint);
  }
  Stop(*server);
}

TEST_F(MultiProcessTest, TwoHundredConnectionsOpenedAndDroppedAtOnce) {
  const std::string endpoint = endpoint_;
  auto server = StartServer(endpoint);
  std::vector<std::unique_ptr<RawPeer>> peers;
  const std::vector<std::uint8_t> hello = RawPeer::Hello(PeerSecret());
  for (int i = 0; i < 200; ++i) {
    auto peer = Peer();
    ASSERT_TRUE(peer) << "connection " << i;
    // Every other one gets as far as a handshake.
    if (i % 2 == 0) peer->SendFrame(wire::FrameKind::Hello, 0, hello);
    peers.push_back(std::move(peer));
  }
  peers.clear();
  ExpectServes(endpoint);
  const std::string totals = Stop(*server);
  EXPECT_NE(totals.find("(connections 0, stubs 0, proxies 0)"), std::string::npos) << totals;
}

}  // namespace
