// The socket backend within one process: a server connector and client connectors talking over a
// real Unix socket in a temporary directory (on Windows, which has no Unix sockets here, over
// loopback TCP with the port published in that directory).

#include <gtest/gtest.h>

#ifdef _WIN32
#include <random>
#else
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/threadsafety.hpp"
#include "os/platform.hpp"
#include "os/socket.hpp"
#include "os/socket_platform.hpp"
#include "outcomechecks.hpp"
#include "sanitizers.hpp"
#include "shm/ring.hpp"
#include "socket/handshake.hpp"
#include "socket/runtimedir.hpp"
#include "socket/serverconnections.hpp"
#include "vorq/status.hpp"
#include "wire/frame.hpp"
#include "wire/framereader.hpp"
#include "wire/framewriter.hpp"
#ifdef __linux__
#include "shm/region.hpp"
#endif
#ifdef _WIN32
#include "registration.hpp"
#include "shm/section_win32.hpp"
#endif
#include "vex/vex.hpp"
#include "vorq/backend.hpp"
#include "vorq/connector.hpp"
#include "vorq/errors.hpp"
#include "vorq/lifetime.hpp"
#include "vorq/socketbackend.hpp"
#include "vorq/stats.hpp"

namespace kov::proglibs::vorq {
namespace {

using namespace std::chrono_literals;

// A new directory of its own in the temporary directory.
std::string MakeTempDir(const std::string& stem) {
#ifdef _WIN32
  std::random_device random;
  for (;;) {
    const auto dir =
        std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(random()));
    if (std::filesystem::create_directory(dir)) return dir.string();
  }
#else
  std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data()) == nullptr ? std::string() : pattern;
#endif
}

template <typename Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Ends the test program, saying why, when the scope it guards has not finished in time: for the
// waits that only a fault makes endless and that no test could end otherwise (a server whose
// end waits for a connection that never finishes).
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string why)
      : thread_([this, limit, why = std::move(why)] {
          common::UniqueMutexLock lock(mutex_);
          const auto deadline = std::chrono::steady_clock::now() + limit;
          while (!done_) {
            if (lock.WaitUntil(changed_, deadline) == std::cv_status::timeout && !done_) {
              std::fprintf(stderr, "%s\n", why.c_str());
              std::fflush(stderr);
              std::_Exit(1);
            }
          }
        }) {}
  ~Watchdog() {
    {
      common::MutexLock lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  common::Mutex mutex_;
  std::condition_variable changed_;
  bool done_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

class TestConnector : public Connector {
 public:
  using Connector::ConnectImpl;
  using Connector::DetachFromBackends;
  using Connector::RegisterServerImpl;
  using Connector::UnregisterServerImpl;
};

// Holds the calls of method 'h' until it is opened (or for 10 s at most, so that a failing test
// does not hang), and counts the requests that reached the stub.
class Gate {
 public:
  void Hold() EXCLUDES(mutex_) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    common::UniqueMutexLock lock(mutex_);
    while (!open_ && std::chrono::steady_clock::now() < limit) lock.WaitUntil(changed_, limit);
  }
  void Open() EXCLUDES(mutex_) {
    common::MutexLock lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::atomic<int> received{0};
  std::atomic<int> stubs{0};  // alive now

 private:
  common::Mutex mutex_;
  std::condition_variable changed_;
  bool open_ GUARDED_BY(mutex_) = false;
};

// Answers by method byte: 'e' echoes the rest, 't' throws, 's' sleeps 300 ms, then echoes, 'h'
// waits for the gate to open, then echoes, 'i' names the thread that runs it.
class EchoStub final : public IStub {
 public:
  explicit EchoStub(std::shared_ptr<Gate> gate = nullptr) : gate_(std::move(gate)) {
    if (gate_) ++gate_->stubs;
  }
  ~EchoStub() override {
    if (gate_) --gate_->stubs;
  }
  EchoStub(const EchoStub&) = delete;
  EchoStub& operator=(const EchoStub&) = delete;
  int GetObjectId() override { return 0; }
  void* GetInstancePointer() override { return nullptr; }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> handler) override {
    const std::uint8_t method = *request->Read(1);
    if (gate_) ++gate_->received;
    if (method == 'h' && gate_) gate_->Hold();
    if (method == 't') throw std::runtime_error("stub refused");
    if (method == 's') std::this_thread::sleep_for(300ms);
    if (method == 'i') {
      const std::string thread =
          std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
      auto reply = handler->Allocate(static_cast<int>(thread.size()));
      reply->Write(thread.data(), static_cast<unsigned>(thread.size()));
      return reply;
    }
    const auto rest = static_cast<unsigned>(request->Remaining());
    auto reply = handler->Allocate(static_cast<int>(rest));
    reply->Write(request->Read(rest), rest);
    return reply;
  }
  void IncreaseReferenceCount() override {}
  int DecreaseReferenceCount(int) override { return 1; }
  bool LogCall(std::uint32_t) override { return true; }

 private:
  const std::shared_ptr<Gate> gate_;
};

class SocketBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("vorq-sock");
    ASSERT_FALSE(dir_.empty());
    settings_.runtimeDir = dir_ + "/run";
#ifdef _WIN32
    settings_.endpoint = "tcp:127.0.0.1:0";
    endpointFile_ = settings_.runtimeDir + "/TEST.tcp";
#else
    settings_.endpoint = "unix:" + dir_ + "/test.sock";
    endpointFile_ = dir_ + "/test.sock";
#endif
    Install(settings_);
  }
  void TearDown() override {
    const Watchdog watchdog(
        20s,
        "the server's end did not finish within 20 s: one of its connections never ended (a "
        "connection that never went back to its loop from its own thread, say)");
    server_.reset();
    SetBackend(nullptr);
    kept_.clear();
    // A listener that closed on its loop's thread may be removing its socket file right now.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // The replaced backend is kept: a server registered with it goes on serving.
  void Install(const Settings& settings) {
    kept_.push_back(SetBackend(MakeSocketBackend(settings)));
  }

  void Serve() {
    server_ = std::make_shared<TestConnector>();
    Register(*server_);
  }
  void Register(TestConnector& server) {
    server.RegisterServerImpl(
        "TEST", false, "Echo", nullptr,
        [gate = gate_](void*, int, const std::shared_ptr<ConnectionHandler>&) {
          return std::make_shared<EchoStub>(gate);
        },
        {"test"});
  }
  void ServeTcp() {
    settings_.endpoint = "tcp:127.0.0.1:0";
    Install(settings_);
    Serve();
  }
  std::string PublicationPath() const {
    return settings_.runtimeDir + "/TEST.tcp";
  }
  // Where a client of the test's making finds the server: its socket, or its publication.
  std::string RawClientAddress() const {
#ifdef _WIN32
    return PublicationPath();
#else
    return dir_ + "/test.sock";
#endif
  }
  std::shared_ptr<ConnectionHandler> Connect(std::shared_ptr<TestConnector>& owner) {
    owner = std::make_shared<TestConnector>();
    return owner->ConnectImpl("TEST", "", {"test"});
  }
  // A backend with settings_, the echo service on it, and one connection to it.
  std::shared_ptr<ConnectionHandler> ServeAndConnect(std::shared_ptr<TestConnector>& owner) {
    Install(settings_);
    Serve();
    return Connect(owner);
  }
  static std::shared_ptr<ByteStream> Request(char method, const std::string& body) {
    auto s = std::make_shared<ByteStream>();
    const std::int32_t objectId = 0;
    s->Write(&objectId, 4);
    s->Write(&method, 1);
    s->Write(body.data(), static_cast<unsigned>(body.size()));
    return s;
  }
  // A client that asked for the rings and turned down what the server gave: its call is answered
  // over the socket, and it said why it stayed there.
  static void ExpectAnsweredOverTheSocket(const std::shared_ptr<ConnectionHandler>& connection,
                                          const vex::Capture& capture);
  static std::string Text(const std::shared_ptr<ByteStream>& s) {
    return std::string(reinterpret_cast<const char*>(s->Data()), s->Size());
  }

  std::string dir_;
  // What a server leaves for its clients to find: the socket, or the published port.
  std::string endpointFile_;
  Settings settings_;
  std::shared_ptr<TestConnector> server_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::vector<std::shared_ptr<Backend>> kept_;
};

