// A server loop thread's hot set: the busy shared-memory connections it looks at in turn, and
// when they leave it for their doorbells. The server ends are the real ones, over memfds and
// eventfds; the test plays the clients with the rings' own ends, and drives the loop by hand
// (its passes with a clock of the test's choosing, its event loop's ready handlers), so that no
// case depends on timing.

#include "shm/poller.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio.hpp>

#include "shm/link.hpp"
#include "shm/region.hpp"
#include "shm/ring.hpp"
#include "shm/serverend.hpp"
#include "shm/spin.hpp"
#include "wire/frame.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMaxFrame = 1 << 20;

// The session: answers each request with its own payload, and says what it saw.
class EchoSession final : public FrameSink {
 public:
  Next OnFrame(ServerCarrier& carrier, FrameReader::Frame& frame) override {
    ++requests;
    if (onRequest) onRequest();
    const auto& bytes = frame.payload->Bytes();
    const FrameHeader reply{static_cast<std::uint32_t>(bytes.size()), frame.header.requestId,
                            FrameKind::Reply};
    const Outcome<ServerCarrier::Sent> sent = carrier.SendReply(reply, bytes.data());
    return sent.status == ServerCarrier::Sent::Whole ? Next::More : Next::End;
  }
  Next OnRefused(ServerCarrier& /*carrier*/, const FrameHeader& /*request*/,
                 const std::string& /*why*/) override {
    return Next::End;
  }
  void OnBroken(ServerCarrier& /*carrier*/, const std::string& reason) override { broken = reason; }

  int requests = 0;
  std::string broken;
  std::function<void()> onRequest;
};

// One connection: the server's end on the test's loop, and the client's ends of its rings over
// the same memfd, with the server's doorbell.
struct Connection {
  Connection(asio::io_context& io, ShmPoller& poller) {
    Result<std::unique_ptr<ShmServerEnd>> made = MakeShmServerEnd(io, poller, kMaxFrame);
    EXPECT_TRUE(made) << made.Reason();
    end = std::move(*made);
    const std::vector<int> fds = end->PassedDescriptors();
    // A mapping of the client's own, as it would make from the descriptor passed to it.
    Result<ShmRegion> mapped = ShmRegion::Map(::dup(fds.at(0)), std::size_t{1} << 30);
    EXPECT_TRUE(mapped) << mapped.Reason();
    region = std::make_unique<ShmRegion>(std::move(*mapped));
    Result<ShmLayout> layout = ShmLayout::Attach(region->Data(), region->Size());
    EXPECT_TRUE(layout) << layout.Reason();
    activity = layout->Activity();
    requests = std::make_unique<ShmRingWriter>(layout->Ring(ShmDirection::Request));
    replies = std::make_unique<ShmRingReader>(layout->Ring(ShmDirection::Reply), kMaxFrame);
    requests->SetWakeEventFd(fds.at(1));
    replies->SetWakeEventFd(fds.at(1));
    // A holder of its own: the connection lives as long as the test keeps it.
    end->Start(std::shared_ptr<void>(std::make_shared<int>()), session);
  }

  ShmServerLoop& Loop() const { return static_cast<ShmServerLoop&>(*end); }
  bool Hot() const { return Loop().HotForTesting(); }
  std::uint32_t ServerState() const {
    return activity.server->load(std::memory_order_relaxed) & kShmActivityStateMask;
  }

  // Publishes a request of `size` bytes, which fits the ring.
  void Call(std::uint32_t id, std::size_t size = 16) {
    const std::vector<std::uint8_t> payload(size, static_cast<std::uint8_t>(id));
    const FrameHeader header{static_cast<std::uint32_t>(size), id, FrameKind::Request};
    ASSERT_EQ(requests->Write(header, payload.data(), ShmClock::now() + 5s, {}).status,
              ShmStatus::Ok);
  }
  // The id of the reply there now, or 0 when there is none.
  std::uint32_t Reply() {
    ShmRingReader::Frame frame;
    const ShmRingReader::Outcome polled = replies->Poll(frame);
    EXPECT_NE(polled.status, ShmStatus::Invalid) << polled.reason;
    return polled.status == ShmStatus::Ok ? frame.header.requestId : 0;
  }

  EchoSession session;
  std::unique_ptr<ShmServerEnd> end;
  std::unique_ptr<ShmRegion> region;
  ShmActivity activity;
  std::unique_ptr<ShmRingWriter> requests;
  std::unique_ptr<ShmRingReader> replies;
};

class PollerTest : public ::testing::Test {
 protected:
  PollerTest() : seats_(2), poller_(seats_, Rule()) {}
  ~PollerTest() override {
    for (auto& connection : connections_) connection->end->Close();
  }
  PollerTest(const PollerTest&) = delete;
  PollerTest& operator=(const PollerTest&) = delete;

