/*
 * Runs client and server through the in-process backend, with both ends of each connection in this
 * one process. A server connector registers a service with a stub factory, a client connects by
 * name, and requests sent on the client's handler arrive at a TestStub on the server's end. The
 * connectors record the callbacks they get, and the use count of the Service tells whether the
 * runtime has let go of the implementation. Registration has to come before Connect, and each
 * fixture test works on a backend of its own, put back afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "vorq/backend.hpp"
#include "vorq/connector.hpp"
#include "vorq/errors.hpp"
#include "vorq/events.hpp"
#include "vorq/marshallers.hpp"

namespace kov::proglibs::vorq {
namespace {

// Used as default by both sides, so client and server agree; its single name gets module id 1.
const std::vector<std::string> kModules{"datetime"};

// Methods of the test stub: what follows the object id is a module byte and a method Int.
enum Method : int {
  kEcho = 1,
  kNoReply = 2,
  kThrow = 3,
  kMakeChild = 4,
  kRelease = 5,
  kNested = 6
};

// The implementation behind a registration; its lifetime shows when the runtime lets go.
struct Service {
  std::atomic<int> calls{0};
  // Run by kNested on the serving thread, inside the request.
  std::function<void()> nested;
};

// Has to be owned by a shared pointer, because kRelease passes shared_from_this() to the
// connection. The factories here see to that with make_shared.
class TestStub : public IStub, public std::enable_shared_from_this<TestStub> {
 public:
  TestStub(std::shared_ptr<Service> service, void* instance, int id,
           std::shared_ptr<ConnectionHandler> handler)
      : service_(std::move(service)), instance_(instance), id_(id), handler_(std::move(handler)) {}

  int GetObjectId() override { return id_; }
  void* GetInstancePointer() override { return instance_; }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> handler) override {
    // Counted before anything is decoded, so requests that fail later are included.
    ++service_->calls;
    // The module byte is read just to get past it; the method number follows.
    ByteMarshaller::Decode(request, handler);
    switch (IntMarshaller::Decode(request, handler)) {
      case kEcho: {
        const int value = IntMarshaller::Decode(request, handler);
        // Eight bytes for two Ints. The first is the stub's own id, so the client can tell which
        // object answered, and the second is the doubled argument.
        auto reply = handler->Allocate(8);
        IntMarshaller::Encode(reply, id_, handler);
        IntMarshaller::Encode(reply, value * 2, handler);
        return reply;
      }
      case kNoReply:
        return nullptr;
      case kThrow:
        throw std::runtime_error("the implementation failed");
      case kMakeChild: {
        // The address of child_ is the instance, so a second request finds the same child and
        // raises its count. The child shares the Service of its parent, and its calls add to the
        // same counter.
        auto child = handler->GetOrCreateStub(
            &child_, "Child",
            [service = service_](void* instance, int id, std::shared_ptr<ConnectionHandler> h) {
              return std::make_shared<TestStub>(service, instance, id, std::move(h));
            });
        auto reply = handler->Allocate(4);
        IntMarshaller::Encode(reply, child->GetObjectId(), handler);
        return reply;
      }
      case kNested:
        service_->nested();
        return handler->Allocate(0);
      case kRelease:
        // Gives back as many references as the argument says. This may take the stub out of the
        // table in the middle of its own Receive, which the reference held for the running call
        // makes possible.
        handler_->DecreaseStubReferenceCount(shared_from_this(),
                                             IntMarshaller::Decode(request, handler), "Child");
        return handler->Allocate(0);
      default:
        return nullptr;
    }
  }
  void IncreaseReferenceCount() override { ++count_; }
  int DecreaseReferenceCount(int n) override { return count_ -= n; }
  bool LogCall(std::uint32_t) override { return true; }

 private:
  std::shared_ptr<Service> service_;
  void* instance_;
  int id_;
  std::shared_ptr<ConnectionHandler> handler_;  // as a module's stub does: a cycle until dropped
  int count_ = 1;
  // Lends its address as the identity of the child; the value is not used.
  int child_ = 0;
};

// Opens the connector's entry points to the tests and records each callback. The recorded handlers
// are strong pointers, so they keep connections alive until a test clears the vectors or drops the
// connector.
class TestConnector : public Connector {
 public:
  std::shared_ptr<ConnectionHandler> Connect(const std::string& service,
                                             std::vector<std::string> modules = kModules) {
    return ConnectImpl(service, "", std::move(modules));
  }
  // Registers `service`; the factory records its calls and makes TestStubs.
  void Register(const std::string& service, const std::shared_ptr<Service>& implementation,
                bool exclusive = false) {
    // Captures the implementation as a shared pointer, so the registration itself keeps the
    // Service alive. RegisterServerImpl gets just a raw pointer to it, and the use counts checked
    // below depend on this capture.
    StubFactory factory = [this, implementation](void* instance, int id,
                                                 std::shared_ptr<ConnectionHandler> handler) {
      std::lock_guard<std::mutex> lock(mutex);
      // The handler is copied into the record first and moved into the stub afterwards; the other
      // way round, the record would hold null.
      factoryCalls.push_back({instance, id, handler});
      return std::make_shared<TestStub>(implementation, instance, id, std::move(handler));
    };
    SetProtocolChecksum("0123456789ABCDEF0123456789ABCDEF");
    RegisterServerImpl(service, exclusive, "Dummy", implementation.get(), std::move(factory),
                       kModules);
  }
  void Unregister() { UnregisterServerImpl(); }

  void ClientConnected(std::shared_ptr<ConnectionHandler> handler) override {
    std::lock_guard<std::mutex> lock(mutex);
    connected.push_back(std::move(handler));
  }
  // The overload with a handler reports that one connection has ended. The one without arguments
  // reports that the service was stopped.
  void Disconnected(std::shared_ptr<ConnectionHandler> handler) override {
    std::lock_guard<std::mutex> lock(mutex);
    disconnected.push_back(std::move(handler));
  }
  void Disconnected() override { ++stopped; }

  struct FactoryCall {
    void* instance;
    int id;
    std::shared_ptr<ConnectionHandler> handler;
  };
  std::mutex mutex;
  std::vector<FactoryCall> factoryCalls;
  std::vector<std::shared_ptr<ConnectionHandler>> connected;
  std::vector<std::shared_ptr<ConnectionHandler>> disconnected;
  std::atomic<int> stopped{0};
};

// A connector with the runtime's default reactions.
class PlainConnector : public Connector {
 public:
  using Connector::ConnectImpl;
  using Connector::RegisterServerImpl;
  using Connector::UnregisterServerImpl;
};

std::shared_ptr<ByteStream> Request(ConnectionHandler& handler, int objectId, int method,
                                    int argument = 0) {
  // 4 bytes of object id, 1 of module, 4 of method and 4 of argument make 13. The argument is
  // written for every method, and those that don't need it leave it unread.
  auto request = handler.Allocate(13);
  IntMarshaller::Encode(request, objectId, nullptr);
  ByteMarshaller::Encode(request, 1, nullptr);
  IntMarshaller::Encode(request, method, nullptr);
  IntMarshaller::Encode(request, argument, nullptr);
  return request;
}

class InProcessTest : public ::testing::Test {
 protected:
  // A separate backend for each test lets them all register the same service name without meeting
  // each other's registrations.
  void SetUp() override { previous_ = SetBackend(MakeInProcessBackend()); }
  void TearDown() override { SetBackend(previous_); }

  std::shared_ptr<Backend> previous_;
  // The fixture holds one reference, so a use count of 1 means that no stub or factory has the
  // Service any more.
  std::shared_ptr<Service> service_ = std::make_shared<Service>();
};

TEST_F(InProcessTest, ConnectToAnUnknownServiceIsAConnectionError) {
  auto client = std::make_shared<TestConnector>();
  try {
    client->Connect("NOWHERE");
    FAIL() << "connected to nothing";
  } catch (const ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find("NOWHERE"), std::string::npos) << e.what();
  }
}

TEST_F(InProcessTest, ConnectMakesTheRegistrationStubFirst) {
  auto server = std::make_shared<TestConnector>();
  server->Register("SVC", service_);
  auto client = std::make_shared<TestConnector>();
  auto handler = client->Connect("SVC");
  ASSERT_NE(handler, nullptr);
  EXPECT_FALSE(handler->IsServer());
  EXPECT_EQ(handler->GetModuleId("datetime"), 1);

  ASSERT_EQ(server->factoryCalls.size(), 1u);
  // Copied on purpose: the second Connect adds to the vector, which may move its elements and
  // would leave a reference dangling.
  const auto call = server->factoryCalls[0];
  EXPECT_EQ(call.instance, service_.get());
  EXPECT_EQ(call.id, 0);
  ASSERT_NE(call.handler, nullptr);
  EXPECT_TRUE(call.handler->IsServer());
  EXPECT_EQ(call.handler->GetModuleId("datetime"), 1);
  // The registration stub was made with id 0 and is in the table by the time Connect returns, so
  // the client can address it with its first request.
  EXPECT_NE(call.handler->GetStub(0), nullptr);
  ASSERT_EQ(server->connected.size(), 1u);
  EXPECT_EQ(server->connected[0], call.handler);

  // Each connection gets its own registration stub.
  auto second = client->Connect("SVC");
  EXPECT_EQ(server->factoryCalls.size(), 2u);
  EXPECT_NE(server->factoryCalls[1].handler, call.handler);
}

// An implementation may itself call over the connection that is calling it (a server that
// holds a proxy of its own service in the same process, and drops or uses it inside a call).
TEST_F(InProcessTest, AStubMayCallBackOverItsOwnConnection) {
  auto server = std::make_shared<TestConnector>();
  server->Register("SVC", service_);
  auto client = std::make_shared<TestConnector>();
  auto handler = client->Connect("SVC");
  int inner = 0;
  // Runs while the outer request is still being served on the same thread. The inner echo of 4
  // gives 8, and it could not finish if the connection held a lock that Send needs for the length
  // of a call.
  service_->nested = [&] {
    auto reply = handler->Send(Request(*handler, 0, kEcho, 4), true);
    // Skips the object id at the front of the reply.
    IntMarshaller::Decode(reply, handler);
    inner = IntMarshaller::Decode(reply, handler);
  };
  auto reply = handler->Send(Request(*handler, 0, kNested), true);
  // An empty reply is a valid answer; a null one is what counts as a failure.
  EXPECT_EQ(reply->Size(), 0u);
  EXPECT_EQ(inner, 8);
  EXPECT_EQ(service_->calls, 2);
}

TEST_F(InProcessTest, RequestReachesTheStubAndTheReplyComesBack) {
  auto server = std::make_shared<TestConnector>();
  server->Register("SVC", service_);
  auto client = std::make_shared<TestConnector>();
  auto handler = client->Connect("SVC");

  auto reply = handler->Send(Request(*handler, 0, kEcho, 21), true);
  EXPECT_EQ(reply->Position(), 0u);
  // The reply starts with the id of the registration stub, 0, followed by 21 * 2 = 42.
  EXPECT_EQ(IntMarshaller::Decode(reply, handler), 0);
  EXPECT_EQ(IntMarshaller::Decode(reply, handler), 42);
  handler->Free(reply);
  EXPECT_EQ(service_->calls, 1);
}

TEST_F(InProcessTest, ObjectsMadeDuringACallAreAddressableAndReleasable) {
  auto server = std::make_shared<TestConnector>();
  server->Register("SVC", service_);
  auto client = std::make_shared<TestConnector>();
  auto handler = client->Connect("SVC");
  // The server's end of the connection, taken from the factory record, lets the test look into the
  // table that the requests change.
  auto serverEnd = server->factoryCalls.at(0).handler;

  const int child =
      IntMarshaller::Decode(handler->Send(Request(*handler, 0, kMakeChild), true), handler);
  // 0 belongs to the registration stub, so the first object made during a call gets 1.
  EXPECT_EQ(child, 1);
  // Handed out a second time: the same object, its count raised.
  EXPECT_EQ(IntMarshaller::Decode(handler->Send(Request(*handler, 0, kMakeChild), true), handler),
            child);
  auto echo = handler->Send(Request(*handler, child, kEcho, 5), true);
  EXPECT_EQ(IntMarshaller::Decode(echo, handler), child);

  // The two hand-outs left the count at 2, so releasing 1 leaves 1 and the child stays.
  handler->Send(Request(*handler, child, kRelease, 1), true);
  EXPECT_NE(serverEnd->GetStub(child), nullptr);
  // The release that brings the count to 0 drops the stub while its own Receive runs.
  handler->Send(Request(*handler, child, kRelease, 1), true);
  EXPECT_EQ(serverEnd->GetStub(child), nullptr);
  // The id no longer leads to a stub, and the server's refusal reaches the client as an error
  // reply.
  EXPECT_THROW(handler->Send(Request(*handler, child, kEcho), true), RemoteError);
}

TEST_F(InProcessTest, ServerFailuresComeBackAsRemoteErrors) {
  auto server = std::make_shared<TestConnector>();
  server->Register("SVC", service_);
  auto client = std::make_shared<TestConnector>();
  auto handler = client->Connect("SVC");

  struct Case {
    const char* name;
    int objectId;
    int method;
    const char* text;
  };
  // The message has to survive the way back: the text of the std::runtime_error and the unknown id
  // must both be found in what the client catches.
  const Case cases[] = {
      {"null reply", 0, kNoReply, "did not answer"},
      {"throwing Receive", 0, kThrow, "the implementation failed"},
      {"unknown object id", 77, kEcho, "77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      handler->Send(Request(*handler, c.objectId, c.method), true);
      ADD_FAILURE() << "no error";
    } catch (const RemoteError& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    // The connection stays usable after an error reply.
    EXPECT_EQ(IntMarshaller::Decode(handler->Send(Request(*handler, 0, kEcho, 1), true), handler),
              0);
  }
}

TEST_F(InProcessTest, EightThreadsOnOneConnectionGetTheirOwnReplies) {
  auto server = std::make_shared<TestConnector>();
  server->Register("SVC", service_);
  auto client = std::make_shared<TestConnector>();
  auto handler = client->Connect("SVC");

  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  // The threads add up their mismatches here, and the check is made once after all of them have
  // joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // With i below 200, the values of different threads can't meet: thread 2 uses 200000 to
        // 200199. A reply that went to the wrong thread therefore shows. The largest, 700199,
        // still fits an Int when doubled.
        const int value = t * 100000 + i;
        auto reply = handler->Send(Request(*handler, 0, kEcho, value), true);
        IntMarshaller::Decode(reply, handler);
        if (IntMarshaller::Decode(reply, handler) != value * 2) {
          ++wrong;
        }
        handler->Free(reply);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(service_->calls, kThreads * kCalls);
}

TEST_F(InProcessTest, ClosingTheClientEndDropsTheServerStubsAndTellsTheServer) {
  auto server = std::make_shared<TestConnector>();
  server->Register("SVC", service_);
  auto client = std::make_shared<TestConnector>();

  // Both ways of ending a connection must have the same effect on the server, so the same checks
  // run for each.
  for (const bool explicitClose : {true, false}) {
    SCOPED_TRACE(explicitClose ? "Close" : "last holder lets go");
    // The records are emptied first because at(0) and the size check below must refer to this
    // round's connection.
    server->factoryCalls.clear();
    server->disconnected.clear();
    auto handler = client->Connect("SVC");
    handler->Send(Request(*handler, 0, kMakeChild), true);
    // Close and IsClosed are reached through the concrete connection type.
    auto serverEnd =
        std::dynamic_pointer_cast<detail::Connection>(server->factoryCalls.at(0).handler);
    // Drops the recorded handlers, which leaves serverEnd as the test's one hold on the server's
    // connection.
    server->factoryCalls.clear();
    server->connected.clear();
    // Weak, so that the test itself doesn't keep the stubs alive which it expects to go.
    std::weak_ptr<IStub> registrationStub = serverEnd->GetStub(0);
    std::weak_ptr<IStub> childStub = serverEnd->GetStub(1);
    ASSERT_FALSE(childStub.expired());

    if (explicitClose) {
      std::dynamic_pointer_cast<detail::Connection>(handler)->Close();
      EXPECT_THROW(handler->Send(Request(*handler, 0, kEcho), true), ConnectionError);
    }
    // In the second round nobody has called Close, and giving up the last handler is what ends the
    // connection.
    handler.reset();

    EXPECT_TRUE(serverEnd->IsClosed());
    EXPECT_TRUE(registrationStub.expired());
    EXPECT_TRUE(childStub.expired());
    ASSERT_EQ(server->disconnected.size(), 1u);
    EXPECT_EQ(server->disconnected[0], serverEnd);
    server->disconnected.clear();
  }
  // The stubs held the implementation through their factory; it is the test's alone again.
  server->Unregister();
  EXPECT_EQ(service_.use_count(), 1);
}

TEST_F(InProcessTest, ClientIsToldWhenItsConnectionCloses) {
  auto server = std::make_shared<TestConnector>();
  server->Register("SVC", service_);
  auto client = std::make_shared<TestConnector>();
  auto handler = client->Connect("SVC");
  std::dynamic_pointer_cast<detail::Connection>(handler)->Close();
  ASSERT_EQ(client->disconnected.size(), 1u);
  // The client's connector is told with the same handler that Connect returned.
  EXPECT_EQ(client->disconnected[0], handler);
}

TEST_F(InProcessTest, UnregisterStopsNewConnectionsOnly) {
  auto server = std::make_shared<TestConnector>();
  server->Register("SVC", service_);
  auto client = std::make_shared<TestConnector>();
  auto handler = client->Connect("SVC");

  server->Unregister();
  EXPECT_EQ(server->stopped, 1);
  // The name is gone for new clients, while the connection made earlier still gets its echo
  // answered.
  EXPECT_THROW(client->Connect("SVC"), ConnectionError);
  EXPECT_EQ(IntMarshaller::Decode(handler->Send(Request(*handler, 0, kEcho, 2), true), handler), 0);

  server->Unregister();  // nothing registered: nothing to report
  EXPECT_EQ(server->stopped, 1);
  // The same connector may register again under the same name.
  server->Register("SVC", service_);
  EXPECT_NE(client->Connect("SVC"), nullptr);
}

TEST_F(InProcessTest, RegisteringAgainReplacesTheRegistration) {
  auto server = std::make_shared<TestConnector>();
  auto first = std::make_shared<Service>();
  server->Register("SVC", first);
  server->Register("SVC", service_);
  // The first factory held the other reference; replacing the registration destroyed it, and the
  // test is left as sole owner.
  EXPECT_EQ(first.use_count(), 1);  // the old factory is gone
  auto client = std::make_shared<TestConnector>();
  // The returned handler is dropped at once. The factory has run by then, and its record shows
  // which implementation was used.
  client->Connect("SVC");
  EXPECT_EQ(server->factoryCalls.at(0).instance, service_.get());
}

TEST_F(InProcessTest, ExclusiveServiceHasOneServer) {
  auto owner = std::make_shared<TestConnector>();
  owner->Register("SVC", service_, true);
  auto rival = std::make_shared<TestConnector>();
  // The owner's claim counts, not the newcomer's: a rival is refused whether it asks for exclusive
  // use or not.
  EXPECT_THROW(rival->Register("SVC", std::make_shared<Service>(), false), Error);
  EXPECT_THROW(rival->Register("SVC", std::make_shared<Service>(), true), Error);
  // Unregistering frees the name, so the rival's next attempt succeeds.
  owner->Unregister();
  EXPECT_NO_THROW(rival->Register("SVC", std::make_shared<Service>(), true));
}

TEST_F(InProcessTest, ModulesTheServerDoesNotOfferAreRefused) {
  auto server = std::make_shared<TestConnector>();
  server->Register("SVC", service_);
  auto client = std::make_shared<TestConnector>();
  // One module that is not offered is enough for a refusal, even next to one that is. It comes
  // before any stub is made, as the empty record shows.
  EXPECT_THROW(client->Connect("SVC", {"datetime", "other"}), ConnectionError);
  EXPECT_TRUE(server->factoryCalls.empty());
}

TEST_F(InProcessTest, DestroyedServerConnectorTakesItsConnectionsDown) {
  auto server = std::make_shared<TestConnector>();
  server->Register("SVC", service_);
  auto client = std::make_shared<TestConnector>();
  auto handler = client->Connect("SVC");
  // The factory points back to this connector, so the registration must not outlive it. The later
  // Connect fails because the name went with the connector.
  server.reset();  // its stubs (and through them the implementation) must go with it

  EXPECT_EQ(service_.use_count(), 1);
  EXPECT_THROW(handler->Send(Request(*handler, 0, kEcho), true), ConnectionError);
  EXPECT_THROW(client->Connect("SVC"), ConnectionError);
}

TEST_F(InProcessTest, ReplacedBackendStillHearsOfItsConnector) {
  auto server = std::make_shared<TestConnector>();
  server->Register("SVC", service_);
  auto client = std::make_shared<TestConnector>();
  auto handler = client->Connect("SVC");

  // The backend the server registered with is no longer current, yet still serves.
  auto original = SetBackend(MakeInProcessBackend());
  EXPECT_EQ(IntMarshaller::Decode(handler->Send(Request(*handler, 0, kEcho), true), handler), 0);
  // Reaches the backend the service was registered with, not the current one; otherwise the stop
  // would go unreported.
  server->Unregister();
  EXPECT_EQ(server->stopped, 1);
  EXPECT_THROW(std::make_shared<TestConnector>()->Connect("SVC"), ConnectionError);
  server.reset();
  EXPECT_EQ(service_.use_count(), 1);
}

TEST_F(InProcessTest, DefaultReactionsReportEventsToTheSink) {
  std::mutex mutex;
  std::vector<ConnectionEvent> events;
  // The sink refers to the two locals above, so it has to be taken out again before the test
  // returns.
  SetEventSink([&](const ConnectionEvent& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  });
  {
    auto server = std::make_shared<PlainConnector>();
    server->RegisterServerImpl(
        "EVT", false, "Dummy", service_.get(),
        [this](void* instance, int id, std::shared_ptr<ConnectionHandler> handler) {
          return std::make_shared<TestStub>(service_, instance, id, std::move(handler));
        },
        kModules);
    auto client = std::make_shared<PlainConnector>();
    auto handler = client->ConnectImpl("EVT", "", kModules);
    // One Close gives two events: first the server's connector reports its client gone, then the
    // client's reports its own connection closed.
    std::dynamic_pointer_cast<detail::Connection>(handler)->Close();
    server->UnregisterServerImpl();
  }
  // Comes after the connectors are destroyed, so an extra event from their destruction would be
  // caught by the count of four.
  SetEventSink(nullptr);

  using Kind = ConnectionEvent::Kind;
  // Stops the test on a mismatch, since the loop and the last check index into both lists.
  ASSERT_EQ(events.size(), 4u);
  const Kind expected[] = {Kind::ClientConnected, Kind::ClientDisconnected, Kind::ConnectionClosed,
                           Kind::ServiceStopped};
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].kind, expected[i]);
    EXPECT_EQ(events[i].service, "EVT");
  }
  EXPECT_FALSE(events[0].peer.empty());
}

// Works without the fixture, on the backend the whole process shares, and therefore restores it at
// the end.
TEST(BackendTest, CurrentBackendIsMadeOnceAndCanBeReplaced) {
  auto current = CurrentBackend();
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(CurrentBackend(), current);
  auto mine = MakeInProcessBackend();
  // SetBackend returns the backend it replaces, which is what makes restoring possible.
  EXPECT_EQ(SetBackend(mine), current);
  EXPECT_EQ(CurrentBackend(), mine);
  // Null leaves no backend set; the next CurrentBackend then makes a new default instead of
  // returning null.
  EXPECT_EQ(SetBackend(nullptr), mine);
  auto fresh = CurrentBackend();  // the default again
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, mine);
  SetBackend(current);
}

}  // namespace
}  // namespace kov::proglibs::vorq