TEST_F(SocketBackendTest, ConcurrentCallersEachGetTheirOwnReply) {
  // Bounded: a reply that goes to another caller leaves its own caller waiting, which then fails
  // in seconds rather than hanging the test.
  settings_.callTimeout = 10s;
  std::shared_ptr<TestConnector> owner;
  auto connection = ServeAndConnect(owner);
  EXPECT_TRUE(connection->Describe().find(settings_.endpoint.substr(0, 4)) != std::string::npos)
      << connection->Describe();
  std::atomic<int> wrong{0};
  common::Mutex failedMutex;
  std::string failed;  // the first call that failed, and why
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string body = std::to_string(t) + ":" + std::to_string(i) +
                                 std::string(static_cast<std::size_t>(t) * 50, 'x');
        try {
          if (Text(connection->Send(Request('e', body), true)) != body) ++wrong;
        } catch (const std::exception& e) {
          common::MutexLock lock(failedMutex);
          if (failed.empty())
            failed =
                "call " + std::to_string(i) + " of thread " + std::to_string(t) + ": " + e.what();
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << "replies that went to another caller";
  common::MutexLock lock(failedMutex);
  EXPECT_EQ(failed, "") << "(a caller whose reply went to another one waits for it in vain)";
}

// A caller alone on a connection reads and writes it without the shared table; one that comes in
// the middle of such a call waits its turn, is woken when the call ends, and gets its own reply;
// so do the calls after, which once more find the connection to themselves.
TEST_F(SocketBackendTest, ACallThatComesDuringAnotherWaitsItsTurnAndGetsItsOwnReply) {
  // Bounded, so that a wake-up that is lost fails the test instead of hanging it.
  settings_.callTimeout = 10s;
  std::shared_ptr<TestConnector> owner;
  auto connection = ServeAndConnect(owner);
  const int before = gate_->received;
  const auto call = [&](char method, const std::string& body) {
    try {
      return Text(connection->Send(Request(method, body), true));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  std::string first;
  std::thread held([&] { first = call('h', "first"); });
  while (gate_->received == before) std::this_thread::sleep_for(1ms);
  std::string second;
  std::thread waiting([&] { second = call('e', "second"); });
  // The second call is not sent while the first one is alone on the connection.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gate_->received - before, 1);
  gate_->Open();
  held.join();
  waiting.join();
  EXPECT_EQ(first, "first");
  EXPECT_EQ(second, "second");
  EXPECT_EQ(Text(connection->Send(Request('e', "third"), true)), "third");
}

// Requests bigger than a link takes at once (the socket's buffer, about 200 KiB; the shared-memory
// ring, 64 KiB) go out in parts, each whole and unmixed with the others' while several callers
// share the connection, and so do their echoes. Under the thread sanitizer every byte of them
// costs the runtime's unoptimised buffers a hundred times more, and on a crowded machine a caller
// that takes an echo of 3 MiB in parts could then take no part for more than the second after
// which the server gives up on a client that takes nothing (it did, at a load of 50 to 85): there
// they are smaller, still many times what either link takes at once.
TEST_F(SocketBackendTest, BigRequestsOfConcurrentCallersArriveWholeAndInOrder) {
  const std::size_t size = kUnderThreadSanitizer ? std::size_t{512} * 1024 : std::size_t{3} << 20;
  constexpr int kCallers = 3;
  for (const LinkKind link : {LinkKind::SharedMemory, LinkKind::Socket}) {
    SCOPED_TRACE(link == LinkKind::Socket ? "socket" : "shared memory");
    settings_.link = link;
    Install(settings_);
    Serve();
    std::shared_ptr<TestConnector> owner;
    auto connection = Connect(owner);
    std::atomic<int> wrong{0};
    // A call that fails fails the test, rather than ending the program from its thread; each
    // thread writes only its own entry.
    std::vector<std::string> failures(kCallers);
    std::vector<std::thread> threads;
    threads.reserve(kCallers);
    for (int t = 0; t < kCallers; ++t) {
      threads.emplace_back([&, t] {
        try {
          for (int i = 0; i < 3; ++i) {
            std::string body(size + static_cast<std::size_t>(t * 1000 + i), '\0');
            for (std::size_t k = 0; k < body.size(); ++k) {
              body[k] = static_cast<char>('a' + (k * 7 + static_cast<std::size_t>(t)) % 26);
            }
            if (Text(connection->Send(Request('e', body), true)) != body) ++wrong;
          }
        } catch (const std::exception& e) {
          failures[static_cast<std::size_t>(t)] = e.what();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  }
}

// A connection whose requests come one right after the other is served on a thread of its own
// (where the system has them), and goes back to its loop once it falls quiet; its replies stay
// right and in order through every move, big ones too, which the socket takes only in parts.
TEST_F(SocketBackendTest, ABusyConnectionMovesToAThreadOfItsOwnAndBack) {
  settings_.link = LinkKind::Socket;
  // Bounded: a connection that never goes back to its loop answers nothing more, which then
  // fails the call in seconds rather than hanging the test.
  settings_.callTimeout = 10s;
  std::shared_ptr<TestConnector> owner;
  auto connection = ServeAndConnect(owner);
  const auto threadOf = [&] { return Text(connection->Send(Request('i', ""), true)); };
  const std::string loop = threadOf();  // a first request comes to the loop
  const auto busyUntilMoved = [&] {
    for (int i = 0; i < 2000; ++i) {
      if (threadOf() != loop) return true;
    }
    return false;
  };
  // Bigger than any socket buffer, and under the thread sanitizer, whose every byte copied is
  // instrumented, small enough that its echo stays well within the call timeout on a crowded
  // machine.
  const std::string big(kUnderThreadSanitizer ? std::size_t{1} << 20 : std::size_t{4} << 20, 'b');
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(busyUntilMoved(), detail::PlainSocketCallsAvailable());
    // Bigger than any socket buffer: its rest goes out from the loop.
    const std::string body = std::to_string(round) + big;
    EXPECT_EQ(Text(connection->Send(Request('e', body), true)), body);
    for (int i = 0; i < 50; ++i) {
      const std::string small = std::to_string(round) + ":" + std::to_string(i);
      ASSERT_EQ(Text(connection->Send(Request('e', small), true)), small);
    }
    // Quiet: back to the loop (asked again after a while, should a loaded machine have kept the
    // connection's thread from seeing its time run out).
    const auto backOnTheLoop = [&] {
      for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(300ms);
        if (threadOf() == loop) return true;
      }
      return false;
    };
    EXPECT_TRUE(backOnTheLoop());
  }
}

#ifndef _WIN32
// A client of the socket link that speaks its bytes itself over the Unix socket, so that it can
// send a frame a byte at a time.
class ByteClient {
 public:
  explicit ByteClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    connected_ = fd_ >= 0 &&
                 ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~ByteClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  ByteClient(const ByteClient&) = delete;
  ByteClient& operator=(const ByteClient&) = delete;

  bool Connected() const { return connected_; }
  // The hello of a client of TEST with module "test", and the server's ack: false without one.
  bool Handshake() {
    detail::Hello hello;
    hello.service = "TEST";
    hello.modules = {"test"};
    Send(detail::FrameKind::Hello, detail::EncodeHello(hello));
    return !Receive().empty();
  }
  // One frame, at once or a byte every `gap`.
  void Send(detail::FrameKind kind, const std::vector<std::uint8_t>& payload,
            std::chrono::milliseconds gap = 0ms) {
    const std::vector<std::uint8_t> frame = Frame(kind, payload);
    const std::size_t step = gap == 0ms ? frame.size() : 1;
    for (std::size_t at = 0; at < frame.size(); at += step) {
      if (at != 0) std::this_thread::sleep_for(gap);
      ASSERT_EQ(::send(fd_, frame.data() + at, std::min(step, frame.size() - at), MSG_NOSIGNAL),
                static_cast<ssize_t>(std::min(step, frame.size() - at)));
    }
  }
  // Requests in one write.
  void SendTogether(const std::vector<std::vector<std::uint8_t>>& payloads) {
    std::vector<std::uint8_t> bytes;
    for (const auto& payload : payloads) {
      const std::vector<std::uint8_t> frame = Frame(detail::FrameKind::Request, payload);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The payload of the next frame; empty when the server closed or sent nothing for 10 s.
  std::string Receive() {
    std::uint8_t head[detail::kFrameHeaderSize];
    if (!ReadAll(head, sizeof head)) return {};
    const auto header = detail::DecodeHeader(head, sizeof head, UINT32_MAX);
    std::string payload(header.header.length, '\0');
    if (!ReadAll(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size())) return {};
    return payload;
  }

 private:
  bool ReadAll(std::uint8_t* data, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 10000) <= 0) return false;
      const ssize_t n = ::recv(fd_, data + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next frame's bytes, with the next request id.
  std::vector<std::uint8_t> Frame(detail::FrameKind kind,
                                  const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> frame(detail::kFrameHeaderSize + payload.size());
    detail::EncodeHeader(
        detail::FrameHeader{static_cast<std::uint32_t>(payload.size()), ++requestId_, kind},
        frame.data());
    std::copy(payload.begin(), payload.end(), frame.begin() + detail::kFrameHeaderSize);
    return frame;
  }

  const int fd_;
  bool connected_ = false;
  std::uint32_t requestId_ = 0;
};

// A busy connection whose next request trickles in a byte at a time does not keep its thread:
// the request is read and run on its loop.
TEST_F(SocketBackendTest, ARequestThatTricklesInIsReadOnTheLoop) {
  settings_.link = LinkKind::Socket;
  Install(settings_);
  Serve();
  ByteClient client(endpointFile_);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Handshake()) << "no ack";
  const std::vector<std::uint8_t> whichThread = {0, 0, 0, 0, 'i'};
  const auto threadOf = [&](std::chrono::milliseconds gap) {
    client.Send(detail::FrameKind::Request, whichThread, gap);
    return client.Receive();
  };
  const std::string loop = threadOf(0ms);
  bool moved = false;
  for (int i = 0; i < 2000 && !moved; ++i) moved = threadOf(0ms) != loop;
  ASSERT_EQ(moved, detail::PlainSocketCallsAvailable());
  EXPECT_EQ(threadOf(20ms), loop);
}

// A loop whose last read took all there was waits for the socket's next wake-up before it reads
// again. Bytes that come while it still runs the request before them woke it meanwhile, and are
// read once that request is answered; frames that come together are all answered.
TEST_F(SocketBackendTest, RequestsThatComeWhileTheLoopIsBusyAreReadOnceItIsFree) {
  settings_.link = LinkKind::Socket;
  Install(settings_);
  Serve();
  ByteClient client(endpointFile_);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Handshake()) << "no ack";
  client.Send(detail::FrameKind::Request, {0, 0, 0, 0, 'h', '1'});
  ASSERT_TRUE(Eventually([&] { return gate_->received.load() == 1; }));
  client.Send(detail::FrameKind::Request, {0, 0, 0, 0, 'e', '2'});
  std::this_thread::sleep_for(50ms);  // in the socket before the loop is free again
  gate_->Open();
  EXPECT_EQ(client.Receive(), "1");
  EXPECT_EQ(client.Receive(), "2");
  client.SendTogether({{0, 0, 0, 0, 'e', '3'}, {0, 0, 0, 0, 'e', '4'}});
  EXPECT_EQ(client.Receive(), "3");
  EXPECT_EQ(client.Receive(), "4");
  std::this_thread::sleep_for(20ms);
  client.Send(detail::FrameKind::Request, {0, 0, 0, 0, 'e', '5'});
  EXPECT_EQ(client.Receive(), "5");
}
#endif

// Connections on threads of their own end like any other: when their client goes (the stub is
// released at once) and when the server does, also from inside a request of one of them.
TEST_F(SocketBackendTest, BusyConnectionsEndWithTheirClientOrTheirServer) {
  settings_.link = LinkKind::Socket;
  Install(settings_);
  Serve();
  const auto busy = [](const std::shared_ptr<ConnectionHandler>& connection) {
    for (int i = 0; i < 300; ++i) connection->Send(Request('e', "x"), true);
  };
  {
    std::shared_ptr<TestConnector> owner;
    auto connection = Connect(owner);
    busy(connection);
    EXPECT_EQ(gate_->stubs.load(), 1);
    connection.reset();
    owner.reset();
    EXPECT_TRUE(Eventually([&] { return gate_->stubs.load() == 0; }));
  }
  // Several busy at once, each in a loop of calls, when the server goes.
  std::vector<std::shared_ptr<TestConnector>> owners(4);
  std::vector<std::shared_ptr<ConnectionHandler>> connections;
  connections.reserve(owners.size());
  for (auto& owner : owners) connections.push_back(Connect(owner));
  std::atomic<int> ended{0};
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  callers.reserve(connections.size());
  for (const auto& connection : connections) {
    callers.emplace_back([&, connection] {
      try {
        for (;;) {
          connection->Send(Request('e', "y"), true);
          ++calls;
        }
      } catch (const ConnectionError&) {
        ++ended;
      }
    });
  }
  EXPECT_TRUE(Eventually([&] { return calls.load() > 2000; }));
  server_.reset();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(gate_->stubs.load(), 0);
}

TEST_F(SocketBackendTest, StubFailureIsARemoteErrorAndTheConnectionGoesOn) {
  Serve();
  std::shared_ptr<TestConnector> owner;
  auto connection = Connect(owner);
  vex::Capture capture;
  try {
    connection->Send(Request('t', ""), true);
    FAIL() << "no error";
  } catch (const RemoteError& e) {
    EXPECT_NE(std::string(e.what()).find("stub refused"), std::string::npos);
  }
  EXPECT_EQ(Text(connection->Send(Request('e', "after"), true)), "after");
  // The server's log says so too, with the exception's text.
  const std::vector<vex::Record> warnings = capture.Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].text.find("a request to object 0 of "), std::string::npos)
      << warnings[0].text;
  EXPECT_NE(warnings[0].text.find(" failed: stub refused"), std::string::npos) << warnings[0].text;
}

// An implementation that fails every call costs the log a few lines, then one a second.
TEST_F(SocketBackendTest, AStubThatAlwaysFailsIsLoggedAFewTimes) {
  Serve();
  std::shared_ptr<TestConnector> owner;
  auto connection = Connect(owner);
  vex::Capture capture;
  const auto start = std::chrono::steady_clock::now();
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_THROW(connection->Send(Request('t', ""), true), RemoteError);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  const std::size_t logged = capture.Warnings().size();
  EXPECT_GE(logged, 1u);
  EXPECT_LE(logged, 5u + 1u + static_cast<std::size_t>(seconds)) << "over " << seconds << " s";
}

TEST_F(SocketBackendTest, ServerGoingAwayFailsWaitingAndLaterCalls) {
  Serve();
  std::shared_ptr<TestConnector> owner;
  auto connection = Connect(owner);
  std::atomic<bool> failedWithConnectionError{false};
  std::thread waiting([&] {
    try {
      connection->Send(Request('s', ""), true);
    } catch (const ConnectionError&) {
      failedWithConnectionError = true;
    }
  });
  std::this_thread::sleep_for(100ms);
  server_.reset();  // the connector goes, and with it every connection it served
  waiting.join();
  EXPECT_TRUE(failedWithConnectionError);
  EXPECT_THROW(connection->Send(Request('e', "x"), true), ConnectionError);
}

TEST_F(SocketBackendTest, CallTimeoutFailsTheCallButNotTheConnection) {
  settings_.callTimeout = 100ms;
  std::shared_ptr<TestConnector> owner;
  auto connection = ServeAndConnect(owner);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(connection->Send(Request('s', ""), true), ConnectionError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  // The late reply of the timed-out call is dropped; the next call, once the server is free
  // again, gets its own.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Text(connection->Send(Request('e', "next"), true)), "next");
}

// A server stuck on a request costs one timeout, not one per call: a call made behind the overdue
// request (like the release a proxy sends at exit) fails at once and is not sent, and once the
// overdue reply is in, calls wait their full timeout again.
TEST_F(SocketBackendTest, CallBehindAnOverdueRequestFailsAtOnceWithoutBeingSent) {
  const auto timeout = 500ms;
  settings_.callTimeout = timeout;
  std::shared_ptr<TestConnector> owner;
  auto connection = ServeAndConnect(owner);
  const int before = gate_->received;  // what connecting sent, if anything

  EXPECT_THROW(connection->Send(Request('h', ""), true), ConnectionError);
  const auto start = std::chrono::steady_clock::now();
  std::string error;
  try {
    connection->Send(Request('e', "release"), true);
  } catch (const ConnectionError& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("earlier call"), std::string::npos) << (error.empty() ? "no error" : error);
  // Waiting for its own reply it would have taken the whole timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, timeout);

  gate_->Open();
  // The held call's late reply arrives now; until the link has it, calls keep failing fast.
  std::string reply;
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (reply.empty() && std::chrono::steady_clock::now() < limit) {
    try {
      reply = Text(connection->Send(Request('e', "next"), true));
    } catch (const ConnectionError&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_EQ(reply, "next");
  // The held call and the one that succeeded reached the stub; no release did.
  EXPECT_EQ(gate_->received - before, 2);
}

// With the wire dump on, the client traces each frame it sends and receives; off, none.
TEST_F(SocketBackendTest, ClientDumpsItsFramesWhenAsked) {
  Serve();
  for (const bool on : {false, true}) {
    Settings client = settings_;
    client.traceFrames = on;
    Install(client);
    std::shared_ptr<TestConnector> owner;
    auto connection = Connect(owner);
    vex::Capture capture;
    EXPECT_EQ(Text(connection->Send(Request('e', "hi"), true)), "hi");
    std::vector<std::string> dumped;
    for (const auto& record : capture.Traces()) {
      if (record.text.find(" sent ") != std::string::npos ||
          record.text.find(" received ") != std::string::npos) {
        dumped.push_back(record.text);
      }
    }
    if (!on) {
      EXPECT_TRUE(dumped.empty()) << dumped.front();
      continue;
    }
    // The request is the object id, the method byte and the body; the reply echoes the body.
    ASSERT_EQ(dumped.size(), 2u);
    EXPECT_EQ(dumped[0].rfind(settings_.endpoint.substr(0, 4), 0), 0u) << dumped[0];
    EXPECT_NE(dumped[0].find(" sent request id="), std::string::npos) << dumped[0];
    EXPECT_NE(dumped[0].find(" length=7 bytes=00000000656869"), std::string::npos) << dumped[0];
    EXPECT_NE(dumped[1].find(" received reply id="), std::string::npos) << dumped[1];
    EXPECT_NE(dumped[1].find(" length=2 bytes=6869"), std::string::npos) << dumped[1];
  }
}

// A server connector that counts what it hears of its clients.
class CountingServer : public TestConnector {
 public:
  using Connector::Disconnected;
  void ClientConnected(std::shared_ptr<ConnectionHandler> /*handler*/) override { ++connected; }
  void Disconnected(std::shared_ptr<ConnectionHandler> /*handler*/) override { ++disconnected; }
  std::atomic<int> connected{0};
  std::atomic<int> disconnected{0};
};

// The server's end of the wire dump: with the setting on the server (and off on the client) the
// server traces the frames of the handshake, each request and its reply, over the socket and
// through the rings alike, and the refusal of a peer it turns away.
TEST_F(SocketBackendTest, ServerDumpsItsFramesWhenAsked) {
  for (const LinkKind link : {LinkKind::SharedMemory, LinkKind::Socket}) {
    SCOPED_TRACE(link == LinkKind::Socket ? "socket" : "shared memory");
    Settings server = settings_;
    server.traceFrames = true;
    server.link = link;
    Install(server);
    Serve();
    Install(settings_);
    std::vector<std::string> dumped;
    {
      vex::Capture capture;
      std::shared_ptr<TestConnector> owner;
      auto connection = Connect(owner);
      EXPECT_EQ(Text(connection->Send(Request('e', "hi"), true)), "hi");
      try {
        auto refused = std::make_shared<TestConnector>();
        refused->ConnectImpl("TEST", "", {"nope"});
        ADD_FAILURE() << "a module the server does not offer was accepted";
      } catch (const ConnectionError&) {
      }
      for (const auto& record : capture.Traces()) {
        if (record.text.find(" sent ") != std::string::npos ||
            record.text.find(" received ") != std::string::npos) {
          dumped.push_back(record.text);
        }
      }
    }
    const auto has = [&](const std::string& what) {
      return std::any_of(dumped.begin(), dumped.end(), [&](const std::string& line) {
        return line.find(what) != std::string::npos;
      });
    };
    EXPECT_TRUE(has(" received hello id=")) << ::testing::PrintToString(dumped);
    EXPECT_TRUE(has(" sent hello-ack id=")) << ::testing::PrintToString(dumped);
    EXPECT_TRUE(has(" received request id=") && has(" length=7 bytes=00000000656869"))
        << ::testing::PrintToString(dumped);
    EXPECT_TRUE(has(" sent reply id=") && has(" length=2 bytes=6869"))
        << ::testing::PrintToString(dumped);
    // The refusal's text, as the refused client reads it.
    EXPECT_TRUE(has(" sent error id=0")) << ::testing::PrintToString(dumped);
    server_.reset();
  }
}

// A status request is answered by the runtime with what each client connection did: the calls
// it made (and the one running now), the stubs it holds, its link. The request itself is no
// client: the owner hears nothing of it, and the next report does not count it.
TEST_F(SocketBackendTest, StatusCountsEachClientsCallsAndIsNoClientItself) {
  auto server = std::make_shared<CountingServer>();
  Register(*server);
  std::shared_ptr<TestConnector> ownerA;
  std::shared_ptr<TestConnector> ownerB;
  auto a = Connect(ownerA);
  auto b = Connect(ownerB);
  const int calls[] = {3, 5};
  for (int i = 0; i < calls[0]; ++i) EXPECT_EQ(Text(a->Send(Request('e', "a"), true)), "a");
  for (int i = 0; i < calls[1]; ++i) EXPECT_EQ(Text(b->Send(Request('e', "b"), true)), "b");
  ASSERT_TRUE(Eventually([&] { return server->connected == 2; }));

  // One call of A held in the stub: in flight, and not yet answered.
  const int before = gate_->received;
  std::thread held([&] { EXPECT_EQ(Text(a->Send(Request('h', "held"), true)), "held"); });
  ASSERT_TRUE(Eventually([&] { return gate_->received > before; }));
  ServerStatus status = QueryServerStatus("TEST", settings_);
  gate_->Open();
  held.join();

  EXPECT_EQ(status.service, "TEST");
  EXPECT_EQ(status.processId, detail::CurrentProcessId());
  ASSERT_FALSE(status.links.empty());
#ifdef _WIN32
  EXPECT_EQ(status.endpoint.rfind("tcp:127.0.0.1:", 0), 0u) << status.endpoint;
  EXPECT_EQ(status.links.front(), "tcp");
#else
  EXPECT_EQ(status.endpoint, settings_.endpoint);
  EXPECT_EQ(status.links.front(), "unix");
#endif
  ASSERT_EQ(status.clientCount, 2u);
  ASSERT_EQ(status.clients.size(), 2u);
  // Oldest first: A, then B.
  for (std::size_t i = 0; i < 2; ++i) {
    const ClientStatus& client = status.clients[i];
    SCOPED_TRACE(client.peer);
    EXPECT_EQ(client.callsAnswered, static_cast<std::uint64_t>(calls[i]));
    EXPECT_EQ(client.callsInFlight, i == 0 ? 1u : 0u);
    EXPECT_EQ(client.stubs, 1u) << "object id 0";
    EXPECT_EQ(client.proxies, 0u);
    // The best link the server offers, which these clients took.
    EXPECT_EQ(client.link, status.links.back());
    EXPECT_FALSE(client.peer.empty());
  }

  status = QueryServerStatus("TEST", settings_);
  ASSERT_EQ(status.clients.size(), 2u) << "the earlier status request is no client";
  EXPECT_EQ(status.clients[0].callsAnswered, static_cast<std::uint64_t>(calls[0] + 1));
  EXPECT_EQ(status.clients[0].callsInFlight, 0u);
  EXPECT_EQ(server->connected, 2);
  EXPECT_EQ(server->disconnected, 0);
  EXPECT_THROW(QueryServerStatus("OTHER", settings_, settings_.endpoint), ConnectionError);
  server->DetachFromBackends();
}

#ifndef _WIN32
// A server that predates status requests ignores the bit and acks a connection that grants it
// not: the client says so and closes without sending anything more.
TEST_F(SocketBackendTest, StatusOfAServerThatPredatesItIsAClearErrorAndNothingMore) {
  const std::string path = dir_ + "/old.sock";
  auto listener = detail::Listener::Listen(detail::ParseEndpoint("unix:" + path), "TEST");
  std::string afterAck = "not read";
  std::thread old([&] {
    std::unique_ptr<detail::Socket> peer = listener->Accept(10s);
    if (!peer) return;
    detail::FrameReader reader;
    detail::FrameReader::Frame hello;
    std::string error;
    const detail::Deadline deadline = std::chrono::steady_clock::now() + 10s;
    if (StatusOf(reader.Next(*peer, detail::kMaxHandshakeBytes, deadline, hello), error) !=
        detail::FrameReader::Status::Frame) {
      return;
    }
    const std::vector<std::uint8_t> ack =
        detail::HelloAckFrame(detail::HelloAck{detail::kProtocolVersion, "OLD", 0});
    detail::FrameHeader header = detail::DecodeHeader(ack.data(), ack.size(), UINT32_MAX).header;
    detail::WriteFrame(*peer, header, ack.data() + detail::kFrameHeaderSize);
    std::uint8_t byte = 0;
    std::size_t got = 0;
    const auto read = peer->ReadSome(&byte, 1, deadline, got);
    afterAck = read == detail::Socket::ReadStatus::End ? "closed" : "more bytes";
  });
  try {
    QueryServerStatus("TEST", settings_, "unix:" + path);
    ADD_FAILURE() << "an old server's ack taken for a status";
  } catch (const ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("predates status requests"), std::string::npos)
        << e.what();
  }
  old.join();
  EXPECT_EQ(afterAck, "closed");
}
#endif

// With nothing at the endpoint the client's error suggests the server is not running; a failure
// of another kind does not.
TEST_F(SocketBackendTest, UnreachableEndpointAsksWhetherTheServerRuns) {
  // A port nobody listens on: taken, then given back.
  std::uint16_t freePort = 0;
  {
    auto listener = detail::Listener::Listen(detail::ParseEndpoint("tcp:127.0.0.1:0"), "TEST");
    freePort = listener->Bound().port;
  }
  struct Case {
    const char* name;
    std::string selector;
    bool hint;
  };
  std::vector<Case> cases = {
      {"refused on TCP", "tcp:127.0.0.1:" + std::to_string(freePort), true},
  };
#ifndef _WIN32
  cases.push_back({"no socket file", "unix:" + dir_ + "/absent.sock", true});
  cases.push_back(
      {"a path too long for a socket", "unix:" + dir_ + "/" + std::string(200, 'x'), false});
#endif
  for (const Case& c : cases) {
    auto owner = std::make_shared<TestConnector>();
    try {
      owner->ConnectImpl("TEST", c.selector, {"test"});
      ADD_FAILURE() << c.name << ": connected";
    } catch (const ConnectionError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("service TEST: cannot reach " + c.selector + ": ", 0), 0u)
          << c.name << ": " << text;
      const std::string hint = "; is the server running?";
      const bool hinted = text.size() > hint.size() &&
                          text.compare(text.size() - hint.size(), hint.size(), hint) == 0;
      EXPECT_EQ(hinted, c.hint) << c.name << ": " << text;
    }
  }
}

// Whether a socket's peer has hung up is seen without a read, on every system: the waits of the
// shared-memory link ask it to notice a dead peer. Bytes waiting to be read are no hang-up.
TEST_F(SocketBackendTest, PeerHungUpSeesTheFarEndGoButNotBytesWaiting) {
  auto listener = detail::Listener::Listen(detail::ParseEndpoint("tcp:127.0.0.1:0"), "TEST");
  auto client = detail::Socket::Connect(listener->Bound());
  auto server = listener->Accept(5s);
  ASSERT_TRUE(server);
  EXPECT_FALSE(client->PeerHungUp()) << "nothing to read";
  detail::FrameHeader header;
  header.kind = detail::FrameKind::Request;
  detail::WriteFrame(*server, header, nullptr);
  // Time for the bytes to arrive; were they late, the check would hold all the same.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(client->PeerHungUp()) << "bytes to read";
  // Taken before the far end goes: Windows tells a hang-up behind unread bytes only once they
  // are read (the link's sockets carry nothing once the rings are set up).
  std::uint8_t bytes[detail::kFrameHeaderSize];
  std::size_t got = 0;
  for (std::size_t have = 0; have < sizeof bytes; have += got) {
    ASSERT_EQ(client->ReadSome(bytes + have, sizeof bytes - have, detail::Clock::now() + 5s, got),
              detail::Socket::ReadStatus::Data);
  }
  server.reset();
  const auto limit = std::chrono::steady_clock::now() + 5s;
  while (!client->PeerHungUp() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(client->PeerHungUp());
}

#ifndef _WIN32
// A client's frame goes out whole however little the socket takes at a time: on a socket that
// does not block, every send is short or finds no room, and each goes on where the last stopped,
// across the header's end and into the payload.
TEST(SocketPlatformTest, SendBlockingGoesOnWhereEachShortSendStopped) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  asio::error_code ec;
  detail::SetBlocking(ends[0], false, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::vector<std::uint8_t> head(7);
  std::vector<std::uint8_t> payload(std::size_t{2} * 1024 * 1024 + 3);
  for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<std::uint8_t>(200 + i);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<std::uint8_t>((i * 31) % 251);
  }
  std::vector<std::uint8_t> received;
  std::thread reader([&] {
    // Small reads, so that the sender finds the socket full again and again.
    std::uint8_t chunk[1500];
    for (;;) {
      const ssize_t got = ::read(ends[1], chunk, sizeof chunk);
      if (got <= 0) return;
      received.insert(received.end(), chunk, chunk + got);
    }
  });
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(payload)};
  const std::size_t sent = detail::SendBlocking(ends[0], buffers.data(), buffers.size(), ec);
  ::shutdown(ends[0], SHUT_WR);
  reader.join();
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(sent, head.size() + payload.size());
  std::vector<std::uint8_t> expected = head;
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_TRUE(received == expected) << received.size() << " bytes of " << expected.size();
}
#endif

TEST_F(SocketBackendTest, OversizedRequestClosesOnlyThatConnection) {
  settings_.maxFrameBytes = 1024;
  Install(settings_);
  Serve();
  Settings generous = settings_;
  generous.maxFrameBytes = 1 << 20;
  Install(generous);  // clients that allow themselves more than the server accepts
  std::shared_ptr<TestConnector> big;
  std::shared_ptr<TestConnector> small;
  auto bigConnection = Connect(big);
  auto smallConnection = Connect(small);
  EXPECT_THROW(bigConnection->Send(Request('e', std::string(4096, 'b')), true), ConnectionError);
  EXPECT_EQ(Text(smallConnection->Send(Request('e', "fine"), true)), "fine");
}

// Sockets that never complete a handshake do not take the places of real clients: with room
// for two connections, idle peers up to and beyond that leave a client free to connect.
TEST_F(SocketBackendTest, IdlePeersDoNotTakeTheConnectionSlots) {
  settings_.maxConnections = 2;
  Install(settings_);
  Serve();
  detail::Endpoint where;
#ifdef _WIN32
  const auto published = detail::ReadTcpPublication(endpointFile_);
  ASSERT_TRUE(published);
  where = detail::ParseEndpoint("tcp:127.0.0.1:" + std::to_string(published->port));
#else
  where = detail::ParseEndpoint(settings_.endpoint);
#endif
  for (const std::size_t idle : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    std::vector<std::unique_ptr<detail::Socket>> peers;
    for (std::size_t i = 0; i < idle; ++i) peers.push_back(detail::Socket::Connect(where));
    std::this_thread::sleep_for(50ms);  // let the server take them in
    std::shared_ptr<TestConnector> owner;
    auto connection = Connect(owner);
    EXPECT_EQ(Text(connection->Send(Request('e', "in"), true)), "in") << idle << " idle peers";
  }
}

// Exactly as many connections as allowed are served, whichever link they take; the one past them
// is refused with the reason, and once one leaves the next client takes its place.
TEST_F(SocketBackendTest, TheConnectionPastTheLimitIsRefusedWithTheReason) {
  constexpr std::size_t kLimit = 3;
  for (const LinkKind link : {LinkKind::SharedMemory, LinkKind::Socket}) {
    SCOPED_TRACE(link == LinkKind::Socket ? "socket" : "shared memory");
    settings_.maxConnections = kLimit;
    settings_.link = link;
    Install(settings_);
    Serve();
    std::vector<std::shared_ptr<TestConnector>> owners(kLimit + 1);
    std::vector<std::shared_ptr<ConnectionHandler>> connections;
    for (std::size_t i = 0; i < kLimit; ++i) connections.push_back(Connect(owners[i]));
    for (const auto& connection : connections) {
      EXPECT_EQ(Text(connection->Send(Request('e', "in"), true)), "in");
    }
    try {
      Connect(owners[kLimit]);
      ADD_FAILURE() << "connection " << kLimit + 1 << " was admitted";
    } catch (const ConnectionError& e) {
      EXPECT_NE(std::string(e.what()).find("refused the connection: 3 connections open, the "
                                           "limit is 3"),
                std::string::npos)
          << e.what();
    }
    connections.pop_back();  // the last one leaves
    owners[kLimit - 1].reset();
    // The server sees the client leave on its loop, a moment later.
    EXPECT_TRUE(Eventually([&] {
      try {
        connections.push_back(Connect(owners[kLimit]));
        return true;
      } catch (const ConnectionError&) {
        return false;
      }
    }));
    connections.clear();
    owners.clear();
    server_.reset();
  }
}

#ifdef __linux__
// The highest descriptor this process has open.
int HighestDescriptor() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// A server whose process has no descriptor left refuses a new client at once, with the reason
// (its listener keeps a spare descriptor for that), instead of leaving it in the queue until it
// gives up; once descriptors are free again it serves.
TEST_F(SocketBackendTest, AServerOutOfDescriptorsRefusesAtOnceAndServesOnceTheyAreBack) {
  // Over the socket link: a shared-memory set-up closes its mapping's descriptor once the client
  // has it, at a moment of the server's choosing, which could hand the accept a descriptor after
  // the test took them all.
  settings_.link = LinkKind::Socket;
  Install(settings_);
  Serve();
  std::shared_ptr<TestConnector> warm;
  EXPECT_EQ(Text(Connect(warm)->Send(Request('e', "warm"), true)), "warm");
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Every descriptor below a limit just above those in use is taken.
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(HighestDescriptor()) + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
  const int noDescriptor = errno;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir_ + "/test.sock";
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool connected =
      ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  detail::Hello hello;
  hello.service = "TEST";
  hello.modules = {"test"};
  detail::FrameHeader header;
  header.kind = detail::FrameKind::Hello;
  const std::vector<std::uint8_t> payload = detail::EncodeHello(hello);
  header.length = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> frame(detail::kFrameHeaderSize);
  detail::EncodeHeader(header, frame.data());
  frame.insert(frame.end(), payload.begin(), payload.end());
  (void)!::send(client, frame.data(), frame.size(), MSG_NOSIGNAL);
  // What came back within 5 s: a whole frame, or nothing.
  std::vector<std::uint8_t> answer;
  const auto limit = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    const auto frameNow = detail::DecodeFrame(answer.data(), answer.size(), 1 << 16);
    if (frameNow.status != detail::DecodeStatus::Incomplete) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - std::chrono::steady_clock::now());
    pollfd pfd{client, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    std::uint8_t chunk[512];
    const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    answer.insert(answer.end(), chunk, chunk + got);
  }
  for (const int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ::close(client);

  EXPECT_EQ(noDescriptor, EMFILE);
  ASSERT_TRUE(connected);
  const auto refusal = detail::DecodeFrame(answer.data(), answer.size(), 1 << 16);
  ASSERT_EQ(refusal.status, detail::DecodeStatus::Complete) << answer.size() << " bytes came";
  EXPECT_EQ(refusal.header.kind, detail::FrameKind::Error);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(refusal.payload), refusal.header.length)
                .find("the server has no descriptor left for another connection"),
            std::string::npos);
  std::shared_ptr<TestConnector> later;
  EXPECT_EQ(Text(Connect(later)->Send(Request('e', "back"), true)), "back");
}
#endif

// The owner hears of the end of a client connection only if it heard of its start: a connection
// whose stub could not be made was never the owner's.
TEST_F(SocketBackendTest, OnlyAnnouncedConnectionsAreReportedGone) {
  enum class Factory { Throws, MakesNone, Works };
  std::atomic<Factory> factory{Factory::Throws};
  auto server = std::make_shared<CountingServer>();
  server->RegisterServerImpl(
      "TEST", false, "Echo", nullptr,
      [&factory](void*, int, const std::shared_ptr<ConnectionHandler>&) -> std::shared_ptr<IStub> {
        if (factory == Factory::Throws) throw std::runtime_error("no stub today");
        if (factory == Factory::MakesNone) return nullptr;
        return std::make_shared<EchoStub>();
      },
      {"test"});
  for (const Factory failing : {Factory::Throws, Factory::MakesNone}) {
    factory = failing;
    std::shared_ptr<TestConnector> owner;
    EXPECT_THROW(Connect(owner), ConnectionError);
  }
  factory = Factory::Works;
  {
    std::shared_ptr<TestConnector> owner;
    auto connection = Connect(owner);
    EXPECT_EQ(Text(connection->Send(Request('e', "in"), true)), "in");
  }  // the client leaves
  EXPECT_TRUE(Eventually([&] { return server->disconnected > 0; }));
  EXPECT_EQ(server->connected, 1);
  EXPECT_EQ(server->disconnected, 1);
  server->DetachFromBackends();
}

#ifdef __linux__
// The threads of this process, as the system counts them.
std::size_t ThreadsNow() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Once the connector that serves has left its backends, or the backend is gone, so are the
// server's threads: none of them is left to run on while the program goes on, or ends and
// destroys what they use. Also when the last thing that held the server was the accept that its
// end cancelled, which runs on one of those threads. A connector whose last reference goes on a
// server thread (one that was just telling it of a client's end) ends there, without waiting for
// that very connection, and the threads go once it has.
TEST_F(SocketBackendTest, AServersThreadsEndWithIt) {
  enum class End { Detached, ConnectorGoneAsItsClientLeaves, BackendGone };
  const std::vector<std::pair<const char*, End>> endings = {
      {"detached from its backends", End::Detached},
      {"connector gone as its client leaves", End::ConnectorGoneAsItsClientLeaves},
      {"backend gone", End::BackendGone}};
  // A thread made and ended first: the thread sanitizer starts a thread of its own with the
  // process's second, which would otherwise count as one the server left.
  std::thread([] {}).join();
  for (const auto& [how, end] : endings) {
    SCOPED_TRACE(how);
    for (int round = 0; round < 20; ++round) {
      kept_.clear();
      SetBackend(nullptr);
      const std::size_t before = ThreadsNow();
      Install(settings_);
      Serve();
      {
        std::shared_ptr<TestConnector> owner;
        auto connection = Connect(owner);
        ASSERT_EQ(Text(connection->Send(Request('e', "x"), true)), "x");
      }
      switch (end) {
        case End::Detached:
          server_->DetachFromBackends();
          ASSERT_EQ(ThreadsNow(), before) << "round " << round;
          break;
        case End::ConnectorGoneAsItsClientLeaves:
          server_.reset();
          ASSERT_TRUE(Eventually([&] { return ThreadsNow() == before; })) << "round " << round;
          break;
        case End::BackendGone:
          kept_.clear();
          SetBackend(nullptr);
          ASSERT_EQ(ThreadsNow(), before) << "round " << round;
          break;
      }
      server_.reset();
    }
  }
}
#endif

// A stub may end its own server from inside a request: withdraw the service, make the connector
// forget its backends (which closes the very connection the request came on), or drop the last
// reference to the connector. The request returns, nothing waits for itself (nor for the other
// connections its thread serves: there are more of them than the server has threads), and the
// client's call ends with its reply or a ConnectionError.
TEST_F(SocketBackendTest, AStubMayTearItsServerDownFromInsideItsRequest) {
  const std::vector<std::pair<const char*, void (*)(std::shared_ptr<TestConnector>&)>> endings = {
      {"unregistered", [](std::shared_ptr<TestConnector>& s) { s->UnregisterServerImpl(); }},
      {"detached", [](std::shared_ptr<TestConnector>& s) { s->DetachFromBackends(); }},
      {"connector gone", [](std::shared_ptr<TestConnector>& s) { s.reset(); }},
  };
  // On its first request, or on a busy connection's (which a thread of its own serves by then).
  for (const auto& [how, end] : endings) {
    for (const int endAt : {1, 300}) {
      SCOPED_TRACE(std::string(how) + ", request " + std::to_string(endAt));
      settings_.link = endAt == 1 ? LinkKind::SharedMemory : LinkKind::Socket;
      Install(settings_);
      struct Shared {
        std::shared_ptr<TestConnector> server;
        void (*end)(std::shared_ptr<TestConnector>&) = nullptr;
        int endAt = 1;
        std::atomic<int> requests{0};
        std::atomic<bool> returned{false};
      } shared;
      // Ends the server on request endAt, then answers like EchoStub.
      class EndingStub final : public IStub {
       public:
        explicit EndingStub(Shared& shared) : shared_(shared) {}
        int GetObjectId() override { return 0; }
        void* GetInstancePointer() override { return nullptr; }
        std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                            std::shared_ptr<ConnectionHandler> handler) override {
          if (++shared_.requests == shared_.endAt) {
            shared_.end(shared_.server);
            shared_.returned = true;
          }
          return echo_.Receive(std::move(request), std::move(handler));
        }
        void IncreaseReferenceCount() override {}
        int DecreaseReferenceCount(int) override { return 1; }
        bool LogCall(std::uint32_t) override { return true; }

       private:
        Shared& shared_;
        EchoStub echo_;
      };
      shared.end = end;
      shared.endAt = endAt;
      shared.server = std::make_shared<TestConnector>();
      shared.server->RegisterServerImpl(
          "TEST", false, "Echo", &shared,
          [](void* instance, int,
             const std::shared_ptr<ConnectionHandler>&) -> std::shared_ptr<IStub> {
            return std::make_shared<EndingStub>(*static_cast<Shared*>(instance));
          },
          {"test"});
      std::vector<std::shared_ptr<TestConnector>> others(detail::ServerThreadCount());
      std::vector<std::shared_ptr<ConnectionHandler>> idle;
      idle.reserve(others.size());
      for (auto& other : others) idle.push_back(Connect(other));
      std::shared_ptr<TestConnector> owner;
      auto connection = Connect(owner);
      for (int i = 1; i < endAt; ++i) connection->Send(Request('e', "busy"), true);
      try {
        EXPECT_EQ(Text(connection->Send(Request('e', "last"), true)), "last");
      } catch (const ConnectionError&) {
        // The connection closed under the reply: a fine end too.
      }
      EXPECT_TRUE(Eventually([&] { return shared.returned.load(); }));
      connection.reset();
      owner.reset();
      idle.clear();
      others.clear();
      shared.server.reset();
    }
  }
}

