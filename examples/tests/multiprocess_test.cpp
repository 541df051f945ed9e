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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "childprocess.hpp"
#include "socket/handshake.hpp"
#include "socket/proof.hpp"
#include "vorq/backend.hpp"
#include "vorq/connector.hpp"
#include "vorq/errors.hpp"
#include "vorq/socketbackend.hpp"
#include "wire/frame.hpp"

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
      : ChildProcess(std::move(args), Options{env, Output::StdoutAndStderr, false, 0}) {}
  // POSIX: started with at most `openFiles` descriptors, a limit it cannot raise.
  Child(std::vector<std::string> args, const std::vector<std::string>& env, std::size_t openFiles)
      : ChildProcess(std::move(args), Options{env, Output::StdoutAndStderr, false, openFiles}) {}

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
  static std::vector<std::uint8_t> Hello(const std::string& service = "DATETIME",
                                         std::vector<std::string> modules = {"datetime"}) {
    wire::Hello hello;
    hello.service = service;
    hello.modules = std::move(modules);
    hello.nonce = wire::RandomNonce();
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
  struct Received {
    wire::FrameKind kind;
    std::vector<std::uint8_t> payload;
  };
  // Reads one whole frame; nullopt when the connection ended or the time is up first.
  std::optional<Received> ReadFrame(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      const auto frame = wire::DecodeFrame(buffer_.data(), buffer_.size(), 1 << 20);
      if (frame.status == wire::DecodeStatus::Complete) {
        Received r{frame.header.kind,
                   std::vector<std::uint8_t>(frame.payload, frame.payload + frame.header.length)};
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(frame.consumed));
        return r;
      }
      if (frame.status == wire::DecodeStatus::Invalid) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      if (PollOne(pfd, 100) <= 0) continue;
      std::uint8_t buf[512];
      const auto n = ::recv(fd_, reinterpret_cast<char*>(buf), sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      buffer_.insert(buffer_.end(), buf, buf + n);
    }
    return std::nullopt;
  }
  std::optional<wire::FrameKind> ReadFrameKind(std::chrono::milliseconds timeout) {
    const auto frame = ReadFrame(timeout);
    if (!frame) return std::nullopt;
    return frame->kind;
  }
  // The handshake as the runtime's client does it, proving `secret` on TCP; the frame the server
  // answered last (the ack when it went through, an error frame when it was refused).
  std::optional<Received> Handshake(const std::string& secret, bool tcp,
                                    const std::string& service = "DATETIME",
                                    std::vector<std::string> modules = {"datetime"}) {
    const std::vector<std::uint8_t> hello = Hello(service, std::move(modules));
    SendFrame(wire::FrameKind::Hello, 0, hello);
    auto answer = ReadFrame(5s);
    if (!tcp || !answer || answer->kind != wire::FrameKind::Challenge) return answer;
    const auto challenge = wire::DecodeChallenge(answer->payload.data(), answer->payload.size());
    const auto sent = wire::DecodeHello(hello.data(), hello.size());
    const wire::Mac proof =
        wire::ClientProof(secret, sent.hello.nonce, challenge.challenge.nonce, service);
    SendFrame(wire::FrameKind::Proof, 0, wire::EncodeProof(proof));
    return ReadFrame(5s);
  }

 private:
  explicit RawPeer(SocketHandle fd) : fd_(fd) {}
  SocketHandle fd_;
  std::vector<std::uint8_t> buffer_;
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
    EXPECT_TRUE(
        server->WaitFor(std::regex("serving DATETIME, listening at [^\n]* \\(pid \\d+\\)\n"), 10s))
        << server->Output();
    return server;
  }
  std::unique_ptr<Child> StartClient(const std::string& endpoint, long calls, long threads = 1,
                                     std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {DATETIME_CLIENT_PROGRAM,
                                     "--endpoint",
                                     endpoint,
                                     "--calls",
                                     std::to_string(calls),
                                     "--threads",
                                     std::to_string(threads)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(args, env_);
  }
  // A well-behaved client completes its calls: the server is still fine. Each call has 10 s, so
  // that one left unanswered fails the client (and the test, at once) with the reason.
  void ExpectServes(const std::string& endpoint) {
    auto client = StartClient(endpoint, 200, 2, {"--timeout-ms", "10000"});
    ASSERT_EQ(client->Wait(30s), 0) << client->Output();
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
  clients.reserve(16);
  // A call left unanswered fails its client in 10 s, with the reason; all of them have a minute.
  for (int i = 0; i < 16; ++i) {
    clients.push_back(StartClient(endpoint, 2000, 2, {"--timeout-ms", "10000"}));
  }
  const auto deadline = Clock::now() + 60s;
  for (auto& client : clients) {
    const auto left =
        std::max(std::chrono::milliseconds(0),
                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    EXPECT_EQ(client->Wait(left), 0) << client->Output();
  }
  EXPECT_EQ(Stop(*server),
            "totals: 32000 calls from 16 clients (connections 0, stubs 0, proxies 0)");
}

// The links a connection can take: the rings beside a Unix socket (Linux) or beside loopback TCP
// (Windows), or the socket alone.
#if defined(__linux__) || defined(_WIN32)
constexpr const char* kLinks[] = {"shm", "socket"};
#else
constexpr const char* kLinks[] = {"socket"};
#endif

TEST_F(MultiProcessTest, ClientKilledMidCallsLosesItsStubsAndOthersGoOn) {
  const std::string endpoint = endpoint_;
  auto server = StartServer(endpoint, {"--delay-ms", "1"});
  auto victim = StartClient(endpoint, 1000000, 4);
  const auto victimJoined =
      server->WaitFor(std::regex("client connected: ([^\n]*) \\(connections 1, stubs 1"), 10s);
  ASSERT_TRUE(victimJoined) << server->Output();
  const std::string victimPeer = (*victimJoined)[1];
#if defined(__linux__) || defined(_WIN32)
  // Over the default link, shared memory: a killed client's end is seen on the socket beside it.
  EXPECT_NE(victimPeer.find("over shared memory"), std::string::npos) << victimPeer;
#endif
  // A client says it is connected once it holds its proxy, that is once the server made the stub
  // the proxy stands for; from then on its stubs stay as they are while it calls.
  ASSERT_TRUE(victim->WaitFor("connected; server version check", 10s)) << victim->Output();
  auto survivor = StartClient(endpoint, 1000000, 1);
  // When the survivor connects, the server holds all of the victim's stubs plus the survivor's
  // first one; each client holds as many as the other once it is calling.
  const auto joined = server->WaitFor(std::regex("connections 2, stubs (\\d+)"), 10s);
  ASSERT_TRUE(joined) << server->Output();
  const int perClient = std::stoi((*joined)[1]) - 1;
  ASSERT_GE(perClient, 1);
  ASSERT_TRUE(survivor->WaitFor("connected; server version check", 10s)) << survivor->Output();

  victim->Kill();
  EXPECT_EQ(victim->Wait(5s), examples::ChildProcess::kKilled);
  // The victim's end is closed at once, with its stubs; the survivor's connection is untouched.
  const auto left = server->WaitFor(std::regex("client left: " + RegexEscape(victimPeer) +
                                               " [^\n]*\\(connections (\\d+), stubs (\\d+)"),
                                    // Generous: under wine a killed process's sockets can take a
                                    // while to be closed by the emulator.
                                    15s);
  ASSERT_TRUE(left) << server->Output();
  EXPECT_EQ((*left)[1], "1");
  EXPECT_EQ((*left)[2], std::to_string(perClient));

  ExpectServes(endpoint);
  survivor->Kill();
  survivor->Wait(5s);
  const std::string totals = Stop(*server);
  EXPECT_NE(totals.find("(connections 0, stubs 0, proxies 0)"), std::string::npos) << totals;
}

// Whichever link carries the calls: over shared memory the waiting callers sleep on the ring, not
// on the socket, and still notice.
TEST_F(MultiProcessTest, ServerKilledFailsWaitingCallsWithinASecond) {
  const std::string endpoint = endpoint_;
  for (const char* link : kLinks) {
    SCOPED_TRACE(link);
    env_.push_back(std::string("VORQ_LINK=") + link);
    auto server = StartServer(endpoint, {"--delay-ms", "300"});
    auto client = StartClient(endpoint, 1000, 4);
    const auto connected = server->WaitFor(std::regex("client connected: ([^\n]*) \\("), 10s);
    ASSERT_TRUE(connected) << server->Output();
    EXPECT_EQ((*connected)[1].str().find("over shared memory") != std::string::npos,
              std::string(link) == "shm")
        << (*connected)[1];
    std::this_thread::sleep_for(100ms);  // every calling thread is now waiting for a reply

    const auto killed = Clock::now();
    server->Kill();
    const auto code = client->Wait(5s);
    const auto took = Clock::now() - killed;
    EXPECT_EQ(code, 1) << client->Output();
    EXPECT_LT(took, 1s);
    EXPECT_NE(client->Output().find("call failed after"), std::string::npos) << client->Output();
    env_.pop_back();
  }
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

  // With --json the failure is also the object, with the reason in it and no calls.
  auto json = StartClient(endpoint_, 10, 1, {"--json"});
  EXPECT_EQ(json->Wait(10s), 1);
  const std::string& said = json->Output();
  std::smatch object;
  ASSERT_TRUE(std::regex_search(said, object, std::regex("\\{\"calls\": 0, [^\n]*\\}\n"))) << said;
  // The reason, as a JSON string (with a Windows path's backslashes escaped).
  EXPECT_NE(object.str().find(", \"error\": \"service DATETIME"), std::string::npos) << said;
}

// Windows has no Unix sockets and no peer credentials; on TCP the secret decides, which the next
// test covers.
#ifndef _WIN32
TEST_F(MultiProcessTest, PeerOfAnotherUserIsRefusedAndToldWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer as another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const std::string endpoint = endpoint_;
  auto server = StartServer(endpoint);
  // Opened up on purpose, so that the other user gets as far as the credential check.
  ::chmod(dir_.c_str(), 0755);
  ::chmod(socket_.c_str(), 0666);
  const std::string reason = "peer runs as uid " + std::to_string(nobody->pw_uid) + ", only uid " +
                             std::to_string(::geteuid()) + " may connect";

  // On the wire: an error frame with the reason, then the close.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) _exit(10);
    auto peer = RawPeer::Unix(socket_);
    if (!peer) _exit(11);
    peer->SendFrame(wire::FrameKind::Hello, 0, RawPeer::Hello());
    const auto answer = peer->ReadFrame(5s);
    if (!answer || answer->kind != wire::FrameKind::Error) _exit(12);
    if (std::string(answer->payload.begin(), answer->payload.end()) != reason) _exit(13);
    _exit(peer->ClosedByPeer(5s) ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: no setuid, 11: no connect, 12: no error frame, 13: another reason, 14: not closed";
  EXPECT_TRUE(server->WaitFor("refused: " + reason, 5s)) << server->Output();

  // The client program says it.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t client = ::fork();
  if (client == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) _exit(10);
    ::unsetenv("VORQ_BACKEND");
    ::execl(DATETIME_CLIENT_PROGRAM, DATETIME_CLIENT_PROGRAM, "--endpoint", endpoint.c_str(),
            "--calls", "1", static_cast<char*>(nullptr));
    _exit(11);
  }
  ::close(out[1]);
  std::string said;
  char chunk[512];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) {
    said.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ASSERT_EQ(::waitpid(client, &status, 0), client);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << said;
  EXPECT_NE(said.find("refused the connection: " + reason), std::string::npos) << said;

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
    const auto answer = peer->Handshake(guess, true);
    ASSERT_TRUE(answer) << "secret of " << guess.size() << " characters";
    EXPECT_EQ(answer->kind, wire::FrameKind::Error);
    EXPECT_EQ(std::string(answer->payload.begin(), answer->payload.end()), "not allowed");
    EXPECT_TRUE(peer->ClosedByPeer(5s)) << "secret of " << guess.size() << " characters";
  }
  EXPECT_TRUE(server->WaitFor("wrong proof of the secret", 5s)) << server->Output();
  // The right secret gets the handshake answered.
  {
    auto peer = RawPeer::Tcp(port);
    ASSERT_TRUE(peer);
    const auto answer = peer->Handshake(secret, true);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, wire::FrameKind::HelloAck);
  }
  ExpectServes("tcp:127.0.0.1:0");
  Stop(*server);
  EXPECT_EQ(server->Output().find(secret), std::string::npos) << "the secret was logged";
  EXPECT_EQ(server->Output().find(nearMiss), std::string::npos) << "a guess was logged";
}

