// The module on the runtime's in-process backend: a server and its clients in one process,
// each connection with a real server end and client end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/threadsafety.hpp"
#include "datetime/dummymarshaller.hpp"
#include "datetime/idummy.hpp"
#include "datetime/interfacebrokers.hpp"
#include "datetimeproxy.hpp"
#include "dummytesting.hpp"
#include "vex/vex.hpp"
#include "vorq/backend.hpp"
#include "vorq/bytestream.hpp"
#include "vorq/stats.hpp"

namespace kov::iface::datetime {
namespace {

using testing::CountingDummy;
namespace vorq = ::kov::proglibs::vorq;

// A server program's implementation, registering itself.
class Service : public CountingDummy {
 public:
  static void Register(const std::shared_ptr<Service>& service) { RegisterServer(service); }
  static void RegisterWith(const std::shared_ptr<Service>& service,
                           std::shared_ptr<InterfaceBrokers> brokers) {
    RegisterServerUsingBrokers(service, std::move(brokers));
  }
  static void Unregister() { UnregisterServer(); }
};

// The default broker, remembering the server end of each connection it makes a stub for.
class ServerEndBroker : public InterfaceBroker {
 public:
  std::shared_ptr<vorq::IStub> makeDummyStub(void* instancePointer, int objectId,
                                             std::shared_ptr<vorq::ConnectionHandler> handler,
                                             std::shared_ptr<InterfaceBrokers> brokers,
                                             std::shared_ptr<IDummy> instance) override {
    {
      const common::MutexLock lock(mutex);
      serverEnds.push_back(handler);
    }
    return InterfaceBroker::makeDummyStub(instancePointer, objectId, std::move(handler),
                                          std::move(brokers), std::move(instance));
  }

  common::Mutex mutex;
  std::vector<std::shared_ptr<vorq::ConnectionHandler>> serverEnds GUARDED_BY(mutex);
};

class EndToEndTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Service::Unregister();
    EXPECT_TRUE(capture_.Fatals().empty());
  }

  vorq::testing::ScopedBackend installed_{vorq::MakeInProcessBackend()};
  std::shared_ptr<Service> service_ = std::make_shared<Service>();
  vex::Capture capture_;
};

std::shared_ptr<vorq::ConnectionHandler> ConnectionOf(const std::shared_ptr<IDummy>& proxy) {
  const auto dummyProxy = std::dynamic_pointer_cast<DummyProxy>(proxy);
  return dummyProxy ? dummyProxy->GetConnectionHandler() : nullptr;
}

TEST_F(EndToEndTest, CallsReachTheImplementationAndReleaseDropsTheStub) {
  Service::Register(service_);
  const auto before = vorq::GetRuntimeStats();

  auto client = IDummy::Connect();
  ASSERT_NE(client, nullptr);
  EXPECT_GT(vorq::GetRuntimeStats().stubs, before.stubs);

  for (int i = 0; i < 1000; ++i) {
    client->dummyMethod();
  }
  EXPECT_EQ(service_->calls, 1000);

  // The proxy is the last holder of its connection: its release gives back the reference, and
  // the connection closes behind it.
  client.reset();
  const auto after = vorq::GetRuntimeStats();
  EXPECT_EQ(after.stubs, before.stubs);
  EXPECT_EQ(after.proxies, before.proxies);
  EXPECT_EQ(after.connections, before.connections);
  EXPECT_EQ(service_.use_count(), 2) << "only this test and the registration hold it";
}

TEST_F(EndToEndTest, TwoClientsOnTheirOwnConnectionsAtTheSameTime) {
  Service::Register(service_);
  const auto first = IDummy::Connect();
  const auto second = IDummy::Connect();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(ConnectionOf(first), ConnectionOf(second));

  constexpr int kCalls = 500;
  std::vector<std::thread> clients;
  for (const auto& client : {first, second}) {
    clients.emplace_back([client] {
      for (int i = 0; i < kCalls; ++i) {
        client->dummyMethod();
      }
    });
  }
  for (auto& thread : clients) {
    thread.join();
  }
  EXPECT_EQ(service_->calls, 2 * kCalls);
}

TEST_F(EndToEndTest, ReferencesTravelBothWaysBetweenTheTwoEnds) {
  auto brokers = std::make_shared<InterfaceBrokers>();
  auto broker = std::make_unique<ServerEndBroker>();
  ServerEndBroker& serverEnds = *broker;
  brokers->broker = std::move(broker);
  Service::RegisterWith(service_, brokers);

  const auto client = IDummy::Connect();
  ASSERT_NE(client, nullptr);
  const auto clientEnd = ConnectionOf(client);
  std::shared_ptr<vorq::ConnectionHandler> serverEnd;
  {
    const common::MutexLock lock(serverEnds.mutex);
    ASSERT_FALSE(serverEnds.serverEnds.empty());
    serverEnd = serverEnds.serverEnds.front();
    for (const auto& end : serverEnds.serverEnds) {
      EXPECT_EQ(end, serverEnd) << "one connection, one server end";
    }
    serverEnds.serverEnds.clear();
  }
  ASSERT_TRUE(serverEnd->IsServer());
  ASSERT_FALSE(clientEnd->IsServer());
  const auto before = vorq::GetRuntimeStats();

  // The server sends another object X; the client gets a proxy P for it.
  const auto x = std::make_shared<CountingDummy>();
  auto toClient = std::make_shared<vorq::ByteStream>();
  DummyMarshaller::Encode(toClient, x, serverEnd, brokers);
  auto p = DummyMarshaller::Decode(toClient, clientEnd, MakeInterfaceBrokers());
  ASSERT_NE(std::dynamic_pointer_cast<DummyProxy>(p), nullptr);
  p->dummyMethod();
  EXPECT_EQ(x->calls, 1);
  EXPECT_EQ(service_->calls, 0);

  // The client sends P back; the server gets X itself.
  auto toServer = std::make_shared<vorq::ByteStream>();
  DummyMarshaller::Encode(toServer, p, clientEnd, MakeInterfaceBrokers());
  EXPECT_EQ(DummyMarshaller::Decode(toServer, serverEnd, brokers), x);

  // Releasing P drops X's stub, and with it the server's last reference to X.
  EXPECT_EQ(vorq::GetRuntimeStats().stubs, before.stubs + 1);
  p.reset();
  EXPECT_EQ(vorq::GetRuntimeStats().stubs, before.stubs);
  EXPECT_EQ(x.use_count(), 1);
}

}  // namespace
}  // namespace kov::iface::datetime