TEST_F(SocketBackendTest, StaleSocketIsReplacedAndALiveServerIsNot) {
#ifndef _WIN32
  {
    // A socket file left behind by a server that died: bound, never unlinked, nobody listening.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir_ + "/test.sock";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
#endif
  ASSERT_NO_THROW(Serve());
  auto rival = std::make_shared<TestConnector>();
  try {
    rival->RegisterServerImpl("TEST", false, "Echo", nullptr,
                              [](void*, int, const std::shared_ptr<ConnectionHandler>&) {
                                return std::make_shared<EchoStub>();
                              },
                              {"test"});
    FAIL() << "a second server took the endpoint";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("service TEST is already served at " +
                                         settings_.endpoint.substr(0, 4)),
              std::string::npos)
        << e.what();
  }
  std::shared_ptr<TestConnector> owner;
  EXPECT_EQ(Text(Connect(owner)->Send(Request('e', "still"), true)), "still");
}

TEST_F(SocketBackendTest, UnregisterStopsNewConnectionsButKeepsExistingOnes) {
  Serve();
  std::shared_ptr<TestConnector> owner;
  auto connection = Connect(owner);
  server_->UnregisterServerImpl();
  EXPECT_FALSE(std::filesystem::exists(endpointFile_));
  EXPECT_EQ(Text(connection->Send(Request('e', "kept"), true)), "kept");
  std::shared_ptr<TestConnector> late;
  EXPECT_THROW(Connect(late), ConnectionError);
}

