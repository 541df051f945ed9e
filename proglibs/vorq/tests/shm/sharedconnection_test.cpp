// Several callers on one shared-memory connection: the client session over the rings' channel,
// on an anonymous mapping and a socket pair, against a server thread of the test's making. Each
// caller gets its own reply whatever order the server answers in; what a hostile server writes is
// still caught and reaches every caller; and every caller fails promptly when either end goes
// away while they wait.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "anonymousmapping.hpp"
#include "outcomechecks.hpp"
#include "sanitizers.hpp"
#include "shm/clientchannel.hpp"
#include "shm/ring.hpp"
#include "vorq/errors.hpp"
#include "vorq/socketbackend.hpp"
#include "vorq/stats.hpp"
#include "wire/clientsession.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

using namespace std::chrono_literals;

// A lost wake-up or a caller left waiting fails the test in seconds instead of hanging it.
constexpr auto kPatience = kUnderThreadSanitizer ? 60s : 10s;

// One end of a socket pair as the channel's liveness socket.
class PairSocket final : public Socket {
 public:
  explicit PairSocket(int fd) : fd_(fd) {}
  ~PairSocket() override { ::close(fd_); }
  PairSocket(const PairSocket&) = delete;
  PairSocket& operator=(const PairSocket&) = delete;

  ReadStatus ReadSome(std::uint8_t* data, std::size_t n, const Deadline& deadline,
                      std::size_t& got) override {
    pollfd pfd{fd_, POLLIN, 0};
    const auto left =
        deadline
            ? std::max<std::int64_t>(
                  0, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now())
                         .count())
            : -1;
    if (::poll(&pfd, 1, static_cast<int>(left)) == 0) return ReadStatus::Timeout;
    const ssize_t r = ::recv(fd_, data, n, 0);
    if (r <= 0) return ReadStatus::End;
    got = static_cast<std::size_t>(r);
    return ReadStatus::Data;
  }
  void WriteAll(Piece first, Piece second) override {
    for (const Piece& piece : {first, second}) {
      if (piece.size > 0 && ::send(fd_, piece.data, piece.size, MSG_NOSIGNAL) < 0) {
        throw ConnectionError("send failed");
      }
    }
  }
  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }
  bool IsUnix() const override { return true; }
  std::optional<std::uint32_t> PeerUserId() const override { return std::nullopt; }
  std::string Describe() const override { return "the test's server"; }
  bool PeerHungUp() override {
    pollfd pfd{fd_, POLLRDHUP, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

 private:
  const int fd_;
};

std::shared_ptr<ByteStream> StreamOf(const std::string& text) {
  auto stream = std::make_shared<ByteStream>();
  stream->Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return stream;
}

std::string TextOf(const ByteStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Data()), stream.Size());
}