// One TCP server per service and runtime directory: a second is refused, whatever port it asks
// for, and the first goes on serving under the publication it wrote.
TEST_F(MultiProcessTest, SecondTcpServerOfTheServiceIsRefused) {
  auto first = StartServer("tcp:127.0.0.1:0");
  const std::uint16_t port = PublishedPort();
  const std::string secret = PublishedSecret();
  ASSERT_NE(port, 0);
  const std::string otherPort = std::to_string(port == 65535 ? port - 1 : port + 1);
  for (const std::string& endpoint :
       {std::string("tcp:127.0.0.1:0"), "tcp:127.0.0.1:" + otherPort}) {
    SCOPED_TRACE(endpoint);
    Child rival({DATETIME_SERVER_PROGRAM, "--endpoint", endpoint}, env_);
    EXPECT_EQ(rival.Wait(10s), 1) << rival.Output();
    EXPECT_NE(rival.Output().find("service DATETIME is already served at tcp:127.0.0.1:" +
                                  std::to_string(port)),
              std::string::npos)
        << rival.Output();
    EXPECT_EQ(PublishedPort(), port);
    EXPECT_EQ(PublishedSecret(), secret);
    ASSERT_NO_FATAL_FAILURE(ExpectServes("tcp:127.0.0.1:0"));
  }
  Stop(*first);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/run/DATETIME.tcp"));
}