// One process serves two services at two places and reaches each where its own setting says,
// whatever the process-wide endpoint names.
TEST_F(SocketBackendTest, EachServiceAtTheEndpointOfItsOwn) {
  Settings settings = settings_;
  settings.endpoint = "tcp:127.0.0.1:1";  // nobody listens there
#ifdef _WIN32
  settings.serviceEndpoints = {{"TEST", "tcp:127.0.0.1:0"}, {"OTHER", "tcp:127.0.0.1:0"}};
#else
  settings.serviceEndpoints = {{"TEST", "unix:" + dir_ + "/test-own.sock"},
                               {"OTHER", "unix:" + dir_ + "/other-own.sock"}};
#endif
  Install(settings);
  std::vector<std::shared_ptr<TestConnector>> servers;
  for (const char* service : {"TEST", "OTHER"}) {
    servers.push_back(std::make_shared<TestConnector>());
    servers.back()->RegisterServerImpl(service, false, "Echo", nullptr,
                                       [](void*, int, const std::shared_ptr<ConnectionHandler>&) {
                                         return std::make_shared<EchoStub>();
                                       },
                                       {"test"});
  }
#ifndef _WIN32
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/test-own.sock"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/other-own.sock"));
#endif
  // A client of its own settings, as another program would have them.
  Install(settings);
  for (const char* service : {"TEST", "OTHER"}) {
    SCOPED_TRACE(service);
    auto owner = std::make_shared<TestConnector>();
    auto connection = owner->ConnectImpl(service, "", {"test"});
    EXPECT_EQ(Text(connection->Send(Request('e', service), true)), service);
  }
  // A service without a setting of its own goes to the process-wide endpoint.
  auto owner = std::make_shared<TestConnector>();
  EXPECT_THROW(owner->ConnectImpl("THIRD", "", {"test"}), ConnectionError);
  for (auto& server : servers) server->UnregisterServerImpl();
}

// Stopping a server withdraws its service and closes its connections once their running
// requests are done; a request still running is answered first.
TEST_F(SocketBackendTest, StopServingWithdrawsTheServiceAndClosesTheConnectionsAfterTheirCalls) {
  Serve();
  std::shared_ptr<TestConnector> owner;
  auto connection = Connect(owner);
  auto held = std::async(std::launch::async,
                         [&] { return Text(connection->Send(Request('h', "held"), true)); });
  ASSERT_TRUE(Eventually([&] { return gate_->received == 1; }));
  auto stopped = std::async(std::launch::async, [&] {
    ServeHooks hooks;
    hooks.stopping = [&](const StopRequest&) { gate_->Open(); };
    return ServeUntilStopped(hooks);
  });
  RequestStop();
  EXPECT_EQ(held.get(), "held");
  EXPECT_EQ(stopped.get().what, "RequestStop");
  EXPECT_EQ(gate_->stubs, 0) << "every stub is gone on return";
  EXPECT_FALSE(std::filesystem::exists(endpointFile_));
  EXPECT_THROW(connection->Send(Request('e', "late"), true), ConnectionError);
  std::shared_ptr<TestConnector> late;
  EXPECT_THROW(Connect(late), ConnectionError);
  // What the program does next finds nothing left to withdraw.
  server_->UnregisterServerImpl();
}