// A client session over the rings, and the server's end of everything: its socket, the rings.
class SharedConnection {
 public:
  explicit SharedConnection(std::uint32_t ringBytes = 64 * 1024) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    serverFd_ = pair[1];
    auto mapping = std::make_unique<AnonymousMapping>(ringBytes);
    request_ = mapping->Layout().Ring(ShmDirection::Request);
    reply_ = mapping->Layout().Ring(ShmDirection::Reply);
    activity_ = mapping->Layout().Activity();
    auto channel = std::make_unique<ShmClientChannel>(std::make_unique<PairSocket>(pair[0]),
                                                      std::move(mapping), request_, reply_,
                                                      activity_, -1, kDefaultMaxFrameBytes, seats_);
    Settings settings;
    settings.callTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience);
    session_ = std::make_unique<ClientSession>(std::move(channel), settings, "the test's server",
                                               [this] { ++broken_; });
  }
  ~SharedConnection() { CloseServerSocket(); }
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

  ClientSession& Session() { return *session_; }
  const ShmRing& Request() const { return request_; }
  const ShmRing& Reply() const { return reply_; }
  const ShmActivity& Activity() const { return activity_; }
  int Broken() const { return broken_.load(); }

  void CloseServerSocket() {
    const int fd = serverFd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  // Whether the server's end of the socket sees the client gone.
  bool ServerSeesHangUp() const {
    pollfd pfd{serverFd_.load(), POLLRDHUP, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP)) != 0;
  }
  // Waits (patience at most) until the request ring holds at least `bytes` past the server's tail.
  bool AwaitRequestBytes(std::uint32_t bytes) const {
    const auto limit = Clock::now() + kPatience;
    while (request_.head->load() - request_.tail->load() < bytes) {
      if (Clock::now() > limit) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  std::atomic<int> serverFd_{-1};
  const std::shared_ptr<ShmSpinSeats> seats_ = std::make_shared<ShmSpinSeats>();
  ShmRing request_;
  ShmRing reply_;
  ShmActivity activity_;
  std::atomic<int> broken_{0};
  std::unique_ptr<ClientSession> session_;
};

// The server's side in a thread: takes requests, and answers each with its own id and bytes in the
// order the script chooses, until told to stop.
class ScriptedServer {
 public:
  // Reorders a batch of requests taken into the order of their replies.
  using Order = std::function<void(std::vector<ShmRingReader::Frame>& batch)>;

  // `works`: the server says in its activity word that it works, moving the count on each step,
  // so that the callers spin; otherwise the word stays Idle and every wait of theirs sleeps.
  ScriptedServer(const SharedConnection& connection, std::size_t batch, Order order, bool works)
      : reader_(connection.Request(), kDefaultMaxFrameBytes),
        writer_(connection.Reply()),
        activity_(works ? connection.Activity().server : nullptr),
        batch_(batch),
        order_(std::move(order)),
        thread_([this] { Run(); }) {}
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  const std::string& Failure() const { return failure_; }

 private:
  void Run() {
    std::vector<ShmRingReader::Frame> taken;
    const ShmPeerAlive alive = [this] { return !stop_.load(); };
    std::uint32_t steps = 0;
    while (!stop_.load()) {
      if (activity_ != nullptr) activity_->store(kShmBusy | ++steps << kShmActivityCountShift);
      ShmRingReader::Frame frame;
      std::string why;
      // A short wait: a batch that does not fill up goes out as it is.
      const ShmStatus status = StatusOf(reader_.Next(ShmClock::now() + 2ms, alive, frame), why);
      if (status == ShmStatus::Ok) taken.push_back(std::move(frame));
      if (status != ShmStatus::Ok && status != ShmStatus::Timeout &&
          status != ShmStatus::PeerGone) {
        failure_ = "request ring: " + why;
        return;
      }
      if (taken.empty() || (status == ShmStatus::Ok && taken.size() < batch_)) continue;
      order_(taken);
      for (const ShmRingReader::Frame& request : taken) {
        FrameHeader header{request.header.length, request.header.requestId, FrameKind::Reply};
        if (StatusOf(
                writer_.Write(header, request.payload->Data(), ShmClock::now() + kPatience, alive),
                why) != ShmStatus::Ok) {
          failure_ = "reply ring: " + why;
          return;
        }
      }
      taken.clear();
    }
  }

  ShmRingReader reader_;
  ShmRingWriter writer_;
  ShmWord* const activity_;
  const std::size_t batch_;
  const Order order_;
  std::atomic<bool> stop_{false};
  std::string failure_;
  std::thread thread_;
};

struct OrderCase {
  const char* name;
  std::size_t batch;
  ScriptedServer::Order order;
};

// `callers` threads that each make `calls` calls on the connection, the request's text
// `textOf(caller, call)`, and expect it back: what went wrong for each caller, "" for nothing.
std::vector<std::string> EchoFromCallers(SharedConnection& connection, int callers, int calls,
                                         const std::function<std::string(int, int)>& textOf) {
  std::vector<std::string> failures(static_cast<std::size_t>(callers));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(callers));
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      std::string& failure = failures[static_cast<std::size_t>(c)];
      for (int n = 0; n < calls && failure.empty(); ++n) {
        const std::string text = textOf(c, n);
        try {
          if (TextOf(*connection.Session().Call(StreamOf(text))) != text) {
            failure = "call " + std::to_string(n) + ": another's reply";
          }
        } catch (const std::exception& e) {
          failure = "call " + std::to_string(n) + ": " + e.what();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return failures;
}

std::vector<OrderCase> Orders() {
  return {
      {"in order", 1, [](std::vector<ShmRingReader::Frame>&) {}},
      {"reversed in batches", 8,
       [](std::vector<ShmRingReader::Frame>& batch) { std::reverse(batch.begin(), batch.end()); }},
      {"the first of each batch late", 8,
       [](std::vector<ShmRingReader::Frame>& batch) {
         std::rotate(batch.begin(), batch.begin() + 1, batch.end());
       }},
  };
}

// 2, 4 and 8 callers, each making its calls in a loop, with the server answering in each order,
// saying it is idle (the callers sleep) or busy (they spin): every caller gets the reply to its
// own request, every time.
TEST(SharedConnectionTest, EachCallerGetsItsOwnReplyInAnyOrder) {
  constexpr int kCalls = kUnderThreadSanitizer ? 100 : 400;
  for (const bool works : {false, true}) {
    for (const OrderCase& order : Orders()) {
      for (const int callers : {2, 4, 8}) {
        SCOPED_TRACE(std::string(order.name) + ", " + std::to_string(callers) + " callers" +
                     (works ? ", the server busy" : ", the server idle"));
        SharedConnection connection;
        ScriptedServer server(connection, order.batch, order.order, works);
        const std::vector<std::string> failures =
            EchoFromCallers(connection, callers, kCalls, [](int c, int n) {
              // Sizes that differ by caller and call, some of them past a cache line.
              return "caller " + std::to_string(c) + " call " + std::to_string(n) +
                     std::string(static_cast<std::size_t>((n * 37 + c * 11) % 300), 'x');
            });
        for (int c = 0; c < callers; ++c) EXPECT_EQ(failures[c], "") << "caller " << c;
        EXPECT_EQ(server.Failure(), "");
        EXPECT_EQ(connection.Broken(), 0);
      }
    }
  }
}

// Requests and replies bigger than the rings, from 4 callers: requests go in pieces, one caller's
// at a time, while the server, which takes no request while it writes a reply, waits for a reader
// to make room for an earlier caller's reply; every caller gets its own.
TEST(SharedConnectionTest, FramesBiggerThanTheRingsGoBothWaysWithSeveralCallers) {
  constexpr int kCallers = 4;
  constexpr int kCalls = kUnderThreadSanitizer ? 5 : 20;
  SharedConnection connection(4096);
  ScriptedServer server(
      connection, 1, [](std::vector<ShmRingReader::Frame>&) {}, true);
  const std::vector<std::string> failures =
      EchoFromCallers(connection, kCallers, kCalls, [](int c, int n) {
        return std::to_string(c) + "/" + std::to_string(n) +
               std::string(static_cast<std::size_t>(20000 + 3000 * c), static_cast<char>('a' + n));
      });
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(failures[c], "") << "caller " << c;
  EXPECT_EQ(server.Failure(), "");
}

// What the client tells the server of itself in its activity word: Busy from the moment a request
// goes in, with a count that moves on with each request, and Idle once every reply is read.
TEST(SharedConnectionTest, TheClientsActivitySaysBusyWhileARequestWaitsForItsReply) {
  SharedConnection connection;
  const ShmWord& activity = *connection.Activity().client;
  const auto state = [&] { return activity.load() & kShmActivityStateMask; };
  const auto count = [&] { return activity.load() >> kShmActivityCountShift; };
  EXPECT_EQ(state(), kShmIdle) << "before any call";
  ShmRingReader requests(connection.Request(), kDefaultMaxFrameBytes);
  ShmRingWriter replies(connection.Reply());
  // Answers the next request, after looking at the word while it waits.
  const auto answer = [&](std::uint32_t& stateSeen, std::uint32_t& countSeen) {
    ShmRingReader::Frame frame;
    ASSERT_EQ(requests.Next(ShmClock::now() + kPatience, {}, frame).status, ShmStatus::Ok);
    stateSeen = state();
    countSeen = count();
    ASSERT_EQ(replies
                  .Write(FrameHeader{frame.header.length, frame.header.requestId, FrameKind::Reply},
                         frame.payload->Data(), ShmClock::now() + kPatience, {})
                  .status,
              ShmStatus::Ok);
  };
  std::uint32_t firstState = 0;
  std::uint32_t firstCount = 0;
  std::thread server([&] { answer(firstState, firstCount); });
  connection.Session().Call(StreamOf("one"));
  server.join();
  EXPECT_EQ(firstState, kShmBusy) << "while the request waited";
  EXPECT_EQ(state(), kShmIdle) << "once its reply was read";

  // The next call: Busy again, under a count moved on.
  std::uint32_t secondState = 0;
  std::uint32_t secondCount = 0;
  server = std::thread([&] { answer(secondState, secondCount); });
  connection.Session().Call(StreamOf("two"));
  server.join();
  EXPECT_EQ(secondState, kShmBusy);
  EXPECT_NE(secondCount, firstCount) << "the count moves on with each request";
  EXPECT_EQ(state(), kShmIdle);
  EXPECT_EQ(connection.Broken(), 0);
}

// How the client's spins end is counted by kind into the runtime's stats, also for a channel that
// has gone: against a server that says it is idle and answers late every wait ends its spin that
// way and sleeps, and none ends for want of a seat or by spinning its longest.
TEST(SharedConnectionTest, HowTheSpinsEndIsCountedByKind) {
  const ShmSpinEnds before = GetRuntimeStats().shmSpinEnds;
  {
    SharedConnection connection;
    ScriptedServer server(
        connection, 1,
        [](std::vector<ShmRingReader::Frame>&) { std::this_thread::sleep_for(50ms); }, false);
    for (int n = 0; n < 3; ++n) connection.Session().Call(StreamOf("call"));
    EXPECT_EQ(server.Failure(), "");
  }
  const ShmSpinEnds after = GetRuntimeStats().shmSpinEnds;
  EXPECT_GE(after.peerIdle - before.peerIdle, 3);
  EXPECT_EQ(after.stalled - before.stalled, 0);
  EXPECT_EQ(after.budget - before.budget, 0);
  EXPECT_EQ(after.noSeat - before.noSeat, 0);
}

// Callers that each make one call at once, and what becomes of each: the message of its failure,
// or empty for a reply.
std::vector<std::string> CallAtOnce(SharedConnection& connection, int callers,
                                    std::size_t payload) {
  std::vector<std::string> outcomes(callers);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(callers));
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      try {
        connection.Session().Call(StreamOf(std::string(payload, static_cast<char>('a' + c))));
        outcomes[c] = "a reply";
      } catch (const ConnectionError& e) {
        outcomes[c] = e.what();
      } catch (const std::exception& e) {
        outcomes[c] = std::string("not a ConnectionError: ") + e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return outcomes;
}

// What a hostile server writes into the mapping while callers wait or write.
struct HostileCase {
  const char* name;
  std::uint32_t ringBytes;
  std::size_t payload;
  // Runs before the callers start (`first`), or in the server's thread while they call.
  bool first;
  std::function<void(SharedConnection&)> attack;
  const char* reason;  // what every caller's failure says
};

std::vector<HostileCase> HostileServers() {
  return {
      {"a reply to an id out of range", 64 * 1024, 16, false,
       [](SharedConnection& connection) {
         // Once the callers are under way: some wrote their requests, others wait to.
         if (!connection.AwaitRequestBytes(1)) return;
         std::this_thread::sleep_for(20ms);
         ShmRingWriter writer(connection.Reply());
         const std::uint8_t byte = 0;
         writer.Write(FrameHeader{1, 0xFFFFFF00u, FrameKind::Reply}, &byte,
                      ShmClock::now() + kPatience, {});
       },
       "which was never made"},
      {"an unknown way of sleeping", 64 * 1024, 16, true,
       [](SharedConnection& connection) { connection.Request().consumerSleep->store(0x77); },
       "unknown way of sleeping"},
  };
}

TEST(SharedConnectionTest, AHostileServersWritesReachEveryCallerAsConnectionError) {
  constexpr int kCallers = 4;
  for (const HostileCase& c : HostileServers()) {
    SCOPED_TRACE(c.name);
    SharedConnection connection(c.ringBytes);
    if (c.first) c.attack(connection);
    std::thread server([&] {
      if (!c.first) c.attack(connection);
    });
    const std::vector<std::string> outcomes = CallAtOnce(connection, kCallers, c.payload);
    server.join();
    for (int i = 0; i < kCallers; ++i) {
      EXPECT_NE(outcomes[i].find(c.reason), std::string::npos)
          << "caller " << i << ": " << outcomes[i];
    }
    EXPECT_EQ(connection.Broken(), 1) << "the link breaks once";
    // And later calls fail at once with the same reason.
    try {
      connection.Session().Call(StreamOf("later"));
      ADD_FAILURE() << "a call on a broken link";
    } catch (const ConnectionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

// The server lies about its index in the request ring while callers write: it serves slowly
// until two requests wait in a ring that holds two, so that the other callers are writing (none is
// alone on the link), then says it took more than was ever written. The callers that look at its
// index for room see the lie; every caller fails with it.
TEST(SharedConnectionTest, ATailPastTheHeadReachesEveryCallerAsConnectionError) {
  constexpr int kCallers = 4;
  constexpr std::uint32_t kPayload = 100;
  SharedConnection connection(256);
  std::thread server([&] {
    const ShmRing& request = connection.Request();
    ShmRingReader reader(request, kDefaultMaxFrameBytes);
    ShmRingWriter writer(connection.Reply());
    const auto limit = Clock::now() + kPatience;
    while (Clock::now() < limit) {
      std::this_thread::sleep_for(200us);
      if (request.head->load() - request.tail->load() >= 2 * (kFrameHeaderSize + kPayload)) {
        request.tail->store(request.head->load() + 4096);
        return;
      }
      ShmRingReader::Frame frame;
      if (reader.Poll(frame).status != ShmStatus::Ok) continue;
      writer.Write(FrameHeader{frame.header.length, frame.header.requestId, FrameKind::Reply},
                   frame.payload->Data(), ShmClock::now() + kPatience, {});
    }
  });
  std::vector<std::string> outcomes(kCallers);
  std::vector<std::thread> callers;
  callers.reserve(kCallers);
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (;;) {
        try {
          connection.Session().Call(StreamOf(std::string(kPayload, static_cast<char>('a' + c))));
        } catch (const std::exception& e) {
          outcomes[c] = e.what();
          return;
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  server.join();
  for (int c = 0; c < kCallers; ++c) {
    EXPECT_NE(outcomes[c].find("the consumer's index"), std::string::npos)
        << "caller " << c << ": " << outcomes[c];
  }
  EXPECT_EQ(connection.Broken(), 1);
}

// Either end goes away while 4 callers wait in every way there is (one reads the reply ring, some
// spin or sleep on their slots, some wait for room in a request ring the server does not empty):
// every caller fails with the reason, long before its timeout.
TEST(SharedConnectionTest, EveryWaitingCallerFailsWhenEitherEndGoes) {
  constexpr int kCallers = 4;
  struct Case {
    const char* name;
    std::function<void(SharedConnection&)> end;
    const char* reason;
    bool serverSeesHangUp;
  };
  const Case cases[] = {
      {"the server's socket closed",
       [](SharedConnection& connection) { connection.CloseServerSocket(); }, "closed by", false},
      {"the client closed from another thread",
       [](SharedConnection& connection) { connection.Session().Close(); },
       "connection to the test's server closed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two requests of 100 bytes fill the ring: the others wait for room.
    SharedConnection connection(256);
    std::thread ender([&] {
      if (!connection.AwaitRequestBytes(1)) return;
      // Time for the others to settle into their waits; the outcome does not depend on it.
      std::this_thread::sleep_for(20ms);
      c.end(connection);
    });
    const auto start = Clock::now();
    const std::vector<std::string> outcomes = CallAtOnce(connection, kCallers, 100);
    ender.join();
    for (int i = 0; i < kCallers; ++i) {
      EXPECT_NE(outcomes[i].find(c.reason), std::string::npos)
          << "caller " << i << ": " << outcomes[i];
    }
    // Far from the call timeout (the patience): not a timing check, a check of which end came.
    EXPECT_LT(Clock::now() - start, kPatience / 2);
    if (c.serverSeesHangUp) {
      EXPECT_TRUE(connection.ServerSeesHangUp());
    }
  }
}

// A second caller's request goes out while the first caller waits for its reply, whichever of
// them holds the reader's role: a server that answers the first request only once the second is
// in the ring answers both. (A second caller that waited for the first call to end would leave
// this server waiting until the first call timed out.)
TEST(SharedConnectionTest, ASecondCallersRequestGoesOutWhileTheFirstWaits) {
  constexpr int kRounds = kUnderThreadSanitizer ? 4 : 10;
  SharedConnection connection;
  std::string failure;
  std::thread server([&] {
    ShmRingReader reader(connection.Request(), kDefaultMaxFrameBytes);
    ShmRingWriter writer(connection.Reply());
    for (int round = 0; round < kRounds; ++round) {
      std::vector<ShmRingReader::Frame> taken;
      // Nothing is answered until both requests of the round are in, or, when the second does not
      // come, for far longer than any honest wait for it (then the round goes on, to end the test).
      const auto limit = ShmClock::now() + kPatience / 5;
      while (taken.size() < 2) {
        ShmRingReader::Frame frame;
        if (reader.Next(taken.empty() ? ShmClock::now() + kPatience : limit, {}, frame).status !=
            ShmStatus::Ok) {
          break;
        }
        taken.push_back(std::move(frame));
      }
      if (taken.size() < 2 && failure.empty()) {
        failure = "round " + std::to_string(round) + ": " + std::to_string(taken.size()) +
                  " of 2 requests while the first caller waited";
      }
      for (const ShmRingReader::Frame& request : taken) {
        FrameHeader header{request.header.length, request.header.requestId, FrameKind::Reply};
        writer.Write(header, request.payload->Data(), ShmClock::now() + kPatience, {});
      }
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    const std::vector<std::string> outcomes = CallAtOnce(connection, 2, 40);
    EXPECT_EQ(outcomes, std::vector<std::string>(2, "a reply")) << "round " << round;
  }
  server.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(connection.Broken(), 0);
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
