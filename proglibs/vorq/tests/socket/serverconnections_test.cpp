// The server's connections seen from inside: which pending handshakes are shed when their
// allowance is full. Over loopback TCP, which every platform has.

#include "socket/serverconnections.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "os/socket.hpp"
#include "registration.hpp"
#include "socket/handshake.hpp"
#include "socket/runtimedir.hpp"
#include "socket/servicelistener.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

using namespace std::chrono_literals;

// Generous: the machines that run the tests are shared.
constexpr auto kPatience = 20s;

template <typename Condition>
bool WaitFor(Condition condition) {
  const auto deadline = Clock::now() + kPatience;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Whether the server has closed `socket`, waiting up to `wait` for it.
bool ClosedByServer(Socket& socket, std::chrono::milliseconds wait) {
  std::uint8_t byte = 0;
  std::size_t got = 0;
  return socket.ReadSome(&byte, 1, Clock::now() + wait, got) == Socket::ReadStatus::End;
}

class ServerConnectionsTest : public ::testing::Test {
 protected:
  void Serve(std::size_t pendingAllowance) {
    connections_ = std::make_shared<ServerConnections>(Settings{}, pendingAllowance);
    auto registration =
        std::make_shared<Registration>([](void*, int, const std::shared_ptr<ConnectionHandler>&) {
          return std::shared_ptr<IStub>();
        });
    registration->service = "TEST";
    registration->modules = {"test"};
    auto listener =
        Listener::Listen(ParseEndpoint("tcp:127.0.0.1:0"), "TEST", connections_->Context());
    listener_ = std::make_unique<ServiceListener>(std::move(listener), registration, connections_);
  }
  void TearDown() override {
    listener_.reset();
    connections_.reset();
  }
  // A peer that connects and says nothing; returns once the server holds it among the pending.
  std::unique_ptr<Socket> Silent(std::size_t pendingAfter) {
    auto socket = Socket::Connect(listener_->Bound());
    EXPECT_TRUE(WaitFor([&] { return connections_->PendingCountForTesting() == pendingAfter; }))
        << connections_->PendingCountForTesting() << " pending";
    return socket;
  }

  std::shared_ptr<ServerConnections> connections_;
  std::unique_ptr<ServiceListener> listener_;
};

TEST_F(ServerConnectionsTest, AFullAllowanceShedsTheOldestPendingHandshake) {
  Serve(2);
  auto first = Silent(1);
  auto second = Silent(2);
  const auto secondArrived = Clock::now();
  auto third = Silent(2);  // the allowance is full: the first goes
  EXPECT_TRUE(ClosedByServer(*first, kPatience));
  EXPECT_EQ(connections_->PendingCountForTesting(), 2u);
  // The others wait for their handshake until it times out; seen well before that, they are open.
  if (Clock::now() - secondArrived < kHandshakeTimeout / 2) {
    EXPECT_FALSE(ClosedByServer(*second, 0ms));
    EXPECT_FALSE(ClosedByServer(*third, 0ms));
  }
  // And they go too once their time is up, which empties the allowance.
  EXPECT_TRUE(ClosedByServer(*second, kPatience));
  EXPECT_TRUE(ClosedByServer(*third, kPatience));
  EXPECT_TRUE(WaitFor([&] { return connections_->PendingCountForTesting() == 0; }));
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