TEST_F(SocketBackendTest, ClientRefusesModulesTheServerDoesNotOffer) {
  Serve();
  auto owner = std::make_shared<TestConnector>();
  EXPECT_THROW(owner->ConnectImpl("TEST", "", {"test", "unknown"}), ConnectionError);
  EXPECT_THROW(owner->ConnectImpl("OTHER", "", {"test"}), ConnectionError) << "wrong service";
}

TEST_F(SocketBackendTest, TcpNeedsThePublishedSecret) {
  settings_.endpoint = "tcp:127.0.0.1:0";
  Install(settings_);
  Serve();
  std::shared_ptr<TestConnector> owner;
  EXPECT_EQ(Text(Connect(owner)->Send(Request('e', "tcp"), true)), "tcp");

  // A client whose runtime directory has another secret is turned away: the server's proof does
  // not fit the secret it knows, so to this client it is not the server that published it.
  Settings elsewhere = settings_;
  elsewhere.runtimeDir = dir_ + "/elsewhere";
  std::filesystem::create_directory(elsewhere.runtimeDir);
  std::filesystem::permissions(elsewhere.runtimeDir, std::filesystem::perms::owner_all);
  const auto published = detail::ReadTcpPublication(settings_.runtimeDir + "/TEST.tcp");
  ASSERT_TRUE(published);
  const detail::FileHandle held =
      detail::WriteTcpPublication(elsewhere.runtimeDir + "/TEST.tcp",
                                  detail::TcpPublication{published->port, detail::MakeSecret()});
  Install(elsewhere);
  std::shared_ptr<TestConnector> stranger;
  try {
    Connect(stranger);
    FAIL() << "a client with another secret got in";
  } catch (const ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("failed to prove that it knows the published secret"),
              std::string::npos)
        << e.what();
  }
}

// A TCP listener standing in for whoever took a port: it takes one connection, hands it to
// `answer` and records every byte the client sent, until the client hangs up.
class PortHolder {
 public:
  using Answer = std::function<void(detail::Socket&)>;
  explicit PortHolder(Answer answer)
      : listener_(detail::Listener::Listen(detail::ParseEndpoint("tcp:127.0.0.1:0"), "TEST")),
        thread_([this, answer = std::move(answer)] { Run(answer); }) {}
  ~PortHolder() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t Port() const { return listener_->Bound().port; }
  // Waits for the connection to end; what the client sent, frame by frame.
  std::vector<detail::FrameReader::Frame> Received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void Run(const Answer& answer) {
    auto peer = listener_->Accept(5s);
    if (!peer) return;
    detail::FrameReader reader;
    const detail::Deadline deadline(detail::Clock::now() + 5s);
    for (bool first = true;; first = false) {
      detail::FrameReader::Frame frame;
      std::string error;
      if (StatusOf(reader.Next(*peer, detail::kMaxHandshakeBytes, deadline, frame), error) !=
          detail::FrameReader::Status::Frame) {
        break;
      }
      received_.push_back(frame);
      if (first) answer(*peer);
    }
    peer->Shutdown();
  }

  std::unique_ptr<detail::Listener> listener_;
  std::vector<detail::FrameReader::Frame> received_;
  std::thread thread_;
};

bool Contains(const detail::FrameReader::Frame& frame, const std::string& text) {
  const std::uint8_t* begin = frame.payload->Data();
  const std::uint8_t* end = begin + frame.payload->Size();
  return std::search(begin, end, text.begin(), text.end()) != end;
}

void WriteFrame(detail::Socket& socket, detail::FrameKind kind,
                const std::vector<std::uint8_t>& payload) {
  detail::WriteFrame(socket,
                     detail::FrameHeader{static_cast<std::uint32_t>(payload.size()), 0, kind},
                     payload.data());
}

// The published secret goes to the published port only: a client pointed at some other port
// has nothing to prove there, and the secret itself never travels anyway.
TEST_F(SocketBackendTest, TheSecretGoesToThePublishedPortOnly) {
  settings_.endpoint = "tcp:127.0.0.1:0";
  Install(settings_);
  Serve();
  const auto published = detail::ReadTcpPublication(settings_.runtimeDir + "/TEST.tcp");
  ASSERT_TRUE(published);

  PortHolder elsewhere([](detail::Socket& peer) {
    detail::Challenge challenge;
    challenge.nonce.fill(1);
    WriteFrame(peer, detail::FrameKind::Challenge, detail::EncodeChallenge(challenge));
  });
  const std::string where = "tcp:127.0.0.1:" + std::to_string(elsewhere.Port());
  auto owner = std::make_shared<TestConnector>();
  EXPECT_THROW(owner->ConnectImpl("TEST", where, {"test"}), ConnectionError);
  const auto received = elsewhere.Received();
  ASSERT_EQ(received.size(), 1u) << "the client sent more than its hello";
  const detail::HelloResult decoded =
      detail::DecodeHello(received[0].payload->Data(), received[0].payload->Size());
  ASSERT_EQ(decoded.status, detail::DecodeStatus::Complete) << decoded.error;
  EXPECT_EQ(decoded.hello.service, "TEST");
  EXPECT_FALSE(Contains(received[0], published->secret));
}

// A server that died leaves its publication behind, and any process may bind the port it names.
// A client that reaches such an impostor fails in its handshake, whatever the impostor answers,
// and has sent it nothing but a hello with a fresh random nonce.
TEST_F(SocketBackendTest, AClientFailsAtAnImpostorOnThePublishedPort) {
  settings_.endpoint = "tcp:127.0.0.1:0";
  Install(settings_);
  const std::string secret = detail::MakeSecret();
  std::filesystem::create_directories(settings_.runtimeDir);
  std::filesystem::permissions(settings_.runtimeDir, std::filesystem::perms::owner_all);
  struct Case {
    const char* name;
    PortHolder::Answer answer;
  };
  const std::vector<Case> cases = {
      {"a challenge with a made-up proof",
       [](detail::Socket& peer) {
         detail::Challenge challenge;
         challenge.nonce.fill(7);
         challenge.proof.fill(9);
         WriteFrame(peer, detail::FrameKind::Challenge, detail::EncodeChallenge(challenge));
       }},
      {"an ack",
       [](detail::Socket& peer) {
         WriteFrame(peer, detail::FrameKind::HelloAck,
                    detail::EncodeHelloAck(detail::HelloAck{detail::kProtocolVersion, "x"}));
       }},
      {"a reply", [](detail::Socket& peer) { WriteFrame(peer, detail::FrameKind::Reply, {1}); }},
      {"silence, then a close", [](detail::Socket& peer) { peer.Shutdown(); }},
  };
  std::vector<detail::Nonce> nonces;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortHolder impostor(c.answer);
    // Held, as a live server holds its publication: the impostor is met at the handshake.
    const detail::FileHandle held = detail::WriteTcpPublication(
        settings_.runtimeDir + "/TEST.tcp", detail::TcpPublication{impostor.Port(), secret});
    std::shared_ptr<TestConnector> owner;
    EXPECT_THROW(Connect(owner), ConnectionError);
    const auto received = impostor.Received();
    ASSERT_EQ(received.size(), 1u) << "the client sent more than its hello";
    EXPECT_EQ(received[0].header.kind, detail::FrameKind::Hello);
    EXPECT_FALSE(Contains(received[0], secret));
    const detail::HelloResult hello =
        detail::DecodeHello(received[0].payload->Data(), received[0].payload->Size());
    ASSERT_EQ(hello.status, detail::DecodeStatus::Complete) << hello.error;
    nonces.push_back(hello.hello.nonce);
  }
  std::sort(nonces.begin(), nonces.end());
  EXPECT_EQ(std::adjacent_find(nonces.begin(), nonces.end()), nonces.end()) << "a nonce came twice";
}

// A refused client is told why by the server.
TEST_F(SocketBackendTest, ARefusedClientHearsTheReason) {
  Serve();
  auto owner = std::make_shared<TestConnector>();
  try {
    owner->ConnectImpl("TEST", "", {"test", "unknown"});
    FAIL() << "a module the server does not offer was granted";
  } catch (const ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "refused the connection: asked for module \"unknown\", which this server does "
                  "not offer"),
              std::string::npos)
        << e.what();
  }
}

// One TCP server per service and runtime directory, whatever port another would take: a second
// one is refused while the first lives, and leaves the first one's publication as it was.
TEST_F(SocketBackendTest, SecondTcpServerIsRefusedAndTheFirstGoesOn) {
  ServeTcp();
  const auto first = detail::ReadTcpPublication(PublicationPath());
  ASSERT_TRUE(first);
  std::uint16_t unusedPort = 0;
  {
    auto probe = detail::Listener::Listen(detail::ParseEndpoint("tcp:127.0.0.1:0"), "PROBE");
    unusedPort = probe->Bound().port;
  }
  const Settings firstSettings = settings_;
  for (const std::string& rivalEndpoint :
       {"tcp:127.0.0.1:" + std::to_string(unusedPort), std::string("tcp:127.0.0.1:0")}) {
    SCOPED_TRACE(rivalEndpoint);
    Settings rivalSettings = firstSettings;
    rivalSettings.endpoint = rivalEndpoint;
    Install(rivalSettings);
    {
      auto rival = std::make_shared<TestConnector>();
      try {
        Register(*rival);
        FAIL() << "a second server of TEST started";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "service TEST is already served at tcp:127.0.0.1:" + std::to_string(first->port));
      }
    }
    bool running = false;
    const auto after = detail::ReadTcpPublication(PublicationPath(), running);
    ASSERT_TRUE(after) << "the rival took the publication with it";
    EXPECT_EQ(after->port, first->port);
    EXPECT_EQ(after->secret, first->secret);
    EXPECT_TRUE(running);
    Install(firstSettings);
    std::shared_ptr<TestConnector> owner;
    EXPECT_EQ(Text(Connect(owner)->Send(Request('e', "first"), true)), "first");
  }
}

// A server that other machines can reach says once that its calls go unencrypted, however often
// it starts serving; the setting that says this is meant keeps it quiet.
TEST_F(SocketBackendTest, AServerReachableFromOtherMachinesWarnsOnceUnlessToldItIsMeant) {
  for (const bool meant : {false, true}) {
    SCOPED_TRACE(meant ? "meant" : "not said");
    settings_.endpoint = "tcp:0.0.0.0:0";
    settings_.serveBeyondLoopback = meant;
    Install(settings_);
    vex::Capture capture;
    for (int round = 0; round < 2; ++round) {
      Serve();
      server_->UnregisterServerImpl();
    }
    std::size_t warned = 0;
    for (const vex::Record& warning : capture.Warnings()) {
      if (warning.text.find("which other machines can reach") != std::string::npos) ++warned;
    }
    EXPECT_EQ(warned, meant ? 0u : 1u);
  }
}

// A publication that nobody holds was left by a server that died; whoever has its port now gets
// no connection from a client, with the port taken from the file or named to the client.
TEST_F(SocketBackendTest, StalePublicationIsNotFollowed) {
  settings_.endpoint = "tcp:127.0.0.1:0";
  Install(settings_);
  auto squatter = detail::Listener::Listen(detail::ParseEndpoint("tcp:127.0.0.1:0"), "TEST");
  const std::string port = std::to_string(squatter->Bound().port);
  detail::RuntimeDirectory(settings_, true);
  detail::WriteTcpPublication(PublicationPath(),
                              detail::TcpPublication{squatter->Bound().port, detail::MakeSecret()})
      .Close();
  for (const std::string& selector : {std::string(), "tcp:127.0.0.1:" + port}) {
    SCOPED_TRACE(selector);
    auto owner = std::make_shared<TestConnector>();
    try {
      owner->ConnectImpl("TEST", selector, {"test"});
      FAIL() << "connected";
    } catch (const ConnectionError& e) {
      EXPECT_NE(std::string(e.what()).find("its server is not running (stale publication"),
                std::string::npos)
          << e.what();
    }
  }
  // A connection made would be waiting to be accepted by now.
  EXPECT_FALSE(squatter->Accept(100ms)) << "a client connected to the stale port";
}

TEST_F(SocketBackendTest, OrderlyTcpExitTakesThePublicationAndFreesTheService) {
  const std::vector<std::pair<const char*, void (*)(std::shared_ptr<TestConnector>&)>> exits = {
      {"unregistered", [](std::shared_ptr<TestConnector>& s) { s->UnregisterServerImpl(); }},
      {"connector gone", [](std::shared_ptr<TestConnector>& s) { s.reset(); }},
  };
  for (const auto& [how, stop] : exits) {
    SCOPED_TRACE(how);
    ServeTcp();
    ASSERT_TRUE(std::filesystem::exists(PublicationPath()));
    stop(server_);
    EXPECT_FALSE(std::filesystem::exists(PublicationPath()));
    const std::string lock = PublicationPath() + ".lock";
    if (std::filesystem::exists(lock)) {
      EXPECT_TRUE(detail::TryLockFile(detail::OpenLockFile(lock), true)) << "still locked";
    }
    server_.reset();
  }
}

// ---------------------------------------------------------------------------------------------
// The shared-memory link (Linux over the Unix socket, Windows over loopback TCP)

// Traces on while it lives, so that a Capture sees which link a connection took.
class Tracing {
 public:
  Tracing() : was_(vex::TraceLevel()) { vex::SetTraceLevel(2); }
  ~Tracing() { vex::SetTraceLevel(was_); }
  Tracing(const Tracing&) = delete;
  Tracing& operator=(const Tracing&) = delete;

 private:
  const int was_;
};

bool TracedSharedMemory(const vex::Capture& capture) {
  for (const auto& record : capture.Traces()) {
    if (record.text.find("over shared memory") != std::string::npos) return true;
  }
  return false;
}