// A killed TCP server cannot take its publication with it; nobody holds the file any more, so a
// client does not follow it to the port, and the next server starts and publishes afresh.
TEST_F(MultiProcessTest, KilledTcpServerIsNotFollowedAndTheNextOneStarts) {
  const std::string endpoint = "tcp:127.0.0.1:0";
  auto first = StartServer(endpoint);
  const std::string secret = PublishedSecret();
  first->Kill();  // SIGKILL, or TerminateProcess on Windows: no chance to clean up
  EXPECT_EQ(first->Wait(5s), Child::kKilled);
  ASSERT_EQ(PublishedSecret(), secret) << "the publication was not left behind";

  auto client = StartClient(endpoint, 10);
  EXPECT_EQ(client->Wait(10s), 1);
  EXPECT_NE(client->Output().find("its server is not running (stale publication"),
            std::string::npos)
      << client->Output();

  auto second = StartServer(endpoint);
  EXPECT_NE(PublishedSecret(), secret);
  ExpectServes(endpoint);
  Stop(*second);
}

#ifndef _WIN32
// A server killed on TCP leaves its publication behind, and any process may then bind the port
// it names. The real client does not follow a publication that nobody holds; and one that reached
// such a process would stop in its handshake, before its first call, having sent only a hello.
TEST_F(MultiProcessTest, ClientFailsAtAnImpostorOnAKilledServersPort) {
  auto server = StartServer("tcp:127.0.0.1:0");
  const std::uint16_t port = PublishedPort();
  const std::string secret = PublishedSecret();
  ASSERT_NE(port, 0);
  server->Kill();
  server->Wait(5s);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << errno;
  ASSERT_EQ(::listen(fd, 4), 0);

  auto client = StartClient("tcp:127.0.0.1:0", 10);
  // Nobody holds the killed server's publication any more, so the client should not even go to
  // the port. Should it come, the impostor answers like a server of this protocol, with a proof
  // it had to make up, and keeps everything the client sends until it hangs up.
  std::vector<std::uint8_t> received;
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, 3000) == 1) {
    const int conn = ::accept(fd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    wire::Challenge challenge;
    challenge.nonce = wire::RandomNonce();
    challenge.proof.fill(0x5a);
    const std::vector<std::uint8_t> payload = wire::EncodeChallenge(challenge);
    std::vector<std::uint8_t> frame(wire::kFrameHeaderSize);
    wire::EncodeHeader(wire::FrameHeader{static_cast<std::uint32_t>(payload.size()), 0,
                                         wire::FrameKind::Challenge},
                       frame.data());
    frame.insert(frame.end(), payload.begin(), payload.end());
    bool answered = false;
    for (;;) {
      pollfd in{conn, POLLIN, 0};
      if (::poll(&in, 1, 10000) != 1) break;
      std::uint8_t buf[4096];
      const auto n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      received.insert(received.end(), buf, buf + n);
      if (!answered) {
        (void)::send(conn, frame.data(), frame.size(), MSG_NOSIGNAL);
        answered = true;
      }
    }
    ::close(conn);
  }
  ::close(fd);

  EXPECT_EQ(client->Wait(10s), 1) << client->Output();
  const std::string& out = client->Output();
  EXPECT_TRUE(out.find("its server is not running") != std::string::npos ||
              out.find("failed to prove that it knows the published secret") != std::string::npos)
      << out;
  if (!received.empty()) {
    const auto hello = wire::DecodeFrame(received.data(), received.size(), 1 << 20);
    ASSERT_EQ(hello.status, wire::DecodeStatus::Complete);
    EXPECT_EQ(hello.header.kind, wire::FrameKind::Hello);
    EXPECT_EQ(hello.consumed, received.size()) << "the client sent more than its hello";
  }
  EXPECT_EQ(std::search(received.begin(), received.end(), secret.begin(), secret.end()),
            received.end())
      << "the secret went out";
}
#endif