  static ShmSpinRule Rule() {
    ShmSpinRule rule;
    // Long next to any scheduling delay: only the passes' clock, the test's, reaches them.
    rule.idle = 1s;
    rule.stall = 4s;
    rule.most = 20s;
    return rule;
  }

  Connection& Open() {
    connections_.push_back(std::make_unique<Connection>(io_, poller_));
    return *connections_.back();
  }
  // Runs what the loop has ready (doorbells, posted work).
  void RunReady() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  ShmSpinSeats seats_;
  ShmPoller poller_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

// Three connections, each woken once by its doorbell, then served by the passes alone: the
// clients ring no doorbell while they are hot, and the server says it polls them.
TEST_F(PollerTest, OnePassServesEveryHotConnection) {
  std::vector<Connection*> all{&Open(), &Open(), &Open()};
  for (Connection* c : all) {
    EXPECT_FALSE(c->Hot());
    EXPECT_EQ(c->ServerState(), kShmIdle);
    c->Call(1);
  }
  RunReady();
  for (Connection* c : all) {
    EXPECT_EQ(c->Reply(), 1u);
    EXPECT_TRUE(c->Hot());
    EXPECT_EQ(c->ServerState(), kShmPolling);
  }
  EXPECT_EQ(poller_.HotCount(), 3u);
  const ShmClock::time_point now = ShmClock::now();
  for (std::uint32_t id = 2; id < 10; ++id) {
    for (Connection* c : all) c->Call(id);
    EXPECT_TRUE(poller_.Pass(now));
    for (Connection* c : all) EXPECT_EQ(c->Reply(), id);
  }
  for (Connection* c : all) {
    EXPECT_EQ(c->requests->Wakes(), 1u) << "only the first request found the server asleep";
    EXPECT_EQ(c->session.requests, 9);
  }
  EXPECT_FALSE(poller_.Pass(now)) << "nothing came";
}

// More requests than one turn: the first pass serves one turn of each connection, the next pass
// the rest, with no new publication to tell it.
TEST_F(PollerTest, AConnectionServesATurnAPassAndTheNextPassServesOn) {
  Connection& a = Open();
  Connection& b = Open();
  a.Call(1);
  b.Call(1);
  RunReady();
  ASSERT_EQ(a.Reply(), 1u);
  ASSERT_EQ(b.Reply(), 1u);
  for (std::uint32_t id = 2; id < 2 + 40; ++id) a.Call(id);
  b.Call(2);
  const ShmClock::time_point now = ShmClock::now();
  EXPECT_TRUE(poller_.Pass(now));
  EXPECT_EQ(a.session.requests, 1 + 32);
  EXPECT_EQ(b.session.requests, 2);
  EXPECT_TRUE(poller_.Pass(now));
  EXPECT_EQ(a.session.requests, 1 + 40);
  for (std::uint32_t id = 2; id < 2 + 40; ++id) EXPECT_EQ(a.Reply(), id);
}

// When a hot connection leaves the set, given what its client's activity word does meanwhile:
// soon after the client says it has no call in flight; after the stall window when its callers
// wait but its count stands still; after the longest window when it moves its count and sends
// nothing.
TEST_F(PollerTest, AQuietConnectionLeavesTheSetAndItsDoorbellWakesIt) {
  enum class Client { Idle, WaitsStill, MovesWithoutCalling };
  struct Case {
    const char* what;
    Client client;
    ShmClock::duration leavesAfter;
  };
  const Case cases[] = {
      {"client says idle", Client::Idle, Rule().idle},
      {"client's callers wait, its count stands still", Client::WaitsStill, Rule().stall},
      {"client's count moves, no request", Client::MovesWithoutCalling, Rule().most},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection& conn = Open();
    conn.Call(1);
    RunReady();
    ASSERT_EQ(conn.Reply(), 1u);
    ASSERT_TRUE(conn.Hot());
    std::uint32_t count = 1;
    const auto say = [&](std::uint32_t state) {
      conn.activity.client->store(state | count << kShmActivityCountShift);
    };
    say(c.client == Client::Idle ? kShmIdle : kShmBusy);
    const ShmClock::time_point from = ShmClock::now();
    const ShmClock::duration step = Rule().idle / 4;
    ShmClock::time_point at = from;
    for (; at - from < c.leavesAfter + Rule().stall && conn.Hot(); at += step) {
      if (c.client == Client::MovesWithoutCalling) {
        ++count;
        say(kShmBusy);
      }
      poller_.Pass(at);
    }
    EXPECT_FALSE(conn.Hot());
    EXPECT_GE(at - from, c.leavesAfter) << "left too early";
    EXPECT_LE(at - from, c.leavesAfter + 2 * step) << "stayed too long";
    EXPECT_EQ(conn.ServerState(), kShmIdle);
    EXPECT_EQ(poller_.HotCount(), 0u);
    // Asleep: the next request rings the doorbell, which serves it and makes it hot again.
    conn.Call(2);
    EXPECT_EQ(conn.requests->Wakes(), 2u);
    RunReady();
    EXPECT_EQ(conn.Reply(), 2u);
    EXPECT_TRUE(conn.Hot());
    conn.end->Close();
  }
}

// A client that keeps its callers busy keeps the server's count moving on each pass, so that
// they go on spinning for their replies.
// Its count moves while the client waits, so the client's spin goes on; but at most once a
// microsecond, so that the line the client reads is not taken from it every pass.
TEST_F(PollerTest, ABusyClientSeesTheServersCountMoveAtMostOnceAMicrosecond) {
  Connection& conn = Open();
  conn.Call(1);
  RunReady();
  ASSERT_EQ(conn.Reply(), 1u);
  conn.activity.client->store(kShmBusy | 1u << kShmActivityCountShift);
  const ShmClock::time_point start = ShmClock::now();
  std::uint32_t before = conn.activity.server->load();
  for (int step = 1; step <= 3; ++step) {
    const ShmClock::time_point now = start + std::chrono::microseconds(step);
    poller_.Pass(now);
    const std::uint32_t after = conn.activity.server->load();
    EXPECT_NE(after, before) << "step " << step;
    EXPECT_EQ(after & kShmActivityStateMask, kShmPolling);
    poller_.Pass(now);
    EXPECT_EQ(conn.activity.server->load(), after) << "a second pass in the same microsecond";
    before = after;
  }
}

// Closed while hot, before a pass and from inside another connection's request in the middle of
// one: it is out of the set and no pass reaches it again (the sanitizers see any that would).
TEST_F(PollerTest, AConnectionClosedWhileHotIsGoneFromTheSet) {
  Connection& a = Open();
  Connection& b = Open();
  Connection& c = Open();
  for (Connection* x : {&a, &b, &c}) {
    x->Call(1);
    RunReady();  // joins the set in this order
  }
  ASSERT_EQ(poller_.HotCount(), 3u);
  a.end->Close();
  EXPECT_FALSE(a.Hot());
  EXPECT_EQ(poller_.HotCount(), 2u);
  EXPECT_EQ(a.ServerState(), kShmIdle);
  // b's request closes c and lets go of it while the pass is between them.
  b.session.onRequest = [&] {
    c.end->Close();
    c.end.reset();
  };
  a.Call(2);
  b.Call(2);
  c.Call(2);
  EXPECT_TRUE(poller_.Pass(ShmClock::now()));
  EXPECT_EQ(poller_.HotCount(), 1u);
  EXPECT_EQ(a.session.requests, 1);
  EXPECT_EQ(b.session.requests, 2);
  EXPECT_EQ(c.session.requests, 1);
  connections_.erase(connections_.begin() + 2);
  b.session.onRequest = nullptr;
  b.Call(3);
  EXPECT_TRUE(poller_.Pass(ShmClock::now()));
  for (std::uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(b.Reply(), id);
}

// The loop as its thread runs it. With a seat the thread spins on the hot connection (handlers
// ready in its loop run between passes); with every seat taken it puts the connection to sleep
// on its doorbell and blocks, so nothing spins.
TEST_F(PollerTest, TheLoopSpinsOnlyWithASeat) {
  for (const bool seatFree : {true, false}) {
    SCOPED_TRACE(seatFree ? "a seat free" : "no seat");
    Connection& conn = Open();
    std::vector<std::unique_ptr<ShmSpinSeats::Seat>> taken;
    if (!seatFree) {
      for (unsigned i = 0; i < seats_.Seats(); ++i) {
        taken.push_back(std::make_unique<ShmSpinSeats::Seat>(seats_));
      }
    }
    conn.Call(1);
    // Looks once the reply is out, from the loop's own thread, between its passes or handlers.
    std::size_t hotThen = 0;
    std::uint32_t stateThen = 0;
    std::function<void()> check = [&] {
      ShmRingReader::Frame frame;
      if (conn.replies->Poll(frame).status != ShmStatus::Ok) {
        asio::post(io_, check);
        return;
      }
      hotThen = poller_.HotCount();
      stateThen = conn.ServerState();
      io_.stop();
    };
    asio::post(io_, check);
    io_.restart();
    poller_.Run(io_);
    EXPECT_EQ(hotThen, seatFree ? 1u : 0u);
    EXPECT_EQ(stateThen, seatFree ? kShmPolling : kShmIdle);
    conn.end->Close();
    connections_.clear();
  }
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