// Calls go through the rings only where both ends offer them; either end set to the socket keeps
// the socket link, as a program that predates the rings would. Frames bigger than a ring go
// through it in pieces.
TEST_F(SocketBackendTest, SharedMemoryOnlyWhereBothEndsOfferIt) {
  struct Case {
    LinkKind server;
    LinkKind client;
    bool shm;
  };
  const std::vector<Case> cases = {
      {LinkKind::SharedMemory, LinkKind::SharedMemory, true},
      {LinkKind::SharedMemory, LinkKind::Socket, false},
      {LinkKind::Socket, LinkKind::SharedMemory, false},
  };
  const std::string big(std::size_t{3} * detail::kShmDefaultRingBytes + 123, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server == LinkKind::Socket ? "socket" : "shm") + " server, " +
                 (c.client == LinkKind::Socket ? "socket" : "shm") + " client");
    Settings server = settings_;
    server.link = c.server;
    Install(server);
    Serve();
    Settings client = settings_;
    client.link = c.client;
    Install(client);
    const Tracing tracing;
    vex::Capture capture;
    std::shared_ptr<TestConnector> owner;
    auto connection = Connect(owner);
    EXPECT_EQ(Text(connection->Send(Request('e', "hi"), true)), "hi");
    EXPECT_EQ(Text(connection->Send(Request('e', big), true)), big);
    EXPECT_EQ(TracedSharedMemory(capture), c.shm);
    connection.reset();
    owner.reset();
    server_.reset();
  }
}

bool WarnedOf(const vex::Capture& capture, const std::string& text) {
  for (const auto& record : capture.Warnings()) {
    if (record.text.find(text) != std::string::npos) return true;
  }
  return false;
}

void SocketBackendTest::ExpectAnsweredOverTheSocket(
    const std::shared_ptr<ConnectionHandler>& connection, const vex::Capture& capture) {
  EXPECT_EQ(Text(connection->Send(Request('e', "hi"), true)), "hi");
  EXPECT_TRUE(WarnedOf(capture, "stays on the socket")) << "no warning";
  EXPECT_FALSE(TracedSharedMemory(capture));
}

// Nonsense a server of the test's making writes into the reply ring instead of a reply.
struct Nonsense {
  const char* name;
  std::function<void(const detail::ShmRing& reply)> scribble;
};

std::vector<Nonsense> ReplyRingNonsense() {
  const auto publishHeader = [](const detail::ShmRing& reply, detail::FrameKind kind,
                                std::uint32_t length) {
    detail::FrameHeader header;
    header.kind = kind;
    header.length = length;
    header.requestId = 1;
    detail::EncodeHeader(header, reply.data);
    reply.head->store(static_cast<std::uint32_t>(detail::kFrameHeaderSize));
  };
  return {
      {"a head beyond the ring",
       [](const detail::ShmRing& reply) { reply.head->store(3 * reply.capacity + 5); }},
      {"a frame over the limit",
       [=](const detail::ShmRing& reply) {
         publishHeader(reply, detail::FrameKind::Reply, kDefaultMaxFrameBytes + 1);
       }},
      {"a request where replies belong",
       [=](const detail::ShmRing& reply) { publishHeader(reply, detail::FrameKind::Request, 0); }},
  };
}

// Waits (10 s at most) for the client's first request in the ring.
void AwaitRequest(const detail::ShmRing& request) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (request.head->load() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
}

// The client's side of a call that meets the nonsense: it connects over shared memory, and its
// call fails with ConnectionError, promptly.
void ExpectTheCallFails(const std::function<std::shared_ptr<ConnectionHandler>()>& connect,
                        std::shared_ptr<ByteStream> call) {
  const Tracing tracing;
  vex::Capture capture;
  auto connection = connect();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(connection->Send(std::move(call), true), ConnectionError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(TracedSharedMemory(capture));
}

// What a client of the test's making holds once the server granted it the rings.
struct RawRings {
  detail::ShmRing request;  // with what the server sleeps on
  std::function<void()> ringDoorbell;
  int eventFd = -1;  // Linux: the doorbell, for a ring writer of its own
};

// What such a client does with the rings: nonsense in them, or requests it takes no reply of.
struct RingAttack {
  const char* name;
  std::function<void(const RawRings&)> run;
};

std::vector<RingAttack> RingAttacks(const std::shared_ptr<ByteStream>& bigRequest) {
  return {
      {"a head beyond the ring",
       [](const RawRings& rings) {
         rings.request.head->store(5 * rings.request.capacity + 1);
         rings.ringDoorbell();
       }},
      {"a frame over the server's limit",
       [](const RawRings& rings) {
         detail::FrameHeader header;
         header.length = (1u << 20) + 1;
         header.requestId = 1;
         detail::EncodeHeader(header, rings.request.data);
         rings.request.head->store(static_cast<std::uint32_t>(detail::kFrameHeaderSize));
         rings.ringDoorbell();
       }},
      {"a request begun and never finished",
       [](const RawRings& rings) {
         // A whole request announced, a little of it published, then nothing.
         detail::FrameHeader header;
         header.length = (1u << 20) - 100;
         header.requestId = 1;
         detail::EncodeHeader(header, rings.request.data);
         std::memset(rings.request.data + detail::kFrameHeaderSize, 'p', 1000);
         rings.request.head->store(static_cast<std::uint32_t>(detail::kFrameHeaderSize + 1000));
         rings.ringDoorbell();
       }},
      {"a big request whose reply is never taken",
       [bigRequest](const RawRings& rings) {
         detail::ShmRingWriter writer(rings.request);
         if (rings.eventFd >= 0) writer.SetWakeEventFd(rings.eventFd);
         detail::FrameHeader header;
         header.length = static_cast<std::uint32_t>(bigRequest->Size());
         header.requestId = 1;
         std::string error;
         EXPECT_EQ(
             StatusOf(writer.Write(header, bigRequest->Data(), detail::ShmClock::now() + 10s, {}),
                      error),
             detail::ShmStatus::Ok)
             << error;
       }},
  };
}

// What a client of the test's making does with the rings it was granted, as a real client would:
// requests in, replies out, each within 10 s.
class RawShmEnds {
 public:
  // `eventFd`: the doorbell on Linux, -1 on Windows (where the rings' events wake both sides).
  void Start(const detail::ShmRing& request, const detail::ShmRing& reply, int eventFd) {
    writer_.emplace(request);
    reader_.emplace(reply, kDefaultMaxFrameBytes);
    if (eventFd >= 0) {
      writer_->SetWakeEventFd(eventFd);
      reader_->SetWakeEventFd(eventFd);
    }
  }
  void Send(std::uint32_t id, const ByteStream& request) {
    detail::FrameHeader header;
    header.length = static_cast<std::uint32_t>(request.Size());
    header.requestId = id;
    std::string error;
    EXPECT_EQ(
        StatusOf(writer_->Write(header, request.Data(), detail::ShmClock::now() + 10s, {}), error),
        detail::ShmStatus::Ok)
        << error;
  }
  // The next reply; none when none came in time.
  std::optional<detail::ShmRingReader::Frame> NextReply() {
    detail::ShmRingReader::Frame frame;
    std::string error;
    const detail::ShmStatus status =
        StatusOf(reader_->Next(detail::ShmClock::now() + 10s, {}, frame), error);
    if (status == detail::ShmStatus::Ok) return frame;
    ADD_FAILURE() << "no reply: " << error;
    return std::nullopt;
  }

 private:
  std::optional<detail::ShmRingWriter> writer_;
  std::optional<detail::ShmRingReader> reader_;
};

#ifdef __linux__
// Raw POSIX pieces for peers of the test's own making.
int ListenUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int ConnectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ReadExactly(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One whole frame off `fd`; false when the peer closed first.
bool ReadRawFrame(int fd, detail::FrameHeader& header, std::vector<std::uint8_t>& payload) {
  std::uint8_t head[detail::kFrameHeaderSize];
  if (!ReadExactly(fd, head, sizeof head)) return false;
  header = detail::DecodeHeader(head, sizeof head, UINT32_MAX).header;
  payload.resize(header.length);
  return ReadExactly(fd, payload.data(), payload.size());
}

std::vector<std::uint8_t> RawFrame(detail::FrameKind kind, std::uint32_t id,
                                   const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame(detail::kFrameHeaderSize);
  detail::FrameHeader header;
  header.kind = kind;
  header.requestId = id;
  header.length = static_cast<std::uint32_t>(payload.size());
  detail::EncodeHeader(header, frame.data());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Whether the peer of `fd` closes its end within `limit`.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd pfd{fd, POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    std::uint8_t byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n <= 0) return true;
  }
}

struct Region {
  std::optional<detail::ShmRegion> region;
  std::optional<detail::ShmLayout> layout;
};

Region MakeRegion() {
  Region made;
  std::string error;
  constexpr std::uint32_t ring = detail::kShmDefaultRingBytes;
  made.region =
      ValueOf(detail::ShmRegion::Create(detail::ShmLayout::RegionSize(ring, ring)), error);
  if (made.region) {
    made.layout = ValueOf(
        detail::ShmLayout::Create(made.region->Data(), made.region->Size(), ring, ring), error);
  }
  return made;
}

// A client of the test's making: it says hello to the TEST service at `path`, asks for the rings
// and maps what the server passes, and then does with them what a test says.
class RawShmClient : public RawShmEnds {
 public:
  // Null, with the failure reported, when the server granted no rings.
  static std::unique_ptr<RawShmClient> Connect(const std::string& path) {
    std::unique_ptr<RawShmClient> client(new RawShmClient(ConnectUnix(path)));
    if (!client->Handshake()) return nullptr;
    client->Start(client->Request(), client->Reply(), client->Doorbell());
    return client;
  }
  ~RawShmClient() { ::close(fd_); }
  RawShmClient(const RawShmClient&) = delete;
  RawShmClient& operator=(const RawShmClient&) = delete;

  int Doorbell() const { return doorbell_.Get(); }
  detail::ShmRing Request() const { return layout_->Ring(detail::ShmDirection::Request); }
  detail::ShmRing Reply() const { return layout_->Ring(detail::ShmDirection::Reply); }
  void RingDoorbell() const {
    const std::uint64_t one = 1;
    (void)!::write(doorbell_.Get(), &one, sizeof one);
  }
  bool ServerClosesWithin(std::chrono::milliseconds limit) const {
    return ClosedWithin(fd_, limit);
  }

 private:
  explicit RawShmClient(int fd) : fd_(fd) {}

  bool Handshake() {
    if (fd_ < 0) {
      ADD_FAILURE() << "no connection";
      return false;
    }
    // A server that never answers fails the test instead of hanging it.
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    detail::Hello hello;
    hello.service = "TEST";
    hello.modules = {"test"};
    const auto frame =
        RawFrame(detail::FrameKind::Hello, detail::kLinkSharedMemory, detail::EncodeHello(hello));
    if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frame.size())) {
      ADD_FAILURE() << "the hello did not go out";
      return false;
    }
    std::vector<std::uint8_t> ack(256);
    detail::Descriptors passed;
    asio::error_code ec;
    const std::size_t got = detail::ReceiveWithDescriptors(fd_, ack.data(), ack.size(), passed, ec);
    if (ec || got < detail::kFrameHeaderSize) {
      ADD_FAILURE() << "no ack: " << ec.message();
      return false;
    }
    const auto header = detail::DecodeHeader(ack.data(), got, UINT32_MAX).header;
    EXPECT_EQ(header.kind, detail::FrameKind::HelloAck);
    EXPECT_EQ(header.requestId, detail::kLinkSharedMemory);
    if (passed.size() != 2) {
      ADD_FAILURE() << passed.size() << " descriptors passed, not a mapping and a doorbell";
      return false;
    }
    std::string error;
    region_ = ValueOf(detail::ShmRegion::Map(passed[0].Release(), 64u << 20), error);
    if (region_)
      layout_ = ValueOf(detail::ShmLayout::Attach(region_->Data(), region_->Size()), error);
    if (!layout_) {
      ADD_FAILURE() << error;
      return false;
    }
    doorbell_ = std::move(passed[1]);
    return true;
  }

  const int fd_;
  std::optional<detail::ShmRegion> region_;
  std::optional<detail::ShmLayout> layout_;
  detail::UniqueDescriptor doorbell_;
};

// A server of the test's making at the fixture's socket: it answers a hello with an ack that
// grants shared memory and passes `passed` with it; then `act` does what it will with the
// connection (it gets the socket).
class ShmImpostor {
 public:
  ShmImpostor(const std::string& path, std::vector<int> passed, std::function<void(int)> act)
      : listener_(ListenUnix(path)) {
    thread_ = std::thread([this, passed = std::move(passed), act = std::move(act)] {
      peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer_ < 0) return;
      detail::FrameHeader header;
      std::vector<std::uint8_t> payload;
      if (!ReadRawFrame(peer_, header, payload)) return;
      offered_ = header.requestId;
      const auto ack =
          RawFrame(detail::FrameKind::HelloAck, detail::kLinkSharedMemory,
                   detail::EncodeHelloAck(detail::HelloAck{detail::kProtocolVersion, "x", 0}));
      asio::error_code ec;
      detail::SendWithDescriptors(peer_, ack.data(), ack.size(), passed, ec);
      act(peer_);
    });
  }
  ~ShmImpostor() {
    if (peer_ >= 0) ::shutdown(peer_, SHUT_RDWR);
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  std::uint32_t Offered() const { return offered_; }

 private:
  int listener_;
  std::atomic<int> peer_{-1};
  std::atomic<std::uint32_t> offered_{0};
  std::thread thread_;
};