// Each case sends something hostile; the server must close that connection, stay up and go on
// serving others.
TEST_F(MultiProcessTest, HostileBytesCloseOnlyTheirConnection) {
  const std::string endpoint = endpoint_;
  const bool tcp = endpoint.rfind("tcp:", 0) == 0;
  auto server = StartServer(endpoint);
  const std::vector<std::uint8_t> request = {0, 0, 0, 0, 0, 2, 0, 0, 0};
  struct Case {
    const char* name;
    bool afterHandshake;  // sent once the handshake went through
    std::vector<std::uint8_t> bytes;
    bool closeEarly;  // hang up right after sending instead of waiting to be dropped
  };
  std::vector<std::uint8_t> garbage(4096);
  for (std::size_t i = 0; i < garbage.size(); ++i)
    garbage[i] = static_cast<std::uint8_t>(i * 167 + 13);
  const std::vector<Case> cases = {
      {"garbage before the handshake", false, garbage, false},
      {"garbage after the handshake", true, garbage, false},
      {"4 GiB frame as the handshake", false,
       RawPeer::Frame(wire::FrameKind::Hello, 0, {}, 0xFFFFFFFFu), false},
      {"4 GiB request", true, RawPeer::Frame(wire::FrameKind::Request, 1, {}, 0xFFFFFFFFu), false},
      {"unknown frame kind", true, {9, 0, 0, 0, 1, 0, 0, 0, 77, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
      {"reply where a request belongs", true, RawPeer::Frame(wire::FrameKind::Reply, 1, request, 9),
       false},
      {"truncated request frame", true, RawPeer::Frame(wire::FrameKind::Request, 1, {1, 2, 3}, 100),
       true},
      {"truncated header", true, {5, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Peer();
    ASSERT_TRUE(peer);
    if (c.afterHandshake) {
      const auto ack = peer->Handshake(PeerSecret(), tcp);
      ASSERT_TRUE(ack);
      ASSERT_EQ(ack->kind, wire::FrameKind::HelloAck);
    }
    peer->Send(c.bytes);
    if (!c.closeEarly) {
      // The server may say why in an error frame; then the connection must be dropped.
      bool closed = false;
      for (int i = 0; i < 3 && !closed; ++i) {
        const auto kind = peer->ReadFrameKind(5s);
        closed = !kind.has_value();
        if (kind) {
          EXPECT_EQ(*kind, wire::FrameKind::Error);
        }
      }
      EXPECT_TRUE(closed);
    }
    peer.reset();
    ASSERT_NO_FATAL_FAILURE(ExpectServes(endpoint));
  }
  // A peer that asks for a service this server is not hears so (on TCP once it has proven
  // itself), and is dropped.
  {
    auto peer = Peer();
    ASSERT_TRUE(peer);
    const auto answer = peer->Handshake(PeerSecret(), tcp, "OTHER");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, wire::FrameKind::Error);
    EXPECT_EQ(std::string(answer->payload.begin(), answer->payload.end()),
              "asked for service \"OTHER\", this is DATETIME");
    EXPECT_TRUE(peer->ClosedByPeer(5s));
  }
  Stop(*server);
}

TEST_F(MultiProcessTest, TwoHundredConnectionsOpenedAndDroppedAtOnce) {
  const std::string endpoint = endpoint_;
  auto server = StartServer(endpoint);
  std::vector<std::unique_ptr<RawPeer>> peers;
  const std::vector<std::uint8_t> hello = RawPeer::Hello();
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

#ifdef __linux__
// A client of the test's own, in this process.
class TestClient : public kov::proglibs::vorq::Connector {
 public:
  using Connector::ConnectImpl;
};

// More shared-memory clients than the server's descriptors allow for: each one, at once, is served
// over the rings, or over the socket once the rings' descriptors are short, or refused with the
// reason. The server never runs out (no failed accept, no failed memfd), and once they have gone
// it takes as many again.
TEST_F(MultiProcessTest, ClientsPastTheDescriptorLimitAreServedOrToldAtOnce) {
  namespace vorq = kov::proglibs::vorq;
  // Above what a server needs for itself and its pending handshakes (1024), so that shared-memory
  // connections, two descriptors each, could run the process out if they were counted as one.
  constexpr std::size_t kOpenFiles = 2400;
  constexpr std::size_t kClients = 1300;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < own.rlim_max) {
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
  }
  if (own.rlim_cur != RLIM_INFINITY && own.rlim_cur < 3 * kClients) {
    GTEST_SKIP() << "this test process may open only " << own.rlim_cur << " descriptors";
  }
  env_.push_back("VORQ_LINK=shm");
  const std::string endpoint = endpoint_;
  Child server({DATETIME_SERVER_PROGRAM, "--endpoint", endpoint}, env_, kOpenFiles);
  ASSERT_TRUE(server.WaitFor("serving DATETIME", 10s)) << server.Output();

  vorq::Settings settings;
  settings.endpoint = endpoint;
  settings.runtimeDir = dir_ + "/run";
  settings.link = vorq::LinkKind::SharedMemory;
  const auto previous = vorq::SetBackend(vorq::MakeSocketBackend(settings));
  std::vector<int> served;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::shared_ptr<TestClient>> owners;
    std::vector<std::shared_ptr<vorq::ConnectionHandler>> connections;
    int refused = 0;
    for (std::size_t i = 0; i < kClients; ++i) {
      // The server writes a line for each client: read, its pipe does not fill.
      while (server.ReadSome(Clock::now() + 2ms)) {
      }
      auto owner = std::make_shared<TestClient>();
      const auto start = Clock::now();
      try {
        auto connection = owner->ConnectImpl("DATETIME", "", {"datetime"});
        // The connect request, nine zero bytes, answered with the server's object.
        auto request = connection->Allocate(9);
        const std::uint8_t zeros[9] = {};
        request->Write(zeros, sizeof zeros);
        EXPECT_GT(connection->Send(std::move(request), true)->Size(), 0u) << "client " << i;
        connections.push_back(std::move(connection));
        owners.push_back(std::move(owner));
      } catch (const vorq::ConnectionError& e) {
        const std::string what = e.what();
        ++refused;
        if (what.find("refused the connection: ") == std::string::npos ||
            what.find(" descriptors, the limit is ") == std::string::npos) {
          server.ReadSome(Clock::now() + 100ms);
          ADD_FAILURE() << "client " << i << ": " << what << "\nthe server's last words:\n"
                        << server.Output().substr(
                               server.Output().size() -
                               std::min<std::size_t>(server.Output().size(), 3000));
          break;
        }
      }
      // A refusal is answered as soon as the handshake is, well before the client gives up.
      if (Clock::now() - start > 5s) {
        ADD_FAILURE() << "client " << i << " waited " << (Clock::now() - start) / 1ms << " ms";
        break;
      }
    }
    EXPECT_GT(refused, 0);
    EXPECT_EQ(connections.size() + static_cast<std::size_t>(refused), kClients);
    served.push_back(static_cast<int>(connections.size()));
    const std::size_t before = server.Output().size();
    connections.clear();
    owners.clear();
    EXPECT_TRUE(server.WaitFor(std::regex("client left: [^\n]*\\(connections 0,"), 30s, before))
        << server.Output().substr(before);
  }
  vorq::SetBackend(previous);
  ASSERT_EQ(served.size(), 2u);
  EXPECT_GT(served[0], 0);
  EXPECT_EQ(served[0], served[1]) << "the second round found fewer descriptors";
  const std::string& out = server.Output();
  // The last few that fitted took the socket: their socket fitted, the rings' descriptors not.
  EXPECT_NE(out.find("stays on the socket: no descriptors left for the rings"), std::string::npos);
  EXPECT_EQ(out.find("Too many open files"), std::string::npos) << out.substr(0, 4000);
  EXPECT_EQ(out.find("no shared memory"), std::string::npos) << out.substr(0, 4000);
  ExpectServes(endpoint);
  Stop(server);
}
#endif

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What each program does with its command line before it does anything else.
TEST_F(MultiProcessTest, CommandLinesGetTheirExitCodesAndHelpSaysThem) {
  const std::string server = DATETIME_SERVER_PROGRAM;
  const std::string client = DATETIME_CLIENT_PROGRAM;
  const std::string demo = DATETIME_DEMO_PROGRAM;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string pattern;  // what the output must contain
  };
  const std::string exitCodes = "Exit codes: 0 done, 1 failed, 2 bad usage\\.";
  const std::string progress = "progress on standard\\s+error if that is a terminal";
  const std::string hint = "\\(see datetime-[a-z]+ --help\\)\n$";
  const std::vector<Case> cases = {
      {{server, "--help"}, 0, exitCodes},
      {{client, "--help"}, 0, exitCodes},
      {{demo, "--help"}, 0, exitCodes},
      {{client, "--help"}, 0, progress},
      {{demo, "--help"}, 0, progress},
      {{client, "--help"}, 0, "--json"},
      {{server, "--version"}, 0, "^datetime-server \\d+\\.\\d+"},
      {{client, "--version"}, 0, "^datetime-client \\d+\\.\\d+"},
      {{demo, "--version"}, 0, "^datetime-demo \\d+\\.\\d+"},
      {{server, "-h"}, 0, exitCodes},
      {{server, "-V"}, 0, "^datetime-server \\d+\\.\\d+"},
      {{server, "--bogus"}, 2, "unknown option --bogus " + hint},
      {{server, "--endpoint"}, 2, "option --endpoint needs a value " + hint},
      {{server, "--endpoint", "pipe:x"}, 2, "--endpoint: bad endpoint \"pipe:x\"[^\n]* " + hint},
      {{server, "--endpoint=tcp:127.0.0.1"}, 2, "missing port[^\n]* " + hint},
      {{server, "--delay-ms", ""}, 2, "--delay-ms: \"\" is not a number from 0 to 60000 " + hint},
      {{server, "--delay-ms=60001"}, 2, "\"60001\" is not a number from 0 to 60000 " + hint},
      {{server, "--", "--delay-ms"}, 2, "unexpected argument \"--delay-ms\" " + hint},
      {{client, "--calls", "x"}, 2, "--calls: \"x\" is not a number from 0 to 1000000000 " + hint},
      {{client, "--threads=0"}, 2, "--threads: \"0\" is not a number from 1 to 1024 " + hint},
      {{client, "--json=yes"}, 2, "option --json takes no value " + hint},
      // With --json the fault is the object too.
      {{client, "--json", "--calls=x"},
       2,
       "\"error\": \"--calls: \\\\\"x\\\\\" is not a number from 0 to 1000000000\"\\}"},
      {{client, "--bogus"}, 2, "unknown option --bogus " + hint},
      {{client, "--endpoint", "unix"}, 2, "--endpoint: bad endpoint \"unix\"[^\n]* " + hint},
      {{demo, "--calls", ""}, 2, "--calls: \"\" is not a number from 0 to 1000000000 " + hint},
      {{demo, "--endpoint", "tcp:127.0.0.1:1"}, 2, "unknown option --endpoint " + hint},
      {{demo, "stray"}, 2, "unexpected argument \"stray\" " + hint},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += "[" + arg + "] ";
    SCOPED_TRACE(line);
    Child child(c.args, env_);
    EXPECT_EQ(child.Wait(10s), c.code) << child.Output();
    EXPECT_TRUE(std::regex_search(child.Output(), std::regex(c.pattern))) << child.Output();
    // One line, and with --json the object beside it.
    if (c.code == 2) {
      const bool json = std::find(c.args.begin(), c.args.end(), "--json") != c.args.end();
      EXPECT_EQ(Occurrences(child.Output(), "\n"), json ? 2u : 1u) << child.Output();
    }
  }
  // The endpoint kinds in the help are the ones the platform's link takes.
  for (const std::string& program : {server, client}) {
    Child child({program, "--help"}, env_);
    EXPECT_EQ(child.Wait(10s), 0);
    EXPECT_NE(child.Output().find("tcp:HOST:PORT"), std::string::npos) << child.Output();
#ifdef _WIN32
    EXPECT_EQ(child.Output().find("unix:"), std::string::npos) << child.Output();
#else
    EXPECT_NE(child.Output().find("unix:PATH"), std::string::npos) << child.Output();
#endif
  }
}

TEST_F(MultiProcessTest, ServerSaysWhereItListensWithThePortItGot) {
  auto server = StartServer("tcp:127.0.0.1:0");
  const auto line =
      server->WaitFor(std::regex("listening at tcp:127\\.0\\.0\\.1:(\\d+) \\(pid (\\d+)\\)"), 1s);
  ASSERT_TRUE(line) << server->Output();
  EXPECT_NE(std::stoi((*line)[1]), 0);
  EXPECT_EQ(std::stoi((*line)[1]), PublishedPort());
  EXPECT_GT(std::stol((*line)[2]), 0) << "a process id";
  // The port it names is the one to connect to.
  ExpectServes("tcp:127.0.0.1:" + (*line)[1].str());
  EXPECT_EQ(server->Output().find("default location"), std::string::npos) << server->Output();
  Stop(*server);
#ifndef _WIN32
  auto local = StartServer(endpoint_);
  EXPECT_TRUE(local->WaitFor("listening at " + endpoint_ + " (pid ", 1s)) << local->Output();
  Stop(*local);
#endif
}

// The service's own setting takes it elsewhere than the process-wide one, for the server and its
// clients alike.
TEST_F(MultiProcessTest, ServiceEndpointSettingComesBeforeTheProcessWideOne) {
  env_.push_back("VORQ_ENDPOINT=tcp:127.0.0.1:1");  // nobody there
  env_.push_back("VORQ_ENDPOINT_DATETIME=" + endpoint_);
  Child server({DATETIME_SERVER_PROGRAM}, env_);
  ASSERT_TRUE(
      server.WaitFor(std::regex("serving DATETIME, listening at [^\n]* \\(pid \\d+\\)\n"), 10s))
      << server.Output();
#ifndef _WIN32
  EXPECT_NE(server.Output().find("listening at " + endpoint_ + " "), std::string::npos)
      << server.Output();
#endif
  Child client({DATETIME_CLIENT_PROGRAM, "--calls", "20"}, env_);
  EXPECT_EQ(client.Wait(30s), 0) << client.Output();
  // --endpoint names the place for this run, before either setting.
  Child elsewhere({DATETIME_CLIENT_PROGRAM, "--calls", "1", "--endpoint", "tcp:127.0.0.1:1"}, env_);
  EXPECT_EQ(elsewhere.Wait(30s), 1) << elsewhere.Output();
  EXPECT_EQ(Stop(server), "totals: 20 calls from 1 client (connections 0, stubs 0, proxies 0)");
}

TEST_F(MultiProcessTest, ClientSummaryAsJsonAndForOneCall) {
  auto server = StartServer(endpoint_);
  auto client = StartClient(endpoint_, 300, 3, {"--json"});
  ASSERT_EQ(client->Wait(30s), 0) << client->Output();
  std::smatch object;
  const std::string& out = client->Output();
  ASSERT_TRUE(std::regex_search(out, object, std::regex("\\{[^\n]*\\}"))) << out;
  const std::string json = object.str();
  const auto value = [&](const std::string& key) -> std::optional<double> {
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\": ([0-9.]+)[,}]"))) return {};
    return std::stod(m[1]);
  };
  for (const char* key : {"calls", "seconds", "calls_per_second", "p50_us", "p90_us", "p99_us",
                          "max_us", "failures"}) {
    EXPECT_TRUE(value(key)) << key << " in " << json;
  }
  EXPECT_EQ(value("calls"), 300.0) << json;
  EXPECT_EQ(value("failures"), 0.0) << json;
  EXPECT_LE(value("p50_us").value_or(1), value("p90_us").value_or(0)) << json;
  EXPECT_LE(value("p90_us").value_or(1), value("p99_us").value_or(0)) << json;
  EXPECT_LE(value("p99_us").value_or(1), value("max_us").value_or(0)) << json;
  // The plain summary is not printed beside the object.
  EXPECT_EQ(out.find("calls/s"), std::string::npos) << out;

  auto one = StartClient(endpoint_, 1);
  ASSERT_EQ(one->Wait(30s), 0) << one->Output();
  EXPECT_TRUE(
      std::regex_search(one->Output(), std::regex("datetime-client: 1 call in [0-9.]+ ms\n")))
      << one->Output();
  EXPECT_EQ(one->Output().find("p99"), std::string::npos) << one->Output();
  EXPECT_EQ(Stop(*server), "totals: 301 calls from 2 clients (connections 0, stubs 0, proxies 0)");
}

// vorq-status asks the running server what it serves; its figures are those of two clients whose
// calls are known: one that connected and called dummyMethod three times, one that only
// connected. Each holds the stub of object id 0 and that of the implementation the connect
// request handed it. Asking is no client: the server's log and totals do not count it. A service
// nobody serves, and bad usage, get their exit codes, as JSON too when asked for.
TEST_F(MultiProcessTest, StatusToolReportsEachClientsKnownCalls) {
  auto server = StartServer(endpoint_);
  const std::string secret = PeerSecret();
  const bool tcp = !secret.empty();
  // The connect request: object id 0, module id 0, method 0. Its reply starts with the object id
  // of the implementation, which dummyMethod (method 2, module id 1: "datetime") is sent to.
  const auto call = [](RawPeer& peer, std::uint32_t id, const std::vector<std::uint8_t>& request) {
    peer.SendFrame(wire::FrameKind::Request, id, request);
    return peer.ReadFrame(10s);
  };
  std::vector<std::unique_ptr<RawPeer>> peers;
  const int dummyCalls[] = {3, 0};
  for (const int calls : dummyCalls) {
    auto peer = Peer();
    ASSERT_TRUE(peer);
    const auto ack = peer->Handshake(secret, tcp);
    ASSERT_TRUE(ack && ack->kind == wire::FrameKind::HelloAck);
    const auto connected = call(*peer, 1, std::vector<std::uint8_t>(9, 0));
    ASSERT_TRUE(connected && connected->kind == wire::FrameKind::Reply);
    ASSERT_GE(connected->payload.size(), 4u);
    std::vector<std::uint8_t> dummy(connected->payload.begin(), connected->payload.begin() + 4);
    dummy.insert(dummy.end(), {1, 2, 0, 0, 0});
    for (int i = 0; i < calls; ++i) {
      const auto reply = call(*peer, static_cast<std::uint32_t>(2 + i), dummy);
      ASSERT_TRUE(reply && reply->kind == wire::FrameKind::Reply);
    }
    peers.push_back(std::move(peer));
  }

  auto json = std::make_unique<Child>(
      std::vector<std::string>{VORQ_STATUS_PROGRAM, "--endpoint", endpoint_, "--json"}, env_);
  ASSERT_EQ(json->Wait(30s), 0) << json->Output();
  const std::string& out = json->Output();
  const std::string link = tcp ? "tcp" : "unix";
  EXPECT_TRUE(std::regex_search(
      out, std::regex("^\\{\"service\":\"DATETIME\",\"endpoint\":\"" + link +
                      ":[^\"]+\",\"links\":\\[\"" + link + "\"[^\n]*\"client_count\":2,")))
      << out;
  std::vector<std::string> clients;
  const std::regex clientPattern(
      "\\{\"peer\":\"[^\"]+\",\"link\":\"([a-z ]+)\",\"connected_ms\":\\d+,"
      "\"calls_answered\":(\\d+),\"calls_in_flight\":(\\d+),"
      "\"stubs\":(\\d+),\"proxies\":(\\d+)\\}");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), clientPattern);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    clients.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str() + " " + m[4].str() + " " +
                      m[5].str());
  }
  // Oldest first: link, calls answered (the connect request included), in flight, stubs, proxies.
  EXPECT_EQ(clients, (std::vector<std::string>{link + " 4 0 2 0", link + " 1 0 2 0"})) << out;

  auto text = std::make_unique<Child>(
      std::vector<std::string>{VORQ_STATUS_PROGRAM, "--endpoint=" + endpoint_, "DATETIME"}, env_);
  ASSERT_EQ(text->Wait(30s), 0) << text->Output();
  EXPECT_TRUE(std::regex_search(text->Output(),
                                std::regex("^DATETIME at " + link + ":[^\n]*, 2 clients\r?\n")))
      << text->Output();
  EXPECT_TRUE(std::regex_search(text->Output(), std::regex("\\s4\\s+0\\s+2\\s+0\\r?\\n")))
      << text->Output();

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* output;
  };
  const Case cases[] = {
      {{"--json", "NOBODY"}, 1, "{\"error\":\"service NOBODY"},
      {{"--json", "--bogus"}, 2, "{\"error\":\"unknown option --bogus\",\"exit_code\":2}"},
      {{"--endpoint=nowhere"}, 2, "see vorq-status --help"},
      {{"A", "B"}, 2, "unexpected argument \"B\""},
      {{"--json", "--endpoint"},
       2,
       "{\"error\":\"option --endpoint needs a value\",\"exit_code\":2}"},
      {{"--version"}, 0, "vorq-status "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {VORQ_STATUS_PROGRAM};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child tool(args, env_);
    EXPECT_EQ(tool.Wait(30s), c.exitCode) << c.args.back() << ": " << tool.Output();
    EXPECT_NE(tool.Output().find(c.output), std::string::npos) << tool.Output();
  }

  peers.clear();
  // The server counts the calls of dummyMethod, and the clients, of which the tool was none.
  EXPECT_EQ(Stop(*server).find("totals: 3 calls from 2 clients"), 0u) << server->Output();
}