// Serves one request over the socket: what a server does for a client that turned the rings down.
void EchoOneOverTheSocket(int fd) {
  detail::FrameHeader header;
  std::vector<std::uint8_t> payload;
  if (!ReadRawFrame(fd, header, payload)) return;
  const std::vector<std::uint8_t> body(payload.begin() + 5, payload.end());
  const auto reply = RawFrame(detail::FrameKind::Reply, header.requestId, body);
  (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// What a server passes is checked before the client maps or writes anything: a mapping it could
// still shrink, a doorbell that is not an eventfd, a header of another layout or a descriptor
// short, and the client stays on the socket, with a warning.
TEST_F(SocketBackendTest, AServersUnfitMappingKeepsTheClientOnTheSocket) {
  // A client that took what it should not have waits in the rings for a reply that comes over the
  // socket: it fails in seconds rather than hanging.
  settings_.callTimeout = 5s;
  Install(settings_);
  const std::string path = dir_ + "/test.sock";
  struct Case {
    const char* name;
    std::function<std::vector<int>(Region&, std::vector<int>& close)> pass;
  };
  const auto doorbell = [](std::vector<int>& close) {
    close.push_back(::eventfd(0, EFD_CLOEXEC));
    return close.back();
  };
  const std::vector<Case> cases = {
      {"memory that can still shrink",
       [&](Region&, std::vector<int>& close) {
         const int fd = ::memfd_create("unsealed", MFD_CLOEXEC);
         close.push_back(fd);
         EXPECT_EQ(::ftruncate(fd, 1 << 20), 0);
         return std::vector<int>{fd, doorbell(close)};
       }},
      {"a pipe for a doorbell",
       [](Region& r, std::vector<int>& close) {
         int pipe[2];
         EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
         close.push_back(pipe[0]);
         close.push_back(pipe[1]);
         return std::vector<int>{r.region->Fd(), pipe[1]};
       }},
      // Descriptors without a file of their own, as an eventfd, but of another kind.
      {"a timerfd for a doorbell",
       [](Region& r, std::vector<int>& close) {
         close.push_back(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
         return std::vector<int>{r.region->Fd(), close.back()};
       }},
      {"an epoll descriptor for a doorbell",
       [](Region& r, std::vector<int>& close) {
         close.push_back(::epoll_create1(EPOLL_CLOEXEC));
         return std::vector<int>{r.region->Fd(), close.back()};
       }},
      {"a signalfd for a doorbell",
       [](Region& r, std::vector<int>& close) {
         sigset_t none;
         sigemptyset(&none);
         close.push_back(::signalfd(-1, &none, SFD_CLOEXEC));
         return std::vector<int>{r.region->Fd(), close.back()};
       }},
      {"a memfd for a doorbell",
       [](Region& r, std::vector<int>& close) {
         close.push_back(::memfd_create("doorbell", MFD_CLOEXEC));
         return std::vector<int>{r.region->Fd(), close.back()};
       }},
      {"a socket for a doorbell",
       [](Region& r, std::vector<int>& close) {
         int pair[2];
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
         close.push_back(pair[0]);
         close.push_back(pair[1]);
         return std::vector<int>{r.region->Fd(), pair[1]};
       }},
      {"a header of another layout",
       [&](Region& r, std::vector<int>& close) {
         std::memset(r.region->Data(), 0x5a, 16);
         return std::vector<int>{r.region->Fd(), doorbell(close)};
       }},
      {"the mapping without its doorbell",
       [](Region& r, std::vector<int>&) { return std::vector<int>{r.region->Fd()}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Region region = MakeRegion();
    ASSERT_TRUE(region.layout);
    std::vector<int> close;
    {
      ShmImpostor server(path, c.pass(region, close), EchoOneOverTheSocket);
      const Tracing tracing;
      vex::Capture capture;
      std::shared_ptr<TestConnector> owner;
      ExpectAnsweredOverTheSocket(Connect(owner), capture);
      EXPECT_EQ(server.Offered(), detail::kLinkSharedMemory);
    }
    for (const int fd : close) ::close(fd);
  }
}

// A server that writes nonsense into the reply ring while a call waits fails that call with
// ConnectionError, promptly, however the nonsense looks.
TEST_F(SocketBackendTest, AServerWritingNonsenseIntoTheRingFailsTheCall) {
  const std::string path = dir_ + "/test.sock";
  for (const Nonsense& c : ReplyRingNonsense()) {
    SCOPED_TRACE(c.name);
    Region region = MakeRegion();
    ASSERT_TRUE(region.layout);
    const int bell = ::eventfd(0, EFD_CLOEXEC);
    const detail::ShmRing request = region.layout->Ring(detail::ShmDirection::Request);
    const detail::ShmRing reply = region.layout->Ring(detail::ShmDirection::Reply);
    {
      ShmImpostor server(path, {region.region->Fd(), bell}, [&](int) {
        // Once the client's request is in, the nonsense comes instead of its reply.
        AwaitRequest(request);
        c.scribble(reply);
      });
      std::shared_ptr<TestConnector> owner;
      ExpectTheCallFails([&] { return Connect(owner); }, Request('e', "hi"));
    }
    ::close(bell);
  }
}

// A client of the test's making through its handshake on the socket link, whose reads give up
// after a while rather than hang the test.
int HandshakenClient(const std::string& path) {
  const int fd = ConnectUnix(path);
  if (fd < 0) return -1;
  const timeval patience{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  detail::Hello hello;
  hello.service = "TEST";
  hello.modules = {"test"};
  const auto frame = RawFrame(detail::FrameKind::Hello, 0, detail::EncodeHello(hello));
  detail::FrameHeader header;
  std::vector<std::uint8_t> ack;
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()) ||
      !ReadRawFrame(fd, header, ack) || header.kind != detail::FrameKind::HelloAck) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// An echo request ('e') of `payload` bytes in all, as a whole frame.
std::vector<std::uint8_t> EchoFrame(std::uint32_t id, std::size_t payload, char fill) {
  std::vector<std::uint8_t> bytes(payload, static_cast<std::uint8_t>(fill));
  std::fill_n(bytes.begin(), 4, 0);  // object 0
  bytes[4] = 'e';
  return RawFrame(detail::FrameKind::Request, id, bytes);
}

// Clients that each send most of a big request and stop: what the server holds for them stays
// within its budget; the requests past it are refused at once with an error reply that names the
// setting, and a warning, and their connections go on; once the requests are whole or their
// clients gone, the server holds nothing for them.
TEST_F(SocketBackendTest, RequestsStillArrivingStayWithinTheServersBudget) {
  constexpr std::size_t kPayload = std::size_t{1} << 20;
  constexpr std::size_t kSent = detail::kFrameHeaderSize + std::size_t{700} * 1024;
  settings_.link = LinkKind::Socket;
  settings_.maxFrameBytes = 2u << 20;
  settings_.maxPartialFrameBytes = 2 * kPayload;  // two such requests at a time
  Install(settings_);
  Serve();
  const std::string path = dir_ + "/test.sock";
  const auto held = [] { return GetRuntimeStats().partialFrameBytes; };
  ASSERT_EQ(held(), 0);
  vex::Capture capture;

  std::vector<int> clients;
  std::vector<std::vector<std::uint8_t>> requests;
  for (std::uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    clients.push_back(HandshakenClient(path));
    ASSERT_GE(clients.back(), 0);
    requests.push_back(EchoFrame(i + 1, kPayload, static_cast<char>('a' + i)));
    ASSERT_TRUE(SendAll(clients.back(), requests.back().data(), kSent));
    if (i < 2) {
      EXPECT_TRUE(Eventually([&] { return held() == static_cast<long long>((i + 1) * kPayload); }))
          << held() << " bytes held";
    } else {
      detail::FrameHeader header;
      std::vector<std::uint8_t> reply;
      ASSERT_TRUE(ReadRawFrame(clients.back(), header, reply)) << "no answer";
      EXPECT_EQ(header.kind, detail::FrameKind::Error);
      EXPECT_EQ(header.requestId, i + 1);
      EXPECT_NE(std::string(reply.begin(), reply.end()).find("VORQ_MAX_PARTIAL_FRAME_BYTES"),
                std::string::npos);
    }
    EXPECT_LE(held(), static_cast<long long>(2 * kPayload));
  }
  EXPECT_TRUE(WarnedOf(capture, "VORQ_MAX_PARTIAL_FRAME_BYTES")) << "no warning";

  // A refused request's bytes are dropped as they come; the connection then serves as before.
  const int refused = clients[2];
  ASSERT_TRUE(SendAll(refused, requests[2].data() + kSent, requests[2].size() - kSent));
  const auto small = EchoFrame(9, 10, 's');
  ASSERT_TRUE(SendAll(refused, small.data(), small.size()));
  detail::FrameHeader header;
  std::vector<std::uint8_t> reply;
  ASSERT_TRUE(ReadRawFrame(refused, header, reply));
  EXPECT_EQ(header.kind, detail::FrameKind::Reply);
  EXPECT_EQ(header.requestId, 9u);
  EXPECT_EQ(reply, std::vector<std::uint8_t>(5, 's'));

  // The admitted ones are answered once whole.
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(SendAll(clients[i], requests[i].data() + kSent, requests[i].size() - kSent));
    ASSERT_TRUE(ReadRawFrame(clients[i], header, reply));
    EXPECT_EQ(header.kind, detail::FrameKind::Reply);
    EXPECT_EQ(reply, std::vector<std::uint8_t>(kPayload - 5, static_cast<std::uint8_t>('a' + i)));
  }
  EXPECT_TRUE(Eventually([&] { return held() == 0; })) << held() << " bytes held";

  // A client that leaves inside its request leaves nothing held behind.
  const int leaving = HandshakenClient(path);
  ASSERT_GE(leaving, 0);
  ASSERT_TRUE(SendAll(leaving, requests[0].data(), kSent));
  EXPECT_TRUE(Eventually([&] { return held() == static_cast<long long>(kPayload); }));
  ::close(leaving);
  for (const int fd : clients) ::close(fd);
  EXPECT_TRUE(Eventually([&] { return held() == 0; })) << held() << " bytes held";
}
#endif

#ifdef _WIN32
// A server of the test's making at the fixture's published port, with a secret of its own that it
// publishes: it proves that it knows it as a real server does, grants shared memory and sends
// `setUp` (the objects' names) after its ack; then `act` does what it will with the connection.
class TcpShmImpostor {
 public:
  TcpShmImpostor(const Settings& settings, const std::string& setUp,
                 std::function<void(detail::Socket&)> act)
      : listener_(detail::Listener::Listen(detail::ParseEndpoint("tcp:127.0.0.1:0"), "TEST")),
        registration_(std::make_shared<detail::Registration>(StubFactory{})) {
    registration_->service = "TEST";
    registration_->modules = {"test"};
    registration_->checksum = "x";
    registration_->secret = detail::MakeSecret();
    std::filesystem::create_directories(settings.runtimeDir);
    // Held, as a live server holds its publication.
    held_ = detail::WriteTcpPublication(
        settings.runtimeDir + "/TEST.tcp",
        detail::TcpPublication{listener_->Bound().port, registration_->secret});
    thread_ = std::thread([this, setUp, act = std::move(act)] {
      std::unique_ptr<detail::Socket> peer = listener_->Accept(10s);
      if (!peer) return;
      {
        common::MutexLock lock(mutex_);
        peer_ = peer.get();
      }
      if (Handshake(*peer, setUp)) act(*peer);
      common::MutexLock lock(mutex_);
      peer_ = nullptr;
    });
  }
  ~TcpShmImpostor() {
    {
      common::MutexLock lock(mutex_);
      if (peer_ != nullptr) peer_->Shutdown();
    }
    thread_.join();
  }
  std::uint32_t Offered() const { return offered_; }

 private:
  bool Handshake(detail::Socket& peer, const std::string& setUp) {
    detail::ServerHandshake handshake(registration_, true, detail::kLinkSharedMemory);
    detail::FrameReader reader;
    const detail::Deadline deadline(detail::Clock::now() + 10s);
    for (;;) {
      detail::FrameReader::Frame frame;
      std::string error;
      if (StatusOf(reader.Next(peer, detail::kMaxHandshakeBytes, deadline, frame), error) !=
          detail::FrameReader::Status::Frame) {
        return false;
      }
      detail::ServerHandshake::Step step =
          handshake.OnFrame(frame.header, frame.payload->Data(), frame.payload->Size());
      const bool accepted = step.verdict == detail::ServerHandshake::Verdict::Accept;
      if (accepted) {
        step.send.push_back(
            detail::SharedMemoryFrame(std::vector<std::uint8_t>(setUp.begin(), setUp.end())));
      }
      for (const auto& bytes : step.send) {
        const auto sent = detail::DecodeFrame(bytes.data(), bytes.size(), UINT32_MAX);
        detail::WriteFrame(peer, sent.header, sent.payload);
      }
      if (accepted) {
        offered_ = handshake.ClientHello().links;
        return true;
      }
      if (step.verdict == detail::ServerHandshake::Verdict::Refuse) return false;
    }
  }

  const std::unique_ptr<detail::Listener> listener_;
  const std::shared_ptr<detail::Registration> registration_;
  detail::FileHandle held_;
  std::atomic<std::uint32_t> offered_{0};
  common::Mutex mutex_;
  detail::Socket* peer_ GUARDED_BY(mutex_) = nullptr;
  std::thread thread_;
};

// Serves one request over the socket: what a server does for a client that turned the rings down.
void EchoOneOverTheSocket(detail::Socket& peer) {
  detail::FrameReader reader;
  detail::FrameReader::Frame frame;
  std::string error;
  if (StatusOf(reader.Next(peer, 1 << 20, detail::Clock::now() + 10s, frame), error) !=
      detail::FrameReader::Status::Frame) {
    return;
  }
  const std::uint8_t* body = frame.payload->Data() + 5;
  detail::FrameHeader header;
  header.kind = detail::FrameKind::Reply;
  header.requestId = frame.header.requestId;
  header.length = static_cast<std::uint32_t>(frame.payload->Size() - 5);
  detail::WriteFrame(peer, header, body);
}

// Whether the far end of `socket` closes within `limit`.
bool ClosedWithin(detail::Socket& socket, std::chrono::milliseconds limit) {
  const detail::Deadline deadline(detail::Clock::now() + limit);
  try {
    for (;;) {
      std::uint8_t byte = 0;
      std::size_t got = 0;
      const auto status = socket.ReadSome(&byte, 1, deadline, got);
      if (status == detail::Socket::ReadStatus::End) return true;
      if (status == detail::Socket::ReadStatus::Timeout) return false;
    }
  } catch (const ConnectionError&) {
    return true;  // reset
  }
}

// A client of the test's making: it proves the secret published at `publication` and asks for the
// rings, opens the objects the server names, and then does with them what a test says.
class RawShmClient : public RawShmEnds {
 public:
  // Null, with the failure reported, when the server granted no rings.
  static std::unique_ptr<RawShmClient> Connect(const std::string& publication) {
    std::unique_ptr<RawShmClient> client(new RawShmClient);
    try {
      if (!client->Handshake(publication)) return nullptr;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return nullptr;
    }
    client->Start(client->Request(), client->Reply(), -1);
    return client;
  }

  int Doorbell() const { return -1; }
  detail::ShmRing Request() const {
    return objects_->Ring(*layout_, detail::ShmDirection::Request);
  }
  detail::ShmRing Reply() const { return objects_->Ring(*layout_, detail::ShmDirection::Reply); }
  void RingDoorbell() const { ::SetEvent(objects_->Event(detail::kShmRequestHead).Get()); }
  bool ServerClosesWithin(std::chrono::milliseconds limit) const {
    return ClosedWithin(*socket_, limit);
  }

 private:
  RawShmClient() = default;

  bool Handshake(const std::string& publicationPath) {
    const auto publication = detail::ReadTcpPublication(publicationPath);
    if (!publication) {
      ADD_FAILURE() << "nothing published at " << publicationPath;
      return false;
    }
    socket_ = detail::Socket::Connect(
        detail::ParseEndpoint("tcp:127.0.0.1:" + std::to_string(publication->port)));
    detail::Hello hello;
    hello.service = "TEST";
    hello.modules = {"test"};
    hello.links = detail::kLinkSharedMemory;
    const detail::HelloAck ack =
        detail::ClientHandshake(*socket_, hello, publication->secret, 10s, "TEST", "the server");
    if (ack.links != detail::kLinkSharedMemory || !detail::IsShmToken(ack.sharedMemory)) {
      ADD_FAILURE() << "the server granted no rings";
      return false;
    }
    std::string error;
    objects_ = PointerOf(
        detail::OpenShmObjects(std::string(ack.sharedMemory.begin(), ack.sharedMemory.end())),
        error);
    if (objects_)
      layout_ = ValueOf(detail::ShmLayout::Attach(objects_->View(), objects_->Size()), error);
    if (!layout_) {
      ADD_FAILURE() << error;
      return false;
    }
    return true;
  }

  std::unique_ptr<detail::Socket> socket_;
  std::unique_ptr<detail::ShmSection> objects_;
  std::optional<detail::ShmLayout> layout_;
};

// What a server names is checked before the client writes anything: names of another form,
// objects that are not there or not all of them, a header of another layout or rings that run
// past the section, and the client stays on the socket, with a warning.
TEST_F(SocketBackendTest, AServersUnfitMappingKeepsTheClientOnTheSocket) {
  constexpr std::uint32_t ring = detail::kShmDefaultRingBytes;
  struct Kept {
    std::vector<std::unique_ptr<detail::ShmSection>> objects;
    std::vector<detail::WinHandle> handles;
  };
  struct Case {
    const char* name;
    std::function<std::string(Kept&)> make;  // the objects; what the server names
  };
  const auto objects = [](Kept& kept, const std::string& token, std::size_t size) {
    std::string error;
    kept.objects.push_back(PointerOf(detail::CreateShmObjects(token, size), error));
    EXPECT_TRUE(kept.objects.back()) << error;
    return kept.objects.back().get();
  };
  const std::vector<Case> cases = {
      {"names of another form", [](Kept&) { return std::string("Global\\something-else"); }},
      {"objects that are not there", [](Kept&) { return detail::NewShmToken(); }},
      {"a section without its events",
       [](Kept& kept) {
         const std::string token = detail::NewShmToken();
         const std::wstring name = detail::ShmObjectName(token, detail::kShmSection);
         kept.handles.emplace_back(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr,
                                                        PAGE_READWRITE, 0, 1 << 20, name.c_str()));
         EXPECT_TRUE(kept.handles.back());
         return token;
       }},
      {"a header of another layout",
       [&](Kept& kept) {
         const std::string token = detail::NewShmToken();
         detail::ShmSection* made = objects(kept, token, detail::ShmLayout::RegionSize(ring, ring));
         if (made) std::memset(made->View(), 0x5a, 16);
         return token;
       }},
      {"rings that run past the section",
       [&](Kept& kept) {
         const std::string token = detail::NewShmToken();
         constexpr std::size_t small = 2 * 4096;
         detail::ShmSection* made = objects(kept, token, small);
         // A header that claims more than the section has.
         std::string error;
         if (made) {
           EXPECT_TRUE(
               ValueOf(detail::ShmLayout::Create(
                           made->View(), detail::ShmLayout::RegionSize(ring, ring), ring, ring),
                       error))
               << error;
         }
         return token;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kept kept;
    const std::string setUp = c.make(kept);
    TcpShmImpostor server(settings_, setUp, EchoOneOverTheSocket);
    const Tracing tracing;
    vex::Capture capture;
    std::shared_ptr<TestConnector> owner;
    ExpectAnsweredOverTheSocket(Connect(owner), capture);
    EXPECT_EQ(server.Offered(), detail::kLinkSharedMemory);
  }
}

TEST_F(SocketBackendTest, AServerWritingNonsenseIntoTheRingFailsTheCall) {
  constexpr std::uint32_t ring = detail::kShmDefaultRingBytes;
  const std::size_t size = detail::ShmLayout::RegionSize(ring, ring);
  for (const Nonsense& c : ReplyRingNonsense()) {
    SCOPED_TRACE(c.name);
    const std::string token = detail::NewShmToken();
    std::string error;
    const auto objects = PointerOf(detail::CreateShmObjects(token, size), error);
    ASSERT_TRUE(objects) << error;
    const auto layout =
        ValueOf(detail::ShmLayout::Create(objects->View(), size, ring, ring), error);
    ASSERT_TRUE(layout) << error;
    const detail::ShmRing request = objects->Ring(*layout, detail::ShmDirection::Request);
    const detail::ShmRing reply = objects->Ring(*layout, detail::ShmDirection::Reply);
    TcpShmImpostor server(settings_, token, [&](detail::Socket&) {
      AwaitRequest(request);
      c.scribble(reply);
    });
    std::shared_ptr<TestConnector> owner;
    ExpectTheCallFails([&] { return Connect(owner); }, Request('e', "hi"));
  }
}

#endif

#if defined(__linux__) || defined(_WIN32)
// A client with the rings that writes nonsense into them, or takes no replies, loses its own
// connection, and with a warning; the server goes on serving everybody else.
TEST_F(SocketBackendTest, AClientMisusingTheRingsLosesOnlyItsConnection) {
  settings_.maxFrameBytes = 1 << 20;
  Install(settings_);
  Serve();
  const auto big = Request('e', std::string(std::size_t{4} * detail::kShmDefaultRingBytes, 'r'));
  for (const RingAttack& attack : RingAttacks(big)) {
    SCOPED_TRACE(attack.name);
    vex::Capture capture;
    {
      const std::unique_ptr<RawShmClient> client = RawShmClient::Connect(RawClientAddress());
      ASSERT_TRUE(client);
      attack.run(
          RawRings{client->Request(), [&client] { client->RingDoorbell(); }, client->Doorbell()});
      EXPECT_TRUE(client->ServerClosesWithin(10s)) << "the server kept the connection";
    }
    EXPECT_TRUE(WarnedOf(capture, "closed")) << "no warning";
    std::shared_ptr<TestConnector> owner;
    auto connection = Connect(owner);
    EXPECT_EQ(Text(connection->Send(Request('e', "still"), true)), "still");
  }
}

// Over the rings as over the socket: a request that would take more of the server's budget than
// it has while it arrives is refused with an error reply in the reply ring, and the connection
// goes on.
TEST_F(SocketBackendTest, ARequestThroughTheRingsBeyondTheBudgetIsRefused) {
  settings_.maxFrameBytes = 1 << 20;
  settings_.maxPartialFrameBytes = std::size_t{128} * 1024;
  Install(settings_);
  Serve();
  vex::Capture capture;
  const std::unique_ptr<RawShmClient> client = RawShmClient::Connect(RawClientAddress());
  ASSERT_TRUE(client);
  client->Send(1, *Request('e', std::string(std::size_t{512} * 1024, 'b')));
  auto reply = client->NextReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.requestId, 1u);
  EXPECT_EQ(reply->header.kind, detail::FrameKind::Error);
  EXPECT_NE(Text(reply->payload).find("VORQ_MAX_PARTIAL_FRAME_BYTES"), std::string::npos);
  client->Send(2, *Request('e', "fine"));
  reply = client->NextReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.kind, detail::FrameKind::Reply);
  EXPECT_EQ(Text(reply->payload), "fine");
  EXPECT_TRUE(WarnedOf(capture, "VORQ_MAX_PARTIAL_FRAME_BYTES")) << "no warning";
  EXPECT_EQ(GetRuntimeStats().partialFrameBytes, 0);

  // A refused request whose bytes stop coming is cut as any request left unfinished: dropping
  // its bytes costs no memory, but the connection must not wait for them for good.
  const std::unique_ptr<RawShmClient> stopping = RawShmClient::Connect(RawClientAddress());
  ASSERT_TRUE(stopping);
  detail::ShmRingWriter writer(stopping->Request());  // the first to write there
  if (stopping->Doorbell() >= 0) writer.SetWakeEventFd(stopping->Doorbell());
  const auto big = Request('e', std::string(std::size_t{512} * 1024, 'c'));
  std::uint8_t header[detail::kFrameHeaderSize];
  detail::EncodeHeader(
      detail::FrameHeader{static_cast<std::uint32_t>(big->Size()), 3, detail::FrameKind::Request},
      header);
  // The header announces it all; the writer is told of a part only, which is all that comes.
  const auto part = static_cast<std::uint32_t>(std::size_t{256} * 1024);
  std::uint64_t done = 0;
  std::string error;
  for (detail::ShmStatus status = detail::ShmStatus::Empty; status != detail::ShmStatus::Ok;) {
    status = StatusOf(writer.WriteNow(header, big->Data(), part, done), error);
    ASSERT_NE(status, detail::ShmStatus::Invalid) << error;
  }
  reply = stopping->NextReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.kind, detail::FrameKind::Error);
  EXPECT_TRUE(stopping->ServerClosesWithin(10s)) << "the server waits for the rest for good";
  EXPECT_TRUE(WarnedOf(capture, "published nothing more of a request of 524293 bytes"));
}

// Clients that send requests and take none of their replies hold up nobody else: a reply that
// finds no room waits with its own connection, not on the thread of its loop, so real clients on
// every loop go on being answered meanwhile, and the stalled connections are closed once they
// took nothing for a while.
TEST_F(SocketBackendTest, ClientsThatTakeNoRepliesHoldUpNobodyElse) {
  // Far more than a call takes, even under a sanitizer; far less than the stall limit.
  settings_.callTimeout = 500ms;
  Install(settings_);
  Serve();
  // The server deals connections out to its loops in turn: one real connection on each, then
  // two stalled ones on each.
  const std::size_t loops = detail::ServerThreadCount();
  std::vector<std::shared_ptr<TestConnector>> owners(loops);
  std::vector<std::shared_ptr<ConnectionHandler>> real;
  for (auto& owner : owners) {
    real.push_back(Connect(owner));
    ASSERT_EQ(Text(real.back()->Send(Request('e', "ready"), true)), "ready");
  }
  vex::Capture capture;
  // The second reply does not fit behind the first, which is never taken.
  const auto half = Request('e', std::string(detail::kShmDefaultRingBytes * 5 / 8, 's'));
  std::vector<std::unique_ptr<RawShmClient>> stalled;
  for (std::size_t i = 0; i < 2 * loops; ++i) {
    stalled.push_back(RawShmClient::Connect(RawClientAddress()));
    ASSERT_TRUE(stalled.back());
    stalled.back()->Send(1, *half);
    stalled.back()->Send(2, *half);
  }
  // A loop that waited for room on its thread would hold each of these calls for a second per
  // stalled connection.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < real.size(); ++i) {
      try {
        ASSERT_EQ(Text(real[i]->Send(Request('e', "go on"), true)), "go on");
      } catch (const Error& e) {
        FAIL() << "connection " << i << ": " << e.what();
      }
    }
  }
  for (const auto& client : stalled) {
    EXPECT_TRUE(client->ServerClosesWithin(10s)) << "the server kept a stalled connection";
  }
  EXPECT_TRUE(WarnedOf(capture, "the client took no reply bytes for 1000 ms"));
}