// The totals are taken once the connections are gone: a client still calling when the server
// stops is closed first, and every call it saw answered is counted.
TEST_F(MultiProcessTest, TotalsWaitForTheConnectionsLeft) {
  auto server = StartServer(endpoint_, {"--delay-ms", "1"});
  auto client = StartClient(endpoint_, 1000000, 1);
  ASSERT_TRUE(server->WaitFor("client connected", 10s)) << server->Output();
  std::this_thread::sleep_for(200ms);
  const std::string totals = Stop(*server);
  EXPECT_EQ(client->Wait(10s), 1) << client->Output();
  std::smatch seen;
  ASSERT_TRUE(
      std::regex_search(client->Output(), seen, std::regex("call failed after (\\d+) calls")))
      << client->Output();
  std::smatch counted;
  ASSERT_TRUE(std::regex_search(
      totals, counted,
      std::regex("^totals: (\\d+) calls from 1 client \\(connections 0, stubs 0, proxies 0\\)$")))
      << totals;
  // The call in flight when the connection closed may have run without its reply arriving.
  const long answered = std::stol(seen[1]);
  const long calls = std::stol(counted[1]);
  EXPECT_GE(calls, answered);
  EXPECT_LE(calls, answered + 1);
  const std::string& out = server->Output();
#ifdef _WIN32
  EXPECT_NE(out.find("stopping on Ctrl-C; closing 1 client connection\n"), std::string::npos)
      << out;
#else
  EXPECT_NE(out.find("stopping on SIGTERM; closing 1 client connection\n"), std::string::npos)
      << out;
#endif
  EXPECT_LT(out.find("client left"), out.find("totals:")) << out;
}

#ifndef _WIN32
// Ctrl-C in the server's terminal stops it as SIGTERM does.
TEST_F(MultiProcessTest, ServerStopsOnSigintAsOnSigterm) {
  auto server = StartServer(endpoint_);
  ExpectServes(endpoint_);
  ASSERT_TRUE(server->Signal(SIGINT));
  EXPECT_EQ(server->Wait(10s), 0) << server->Output();
  // The client has gone, but the server may not have seen it leave yet: then it closes that
  // connection too, and says so after the signal's name.
  EXPECT_NE(server->Output().find("stopping on SIGINT"), std::string::npos) << server->Output();
  EXPECT_NE(server->Output().find("totals: 200 calls from 1 client (connections 0, stubs 0, "
                                  "proxies 0)"),
            std::string::npos)
      << server->Output();
}
#endif

TEST_F(MultiProcessTest, DemoTotalsCountTheClientsCallsOnly) {
  Child demo({DATETIME_DEMO_PROGRAM, "--calls", "500", "--threads", "2"}, env_);
  EXPECT_EQ(demo.Wait(60s), 0) << demo.Output();
  const std::string& out = demo.Output();
  EXPECT_NE(out.find("datetime-server: totals: 500 calls from 1 client (connections 0, stubs 0, "
                     "proxies 0)"),
            std::string::npos)
      << out;
  EXPECT_EQ(Occurrences(out, "client connected"), 1u) << out;
  EXPECT_NE(out.find("all went well"), std::string::npos) << out;
}

TEST_F(MultiProcessTest, IgnoredSettingIsOneInfoLine) {
  auto server = StartServer(endpoint_);
  for (const auto& [setting, said] : std::vector<std::pair<std::string, std::string>>{
           {"VORQ_MAX_CONNECTIONS=abc", "ignoring VORQ_MAX_CONNECTIONS=\"abc\""},
           {"VORQ_LINK=pipe", "ignoring VORQ_LINK=\"pipe\""},
       }) {
    SCOPED_TRACE(setting);
    env_.push_back(setting);
    auto client = StartClient(endpoint_, 10);
    ASSERT_EQ(client->Wait(30s), 0) << client->Output();
    const std::string& out = client->Output();
    EXPECT_EQ(Occurrences(out, said), 1u) << out;
    EXPECT_NE(out.find(" INFO VORQ "), std::string::npos) << out;
    EXPECT_EQ(out.find("FATAL"), std::string::npos) << out;
    EXPECT_NE(out.find("server version check: ok"), std::string::npos) << out;
    env_.pop_back();
  }
  Stop(*server);
}

// Peers that each send most of a big request and stop: the first fits into the server's budget for
// frames still arriving (VORQ_MAX_PARTIAL_FRAME_BYTES, 1 MiB here) and is held; the others are
// told at once that theirs was refused, and the server warns of it; it serves real clients all
// the while.
TEST_F(MultiProcessTest, RequestsPastTheBudgetForFramesStillArrivingAreRefused) {
  env_.push_back("VORQ_MAX_PARTIAL_FRAME_BYTES=1048576");
  env_.push_back("VORQ_LINK=socket");
  auto server = StartServer(endpoint_);
  const std::vector<std::uint8_t> most(std::size_t{700} * 1024, 0);
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("peer " + std::to_string(i));
    peers.push_back(Peer());
    ASSERT_TRUE(peers.back());
    const auto ack = peers.back()->Handshake(PeerSecret(), endpoint_.rfind("tcp:", 0) == 0);
    ASSERT_TRUE(ack && ack->kind == wire::FrameKind::HelloAck);
    peers.back()->Send(RawPeer::Frame(wire::FrameKind::Request, i + 1, most, 1u << 20));
    if (i == 0) {
      EXPECT_FALSE(peers.back()->ReadFrame(500ms).has_value()) << "not held";
      continue;
    }
    const auto answer = peers.back()->ReadFrame(5s);
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(answer->kind, wire::FrameKind::Error);
    EXPECT_NE(std::string(answer->payload.begin(), answer->payload.end())
                  .find("VORQ_MAX_PARTIAL_FRAME_BYTES"),
              std::string::npos);
  }
  ExpectServes(endpoint_);
  peers.clear();
  EXPECT_TRUE(server->WaitFor("VORQ_MAX_PARTIAL_FRAME_BYTES", 5s)) << server->Output();
  Stop(*server);
}

// A hello that agrees on no module passes the handshake's checks but cannot be served: that peer
// was never a client, so it neither arrives nor leaves in the server's log.
TEST_F(MultiProcessTest, PeerThatIsNeverEstablishedIsNoClient) {
  auto server = StartServer(endpoint_);
  {
    auto peer = Peer();
    ASSERT_TRUE(peer);
    // The handshake itself goes through (an ack, or an error frame once the server says why);
    // then the connection is dropped.
    peer->Handshake(PeerSecret(), endpoint_.rfind("tcp:", 0) == 0, "DATETIME", {});
    EXPECT_FALSE(peer->ReadFrame(5s).has_value());
  }
  ASSERT_TRUE(server->WaitFor("was not agreed", 5s)) << server->Output();
  ExpectServes(endpoint_);
  const std::string totals = Stop(*server);
  const std::string& out = server->Output();
  EXPECT_EQ(Occurrences(out, "client connected"), 1u) << out;
  EXPECT_EQ(Occurrences(out, "client left"), 1u) << out;
  EXPECT_EQ(totals, "totals: 200 calls from 1 client (connections 0, stubs 0, proxies 0)");
}