// A reply that waited for room goes out as the client makes room, a big one piece by piece, and
// the requests that came behind it are answered after it, in order; then the connection goes on.
TEST_F(SocketBackendTest, RepliesThatWaitedForRoomGoOutInOrderOnceTheClientReads) {
  Serve();
  const std::unique_ptr<RawShmClient> client = RawShmClient::Connect(RawClientAddress());
  ASSERT_TRUE(client);
  const std::vector<std::string> bodies = {
      std::string(detail::kShmDefaultRingBytes * 5 / 8, 'a'),
      std::string(3 * detail::kShmDefaultRingBytes + 123, 'b'),  // goes in pieces
      "c",
  };
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    client->Send(static_cast<std::uint32_t>(i + 1), *Request('e', bodies[i]));
  }
  // Only the client can wake the server now: it waits for room.
  ASSERT_TRUE(Eventually([&] {
    return client->Reply().producerSleep->load() != detail::kShmAwake;
  })) << "the server does not wait for room";
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const auto reply = client->NextReply();
    ASSERT_TRUE(reply) << "reply " << i + 1;
    EXPECT_EQ(reply->header.requestId, i + 1);
    EXPECT_EQ(Text(reply->payload), bodies[i]) << "reply " << i + 1;
  }
  client->Send(9, *Request('e', "after"));
  const auto reply = client->NextReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Text(reply->payload), "after");
}
#endif

}  // namespace
}  // namespace kov::proglibs::vorq