// A peer that holds many connections open without ever proving who it is, and reopens each one
// the server closes, takes no real client's place: every round, a client connects and calls.
TEST_F(MultiProcessTest, UnauthenticatedConnectionsHeldAndReopenedLockNobodyOut) {
  const std::string endpoint = "tcp:127.0.0.1:0";
  auto server = StartServer(endpoint);
  const std::uint16_t port = PublishedPort();
  ASSERT_NE(port, 0);
  constexpr std::size_t kHeld = 300;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> reopened{0};
  std::thread squatter([&] {
    // Half say nothing, half send half a header.
    const auto open = [&](std::size_t i) {
      auto peer = RawPeer::Tcp(port);
      if (peer && i % 2 == 1) peer->Send({9, 0, 0, 0});
      return peer;
    };
    std::vector<std::unique_ptr<RawPeer>> peers(kHeld);
    for (std::size_t i = 0; i < kHeld && !stop; ++i) peers[i] = open(i);
    while (!stop) {
      for (std::size_t i = 0; i < kHeld && !stop; ++i) {
        if (!peers[i] || peers[i]->ClosedByPeer(0ms)) {
          peers[i] = open(i);
          ++reopened;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  // Rounds go on until the server has closed silent peers and they came back, a few times over.
  const auto deadline = Clock::now() + 30s;
  for (int round = 0; round < 4 || (reopened < 2 * kHeld && Clock::now() < deadline); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(ExpectServes(endpoint));
    std::this_thread::sleep_for(500ms);
  }
  stop = true;
  squatter.join();
  EXPECT_GT(reopened.load(), 0u) << "the server never closed a silent connection";
  Stop(*server);
}

// A few thousand refused connections leave a few lines in the server's log, not one each: the
// first of a kind in full, then one now and then that says how many more there were.
TEST_F(MultiProcessTest, AFloodOfRefusedConnectionsLogsAFewLines) {
  auto server = StartServer(endpoint_);
  wire::Hello wrongVersion;
  wrongVersion.version = wire::kProtocolVersion + 1;
  wrongVersion.service = "DATETIME";
  wrongVersion.modules = {"datetime"};
  wrongVersion.nonce = wire::RandomNonce();
  const std::vector<std::uint8_t> badHello = wire::EncodeHello(wrongVersion);
  const std::vector<std::uint8_t> garbage(64, 0xA5);
  const std::size_t before = server->Output().size();
  const auto start = Clock::now();
  constexpr int kRefused = 3000;
  for (int i = 0; i < kRefused; ++i) {
    auto peer = Peer();
    ASSERT_TRUE(peer) << "connection " << i;
    if (i % 2 == 0) {
      peer->Send(garbage);
    } else {
      peer->SendFrame(wire::FrameKind::Hello, 0, badHello);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The server has read the flood once a client that came after it has been served.
  ExpectServes(endpoint_);
  Stop(*server);
  std::string logged;
  std::istringstream lines(server->Output().substr(before));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("refused") != std::string::npos || line.find("closed") != std::string::npos) {
      logged += line + "\n";
    }
  }
  // A burst of each kind, then at most a line a second of each, for the time the flood took.
  const auto allowed = static_cast<std::size_t>(6 * 1024 + 1024 * seconds);
  EXPECT_LE(logged.size(), allowed) << logged;
  EXPECT_NE(logged.find("refused"), std::string::npos) << "the first refusals are not logged";
}

#ifdef __linux__
std::size_t OpenDescriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}
#endif

// Connections that end give back what they held at once, without waiting for a new connection to
// come: their descriptors, and the stubs of those that had become clients.
TEST_F(MultiProcessTest, ClosedConnectionsAreReapedWithoutANewOne) {
#ifndef __linux__
  GTEST_SKIP() << "counts the server's descriptors in /proc, which only Linux has";
#else
  auto server = StartServer(endpoint_);
  const pid_t pid = server->Pid();
  const auto settled = [&](auto condition) {
    const auto deadline = Clock::now() + 20s;
    while (!condition()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  const bool tcp = endpoint_.rfind("tcp:", 0) == 0;
  const auto open = [&] {
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 100; ++i) {
      auto peer = Peer();
      EXPECT_TRUE(peer) << "connection " << i;
      if (!peer) break;
      // Half become clients and wait idle; half wait for their handshake.
      if (i % 2 == 0) {
        const auto answer = peer->Handshake(PeerSecret(), tcp);
        EXPECT_TRUE(answer && answer->kind == wire::FrameKind::HelloAck) << "connection " << i;
      }
      peers.push_back(std::move(peer));
    }
    return peers;
  };
  // A first round lets the server make what it makes once, on first use (each event loop's own
  // descriptors); what the second leaves must be gone.
  open().clear();
  std::size_t before = OpenDescriptors(pid);
  EXPECT_TRUE(settled([&] {
    std::this_thread::sleep_for(200ms);
    const std::size_t now = OpenDescriptors(pid);
    const bool steady = now == before;
    before = now;
    return steady;
  }));
  auto peers = open();
  EXPECT_TRUE(settled([&] { return OpenDescriptors(pid) >= before + 100; }))
      << OpenDescriptors(pid) << " descriptors, " << before << " before";
  const std::size_t logged = server->Output().size();
  peers.clear();
  EXPECT_TRUE(settled([&] { return OpenDescriptors(pid) <= before; }))
      << OpenDescriptors(pid) << " descriptors, " << before << " before";
  EXPECT_TRUE(
      server->WaitFor(std::regex("client left[^\n]*\\(connections 0, stubs 0"), 20s, logged))
      << server->Output().substr(logged);
  Stop(*server);
#endif
}

}  // namespace

#ifdef EXIT_WHILE_CALLING_PROGRAM
// A server that ends while its clients' calls run, and a client that ends while its threads
// call, each by returning from main and by std::exit: the statics of the libraries and of the
// program go while the runtime's threads (or the program's) are still at work. The end is clean:
// exit code 0 and nothing on standard error, where the sanitizer builds report a use of anything
// already destroyed. The server first sees a client leave, as any server that has run a while
// has (its reads have met an end of file before it ends); its calls take 2 ms, so that they stay
// on its event loops, which the end of the runtime takes down with them.
TEST_F(MultiProcessTest, ProcessesThatEndWhileCallsRunEndCleanly) {
  struct Case {
    const char* role;
    const char* end;
  };
  const Case cases[] = {
      {"server", "return"}, {"server", "exit"}, {"client", "return"}, {"client", "exit"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " ending by " + c.end);
    const std::string endpoint = "unix:" + dir_ + "/exit-" + c.role + "-" + c.end + ".sock";
    const bool server = std::strcmp(c.role, "server") == 0;
    std::unique_ptr<Child> ending;
    std::unique_ptr<Child> plainServer;
    std::vector<std::unique_ptr<Child>> clients;
    if (server) {
      ending = std::make_unique<Child>(
          std::vector<std::string>{EXIT_WHILE_CALLING_PROGRAM, "server", "--endpoint", endpoint,
                                   "--end", c.end, "--after", "400", "--delay-ms", "2"},
          env_);
      ASSERT_TRUE(ending->WaitFor("ready\n", 10s)) << ending->Output();
      auto first = StartClient(endpoint, 1);
      ASSERT_EQ(first->Wait(30s), 0) << first->Output();
      // They fail once the server has gone, which is all they are for.
      for (int i = 0; i < 3; ++i) clients.push_back(StartClient(endpoint, 1000000, 4));
    } else {
      plainServer = StartServer(endpoint);
      ending = std::make_unique<Child>(
          std::vector<std::string>{EXIT_WHILE_CALLING_PROGRAM, "client", "--endpoint", endpoint,
                                   "--end", c.end, "--after", "2000", "--threads", "8"},
          env_);
    }
    const std::optional<int> code = ending->Wait(60s);
    EXPECT_EQ(code, 0) << ending->Output();
    // Its output is standard output and error together; "ready" is all it prints itself.
    EXPECT_EQ(ending->Output(), "ready\n");
    for (auto& client : clients) EXPECT_TRUE(client->Wait(30s).has_value());
    if (plainServer) Stop(*plainServer);
  }
}
#endif
