/*
 * Drives a Connection on its own, with no socket and no generated code, to pin what its stub
 * table, proxy table, stream pool and close path promise. Fake stubs, proxies, links and an owner
 * expose a reference count or a hook, and the factory logs record what the connection asked to be
 * made. A test usually hands an object out, releases or drops it, and then looks at the count, the
 * table size or a weak pointer. The hooks run code at the delicate moments, inside a factory, a
 * Receive or a destructor, to show which calls back into the connection are allowed there.
 */
#include "connection.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "vorq/errors.hpp"
#include "vorq/marshallers.hpp"
#include "vorq/stats.hpp"

namespace kov::proglibs::vorq {
namespace {

using detail::Connection;

// A stub whose answer and destruction a test scripts through the public hooks. It holds only the
// instance pointer and id it was given, so the tables and counts seen in a test are the
// connection's own work.
class FakeStub : public IStub {
 public:
  using ReceiveFn = std::function<std::shared_ptr<ByteStream>(std::shared_ptr<ByteStream>,
                                                              std::shared_ptr<ConnectionHandler>)>;
  FakeStub(void* instance, int id) : instance_(instance), id_(id) {}
  ~FakeStub() override {
    // Runs while the last reference is being dropped, so a hook sees the connection exactly as a
    // real implementation's destructor would.
    if (onDestroy) {
      onDestroy();
    }
  }
  int GetObjectId() override { return id_; }
  void* GetInstancePointer() override { return instance_; }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> handler) override {
    // With no hook set the stub answers null, which is how DispatchFailures gets a stub that
    // produces no reply.
    return onReceive ? onReceive(std::move(request), std::move(handler)) : nullptr;
  }
  void IncreaseReferenceCount() override { ++count; }
  // Returns the count after the release, which may be zero or negative: 1 held and 2 released
  // gives -1. A negative `n` raises it, 1 - (-1) = 2.
  int DecreaseReferenceCount(int n) override { return count -= n; }
  bool LogCall(std::uint32_t) override { return true; }

  // Starts at one because being made is the first hand-out; the factory's caller adds nothing for
  // it. Three hand-outs therefore read as 3: one from here and two increases.
  int count = 1;
  ReceiveFn onReceive;
  std::function<void()> onDestroy;

 private:
  void* instance_;
  int id_;
};

// The proxy side has no decrease: the tests end a proxy's life by dropping its last shared
// pointer.
class FakeProxy : public IProxy {
 public:
  explicit FakeProxy(int id) : id_(id) {}
  ~FakeProxy() override {
    if (onDestroy) {
      onDestroy();
    }
  }
  int GetObjectId() override { return id_; }
  void IncreaseReferenceCount() override { ++count; }

  int count = 1;
  std::function<void()> onDestroy;

 private:
  int id_;
};

// Remembers what the stub factory was asked to make.
struct StubFactoryLog {
  int calls = 0;
  std::vector<int> ids;
  std::shared_ptr<ConnectionHandler> lastHandler;
  // The returned factory captures `this`, so the log has to outlive its use. The log also keeps
  // the last handler by shared pointer, and with it the connection, until the log itself goes.
  StubFactory Factory() {
    return [this](void* instance, int id, std::shared_ptr<ConnectionHandler> handler) {
      ++calls;
      ids.push_back(id);
      lastHandler = std::move(handler);
      return std::make_shared<FakeStub>(instance, id);
    };
  }
};

struct ProxyFactoryLog {
  int calls = 0;
  ProxyFactory Factory() {
    return [this](int id, const std::shared_ptr<ConnectionHandler>&) {
      ++calls;
      return std::make_shared<FakeProxy>(id);
    };
  }
};

// A link that answers from a hook instead of a peer. Call invokes the hook unchecked, so a test
// that gets as far as the link must set it; an empty std::function throws std::bad_function_call.
class FakeLink : public detail::ClientLink {
 public:
  std::function<std::shared_ptr<ByteStream>(std::shared_ptr<ByteStream>)> onCall;
  // Points to a counter in the test rather than holding one, because the connection owns the link
  // and the count is read without going through it.
  int* closes = nullptr;
  std::shared_ptr<ByteStream> Call(const std::shared_ptr<ByteStream>& request) override {
    return onCall(request);
  }
  void Close() override {
    if (closes) {
      ++*closes;
    }
  }
  std::string Describe() const override { return "fake peer"; }
};

class RecordingConnector : public Connector {
 public:
  void Disconnected(std::shared_ptr<ConnectionHandler> handler) override {
    disconnects.push_back(std::move(handler));
  }
  // Keeps each handler as it was passed, null included, so a test can tell a closed connection
  // from a destroyed one.
  std::vector<std::shared_ptr<ConnectionHandler>> disconnects;
};

FakeStub& AsFake(const std::shared_ptr<IStub>& stub) {
  return dynamic_cast<FakeStub&>(*stub);
}

// Builds the smallest request: a four-byte object id, then one payload byte of value 1. These two
// encodings need no handler, hence the null.
std::shared_ptr<ByteStream> RequestTo(int objectId) {
  auto request = std::make_shared<ByteStream>();
  IntMarshaller::Encode(request, objectId, nullptr);
  ByteMarshaller::Encode(request, 1, nullptr);
  return request;
}

class ConnectionTest : public ::testing::Test {
 protected:
  // The weak owner is empty, so closing or destroying this connection has nobody to tell. Tests
  // that look at the notification build their own connection with a RecordingConnector.
  std::shared_ptr<Connection> connection_ = std::make_shared<Connection>(
      Connection::Role::Server, std::vector<std::string>{"alpha", "beta", "gamma"},
      std::weak_ptr<Connector>());
  // Only the addresses of these two matter: they serve as two distinct implementation instances,
  // and their values are not read.
  int a_ = 0;
  int b_ = 0;
};

TEST_F(ConnectionTest, ModuleIdsFollowTheAgreedOrder) {
  // A module's id is its place in the list counted from one: "gamma" at index 2 gets 3. A name
  // outside the list, the empty one included, throws instead of returning some reserved id.
  EXPECT_EQ(connection_->GetModuleId("alpha"), 1);
  EXPECT_EQ(connection_->GetModuleId("beta"), 2);
  EXPECT_EQ(connection_->GetModuleId("gamma"), 3);
  EXPECT_THROW(connection_->GetModuleId("delta"), Error);
  EXPECT_THROW(connection_->GetModuleId(""), Error);
  EXPECT_TRUE(connection_->IsServer());
  EXPECT_FALSE(Connection(Connection::Role::Client, {}, {}).IsServer());
}

TEST_F(ConnectionTest, MoreModulesThanTheLimitAreRefused) {
  // The limit is inclusive: exactly kMaxModules names pass and one more throws. The names are all
  // equal, so this also shows that duplicates are not refused.
  EXPECT_NO_THROW(
      Connection(Connection::Role::Client, std::vector<std::string>(detail::kMaxModules, "m"), {}));
  EXPECT_THROW(Connection(Connection::Role::Client,
                          std::vector<std::string>(detail::kMaxModules + 1, "m"), {}),
               Error);
  // Uses a literal rather than the constant, so raising kMaxModules to 256 or beyond makes this
  // line fail even though the two checks above would still hold.
  EXPECT_THROW(Connection(Connection::Role::Client, std::vector<std::string>(256, "m"), {}), Error);
}

TEST_F(ConnectionTest, FactoryRunsOnceAndLaterHandOutsRaiseTheCount) {
  StubFactoryLog log;
  auto first = connection_->GetOrCreateStub(&a_, "Dummy", log.Factory());
  auto again = connection_->GetOrCreateStub(&a_, "Dummy", log.Factory());
  auto third = connection_->GetOrCreateStub(&a_, "Dummy", log.Factory());
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(first, again);
  EXPECT_EQ(first, third);
  EXPECT_EQ(AsFake(first).count, 3);
  EXPECT_EQ(log.lastHandler, connection_);
  // The lookup by id leads to the same object as the lookup by instance and does not count as a
  // hand-out.
  EXPECT_EQ(connection_->GetStub(first->GetObjectId()), first);
}

TEST_F(ConnectionTest, StubsAreKeptPerInstanceAndInterface) {
  StubFactoryLog log;
  auto a = connection_->GetOrCreateStub(&a_, "Dummy", log.Factory());
  auto b = connection_->GetOrCreateStub(&b_, "Dummy", log.Factory());
  // Same instance, other interface name: the key is the pair, so this is a third object and not a
  // raised count on `a`.
  auto aOther = connection_->GetOrCreateStub(&a_, "Other", log.Factory());
  EXPECT_EQ(log.calls, 3);
  EXPECT_EQ(log.ids, (std::vector<int>{1, 2, 3}));
  EXPECT_NE(a, b);
  EXPECT_NE(a, aOther);
  EXPECT_EQ(connection_->StubCountForTesting(), 3u);
  // Id 4 would be the next one given out. An unknown id is answered with null, not with an
  // exception.
  EXPECT_EQ(connection_->GetStub(4), nullptr);
}

TEST_F(ConnectionTest, RegistrationStubHasIdZeroAndIsFoundByIdOnly) {
  auto registration = std::make_shared<FakeStub>(&a_, 0);
  connection_->AddStub(0, registration, "Dummy");
  EXPECT_EQ(connection_->GetStub(0), registration);
  // An id already in the table is refused even for a different instance, so the entry point cannot
  // be replaced while it is registered.
  EXPECT_THROW(connection_->AddStub(0, std::make_shared<FakeStub>(&b_, 0), "Dummy"), Error);

  // Handing out the registered implementation makes an object of its own: the entry point of the
  // connection is not counted by the references the client receives.
  StubFactoryLog log;
  auto stub = connection_->GetOrCreateStub(&a_, "Dummy", log.Factory());
  // The registered stub is not found by its instance, so the factory runs. Its id is 1, as
  // generated ids start behind the registration's 0.
  EXPECT_EQ(stub->GetObjectId(), 1);
  EXPECT_EQ(registration->count, 1);
}

TEST_F(ConnectionTest, ObjectIdsWrapAroundAndSkipIdsInUse) {
  StubFactoryLog log;
  int instances[4] = {};
  connection_->GetOrCreateStub(&instances[0], "Dummy", log.Factory());  // id 1
  connection_->GetOrCreateStub(&instances[1], "Dummy", log.Factory());  // id 2
  // Puts the counter at its last value. The third stub takes INT_MAX; the counter then wraps
  // instead of overflowing, passes over 1 and 2, which are still held, and gives 3. Id 0 is free
  // here but is not handed out either, as it belongs to the registration.
  connection_->SetNextObjectIdForTesting(INT_MAX);
  connection_->GetOrCreateStub(&instances[2], "Dummy", log.Factory());
  connection_->GetOrCreateStub(&instances[3], "Dummy", log.Factory());
  EXPECT_EQ(log.ids, (std::vector<int>{1, 2, INT_MAX, 3}));
}

TEST_F(ConnectionTest, ReleaseDropsTheStubAtZeroOrBelow) {
  struct Case {
    const char* name;
    int extraHandOuts;
    int released;
    bool dropped;
  };
  // The count before the release is 1 + extraHandOuts, and the stub goes when the result is zero
  // or less. With two extra hand-outs it is 3: releasing 2 leaves 1 and keeps the stub, releasing
  // 3 leaves 0 and drops it.
  const Case cases[] = {
      {"whole count", 0, 1, true},
      {"nothing released", 0, 0, false},
      {"part of a raised count", 2, 2, false},
      {"all of a raised count", 2, 3, true},
      {"more than held", 0, 2, true},
      {"negative release raises the count", 0, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = std::make_shared<Connection>(
        Connection::Role::Server, std::vector<std::string>{}, std::weak_ptr<Connector>());
    StubFactoryLog log;
    std::weak_ptr<IStub> weak;
    int id = 0;
    {
      // The strong pointer lives only in this block. Were it still in scope below, it would keep
      // the stub alive and `weak` could not expire even after the table let go.
      auto stub = connection->GetOrCreateStub(&a_, "Dummy", log.Factory());
      for (int i = 0; i < c.extraHandOuts; ++i) {
        connection->GetOrCreateStub(&a_, "Dummy", log.Factory());
      }
      weak = stub;
      id = stub->GetObjectId();
      connection->DecreaseStubReferenceCount(stub, c.released, "Dummy");
    }
    EXPECT_EQ(weak.expired(), c.dropped);
    EXPECT_EQ(connection->GetStub(id) == nullptr, c.dropped);
    // A dropped instance gets a new stub under a new id the next time it is handed out.
    auto next = connection->GetOrCreateStub(&a_, "Dummy", log.Factory());
    // A kept stub is handed out again without the factory, so the log stays at one call; a dropped
    // one needs a second call. The old id is not given back at once because the counter has
    // already moved past it.
    EXPECT_EQ(log.calls, c.dropped ? 2 : 1);
    EXPECT_EQ(next->GetObjectId() != id, c.dropped);
  }
}

TEST_F(ConnectionTest, ReleaseOfAStubNoLongerKeptTouchesNoEntry) {
  StubFactoryLog log;
  auto kept = connection_->GetOrCreateStub(&a_, "Dummy", log.Factory());
  // Claims the id of the kept stub, but is not the one in the table.
  auto stranger = std::make_shared<FakeStub>(&b_, kept->GetObjectId());
  // The entry is matched by the object and not just by its id. Were the id enough, this release
  // would take down `kept`, whose count is 1.
  connection_->DecreaseStubReferenceCount(stranger, 1, "Dummy");
  EXPECT_EQ(connection_->GetStub(kept->GetObjectId()), kept);
  // A null stub is a misuse and throws, unlike the stranger, which is silently ignored.
  EXPECT_THROW(connection_->DecreaseStubReferenceCount(nullptr, 1, "Dummy"), Error);
}

TEST_F(ConnectionTest, DroppedStubIsReleasedWithNoLockHeld) {
  // The stub's destructor calls back into the connection, as an implementation's destructor may;
  // with the table lock still held this would deadlock.
  StubFactoryLog log;
  auto stub = connection_->GetOrCreateStub(&a_, "Dummy", log.Factory());
  bool calledBack = false;
  AsFake(stub).onDestroy = [this, &calledBack] {
    connection_->GetStub(1);
    calledBack = true;
  };
  // Moved in, so that no reference stays behind in the test: the destructor then runs within this
  // call, and `calledBack` can be checked right after it.
  connection_->DecreaseStubReferenceCount(std::move(stub), 1, "Dummy");
  EXPECT_TRUE(calledBack);
}

TEST_F(ConnectionTest, FactoriesMayAskAboutTheConnectionButNotUseItsTables) {
  auto asksModule = [](void* instance, int id, const std::shared_ptr<ConnectionHandler>& handler) {
    EXPECT_EQ(handler->GetModuleId("beta"), 2);
    EXPECT_TRUE(handler->IsServer());
    // No link has been set on this connection, so its description is empty.
    EXPECT_EQ(handler->Describe(), "");
    return std::make_shared<FakeStub>(instance, id);
  };
  EXPECT_NE(connection_->GetOrCreateStub(&a_, "Dummy", asksModule), nullptr);

  auto reenters = [](void* instance, int id, const std::shared_ptr<ConnectionHandler>& handler) {
    // Using the tables from within a factory is detected and thrown as Error, which passes out
    // through GetOrCreateStub, rather than blocking on a lock this thread already holds.
    handler->GetStub(1);
    return std::make_shared<FakeStub>(instance, id);
  };
  EXPECT_THROW(connection_->GetOrCreateStub(&b_, "Dummy", reenters), Error);
  auto empty = [](void*, int, const std::shared_ptr<ConnectionHandler>&) {
    return std::shared_ptr<IStub>();
  };
  // A stub factory must deliver: null is an error here, whereas a proxy factory's null is simply
  // handed back.
  EXPECT_THROW(connection_->GetOrCreateStub(&b_, "Dummy", empty), Error);
  // Only the stub of `a_` is counted. Neither failed factory left a half-made entry for `b_`
  // behind.
  EXPECT_EQ(connection_->StubCountForTesting(), 1u);
}

TEST_F(ConnectionTest, ProxyFactoryRunsOnceAndLaterHandOutsRaiseTheCount) {
  ProxyFactoryLog log;
  auto first = connection_->GetOrCreateProxy(7, log.Factory());
  auto again = connection_->GetOrCreateProxy(7, log.Factory());
  auto other = connection_->GetOrCreateProxy(8, log.Factory());
  EXPECT_EQ(log.calls, 2);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  EXPECT_EQ(dynamic_cast<FakeProxy&>(*first).count, 2);
  EXPECT_EQ(dynamic_cast<FakeProxy&>(*other).count, 1);
}

TEST_F(ConnectionTest, ProxyTableNeverKeepsAProxyAlive) {
  ProxyFactoryLog log;
  // The returned shared pointer is a temporary that dies at the end of this statement. As the
  // table holds no strong reference, the proxy goes with it.
  std::weak_ptr<IProxy> weak = connection_->GetOrCreateProxy(7, log.Factory());
  EXPECT_TRUE(weak.expired());
  // The entry of a proxy that has gone is not reused, even before RemoveProxy.
  auto fresh = connection_->GetOrCreateProxy(7, log.Factory());
  EXPECT_EQ(log.calls, 2);
  EXPECT_EQ(dynamic_cast<FakeProxy&>(*fresh).count, 1);
  EXPECT_EQ(connection_->ProxyCountForTesting(), 1u);

  auto nothing = [](int, const std::shared_ptr<ConnectionHandler>&) {
    return std::shared_ptr<IProxy>();
  };
  // Null is passed on to the caller and no entry is made for id 9, so the count below still covers
  // id 7 alone.
  EXPECT_EQ(connection_->GetOrCreateProxy(9, nothing), nullptr);
  EXPECT_EQ(connection_->ProxyCountForTesting(), 1u);
}

TEST_F(ConnectionTest, RemoveProxyForgetsOnlyAnExpiredEntry) {
  ProxyFactoryLog log;
  auto proxy = connection_->GetOrCreateProxy(7, log.Factory());
  connection_->RemoveProxy(7);  // still alive: kept
  EXPECT_EQ(connection_->ProxyCountForTesting(), 1u);
  EXPECT_EQ(connection_->GetOrCreateProxy(7, log.Factory()), proxy);

  auto& fake = dynamic_cast<FakeProxy&>(*proxy);
  // A weak pointer is already expired by the time the object's destructor runs, so RemoveProxy
  // called from there finds a dead entry and may erase it.
  fake.onDestroy = [this] { connection_->RemoveProxy(7); };
  proxy.reset();
  EXPECT_EQ(connection_->ProxyCountForTesting(), 0u);
  connection_->RemoveProxy(12345);  // unknown id: nothing happens
}

TEST_F(ConnectionTest, DyingProxyDoesNotRemoveTheEntryOfItsSuccessor) {
  // While the old proxy of id 7 is being destroyed, a decode on another thread makes a new one;
  // the old proxy's RemoveProxy comes afterwards and must leave the new entry alone.
  ProxyFactoryLog log;
  std::shared_ptr<IProxy> successor;
  auto old = connection_->GetOrCreateProxy(7, log.Factory());
  dynamic_cast<FakeProxy&>(*old).onDestroy = [&] {
    // The entry of the dying proxy has expired, so this runs the factory a second time and puts
    // the new proxy under the same id. The RemoveProxy that follows then meets a live entry.
    successor = connection_->GetOrCreateProxy(7, log.Factory());
    connection_->RemoveProxy(7);
  };
  old.reset();
  ASSERT_NE(successor, nullptr);
  EXPECT_EQ(connection_->ProxyCountForTesting(), 1u);
  // Returns the successor without a third factory run, which shows that its entry is usable and
  // not merely counted.
  EXPECT_EQ(connection_->GetOrCreateProxy(7, log.Factory()), successor);
  EXPECT_EQ(log.calls, 2);
}

TEST_F(ConnectionTest, DispatchHandsTheRequestToTheStubBehindItsId) {
  StubFactoryLog log;
  auto stub = connection_->GetOrCreateStub(&a_, "Dummy", log.Factory());
  AsFake(stub).onReceive = [this](const std::shared_ptr<ByteStream>& request,
                                  const std::shared_ptr<ConnectionHandler>& handler) {
    EXPECT_EQ(handler, connection_);
    EXPECT_EQ(request->Position(), 4u);  // right behind the object id
    auto reply = handler->Allocate(1);
    // Decoding continues from where Dispatch left the request, so the payload byte is read and not
    // the first byte of the id. The one-byte echo is what gives the reply its size of 1.
    ByteMarshaller::Encode(reply, ByteMarshaller::Decode(request, handler), handler);
    return reply;
  };
  auto reply = connection_->Dispatch(RequestTo(stub->GetObjectId()));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Size(), 1u);
}

TEST_F(ConnectionTest, DispatchFailures) {
  StubFactoryLog log;
  auto silent = connection_->GetOrCreateStub(&a_, "Dummy", log.Factory());
  auto throwing = connection_->GetOrCreateStub(&b_, "Dummy", log.Factory());
  AsFake(throwing).onReceive =
      [](const std::shared_ptr<ByteStream>&,
         const std::shared_ptr<ConnectionHandler>&) -> std::shared_ptr<ByteStream> {
    throw std::logic_error("implementation failed");
  };
  EXPECT_THROW(connection_->Dispatch(RequestTo(99)), RemoteError);
  // This stub has no hook, so its Receive gives null; a missing reply is reported in the same way
  // as an unknown object.
  EXPECT_THROW(connection_->Dispatch(RequestTo(silent->GetObjectId())), RemoteError);
  // What Receive throws passes through as it is; the transport turns it into an error reply.
  EXPECT_THROW(connection_->Dispatch(RequestTo(throwing->GetObjectId())), std::logic_error);
  // An empty request ends while its object id is being read, before any stub is looked up.
  EXPECT_THROW(connection_->Dispatch(std::make_shared<ByteStream>()), StreamError);
  try {
    connection_->Dispatch(RequestTo(99));
  } catch (const RemoteError& e) {
    // The text names the id asked for, so the caller can tell which object was missing.
    EXPECT_NE(std::string(e.what()).find("99"), std::string::npos) << e.what();
  }
}

TEST_F(ConnectionTest, StubReleasedDuringItsOwnReceiveLivesUntilReceiveReturns) {
  StubFactoryLog log;
  auto stub = connection_->GetOrCreateStub(&a_, "Dummy", log.Factory());
  std::weak_ptr<IStub> weak = stub;
  bool aliveAfterRelease = false;
  // Captures a raw pointer because a shared one, stored in the stub's own hook, would make the
  // stub keep itself alive and the test could not see it go.
  AsFake(stub).onReceive = [&, raw = stub.get()](
                               const std::shared_ptr<ByteStream>&,
                               const std::shared_ptr<ConnectionHandler>& handler) {
    handler->DecreaseStubReferenceCount(weak.lock(), 1, "Dummy");
    aliveAfterRelease = !weak.expired();
    EXPECT_EQ(raw->GetObjectId(), 1);  // still a valid object
    return handler->Allocate(0);
  };
  const int id = stub->GetObjectId();
  // Leaves the table as the only holder. With this reference still around, the stub would survive
  // its release whatever Dispatch did.
  stub.reset();
  EXPECT_NE(connection_->Dispatch(RequestTo(id)), nullptr);
  // The release took the stub out of the table, so what kept it alive was the reference Dispatch
  // holds for the length of the call. Once that is gone, `weak` expires.
  EXPECT_TRUE(aliveAfterRelease);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(connection_->GetStub(id), nullptr);
}

TEST_F(ConnectionTest, SendGoesThroughTheLinkAndKeepsTheRequest) {
  auto client = std::make_shared<Connection>(Connection::Role::Client, std::vector<std::string>{},
                                             std::weak_ptr<Connector>());
  auto link = std::make_unique<FakeLink>();
  std::shared_ptr<ByteStream> seen;
  link->onCall = [&](const std::shared_ptr<ByteStream>& request) {
    seen = request;
    EXPECT_EQ(request->Position(), 0u);
    auto reply = std::make_shared<ByteStream>();
    IntMarshaller::Encode(reply, 5, nullptr);
    // Leaves the reply at position 2 of 4. Send has to rewind it: decoding from here would find
    // two bytes where an int needs four and throw StreamError.
    reply->Read(2);  // a link that hands back a stream already read from
    return reply;
  };
  client->SetLink(std::move(link));
  EXPECT_EQ(client->Describe(), "fake peer");

  auto request = client->Allocate(4);
  IntMarshaller::Encode(request, 3, nullptr);
  auto reply = client->Send(request, true);
  // The link saw the very stream the caller passed, not a copy, and the caller can go on using it
  // after the send.
  EXPECT_EQ(seen, request);
  EXPECT_EQ(IntMarshaller::Decode(reply, client), 5);  // rewound
  // A connection takes its link once; a second one is refused rather than replacing the first.
  EXPECT_THROW(client->SetLink(std::make_unique<FakeLink>()), Error);
  EXPECT_THROW(client->Send(nullptr, true), Error);
}

TEST_F(ConnectionTest, SendOnAClosedConnectionIsAConnectionError) {
  auto client = std::make_shared<Connection>(Connection::Role::Client, std::vector<std::string>{},
                                             std::weak_ptr<Connector>());
  EXPECT_THROW(client->Send(client->Allocate(0), true), ConnectionError);  // no link yet
  auto link = std::make_unique<FakeLink>();
  int calls = 0;
  link->onCall = [&](const std::shared_ptr<ByteStream>&) {
    ++calls;
    return std::make_shared<ByteStream>();
  };
  client->SetLink(std::move(link));
  client->Close();
  EXPECT_THROW(client->Send(client->Allocate(0), true), ConnectionError);
  // The closed state is checked before the link is reached, so nothing goes out on a connection
  // that has ended.
  EXPECT_EQ(calls, 0);
}

// A server end's handle carries no requests: a send there is refused as a connection error, and
// the handle is still closed with the connection.
TEST_F(ConnectionTest, AServerEndSendsNothingAndIsClosedWithTheConnection) {
  // Derives from Link and not ClientLink, so it has no Call: it can be described and closed, but
  // offers no way to carry a request.
  struct ServerEnd : detail::Link {
    int* closes = nullptr;
    void Close() override { ++*closes; }
    std::string Describe() const override { return "server end"; }
  };
  auto server = std::make_shared<Connection>(Connection::Role::Server, std::vector<std::string>{},
                                             std::weak_ptr<Connector>());
  int closes = 0;
  auto end = std::make_unique<ServerEnd>();
  end->closes = &closes;
  server->SetServerEnd(std::move(end));
  EXPECT_EQ(server->Describe(), "server end");
  try {
    server->Send(server->Allocate(0), true);
    ADD_FAILURE() << "a server end sent a request";
  } catch (const ConnectionError& e) {
    EXPECT_STREQ(e.what(), "the server end of a connection sends no requests");
  }
  EXPECT_THROW(server->SetServerEnd(std::make_unique<ServerEnd>()), Error);
  server->Close();
  EXPECT_EQ(closes, 1);
}

TEST_F(ConnectionTest, StreamsAreReusedOnlyWhenNobodyElseHoldsThem) {
  auto first = connection_->Allocate(16);
  EXPECT_EQ(first->Size(), 0u);
  EXPECT_GE(first->Bytes().capacity(), 16u);
  first->Write("abc", 3);
  ByteStream* const address = first.get();

  // Passes a copy, so two references exist. Handing the stream out now would let two users write
  // into the same buffer, which is why the next Allocate has to give another one.
  connection_->Free(first);  // the caller still holds it
  auto second = connection_->Allocate(8);
  EXPECT_NE(second.get(), address);

  first.reset();
  auto third = connection_->Allocate(32);
  EXPECT_EQ(third.get(), address);  // reused, emptied, with the room asked for
  EXPECT_EQ(third->Size(), 0u);
  EXPECT_EQ(third->Position(), 0u);
  EXPECT_GE(third->Bytes().capacity(), 32u);

  // Freeing null does nothing, but a negative size is refused with StreamError.
  connection_->Free(nullptr);
  EXPECT_THROW(connection_->Allocate(-1), StreamError);
}

// In one process a request reaches the server end as it is, and its stub frees it there: it still
// goes back to the pool of the connection that made it, and to no other.
TEST_F(ConnectionTest, AStreamGoesBackToTheConnectionThatMadeIt) {
  auto other = std::make_shared<Connection>(Connection::Role::Server, std::vector<std::string>{},
                                            std::weak_ptr<Connector>());
  auto stream = connection_->Allocate(8);
  ByteStream* const address = stream.get();
  other->Free(std::move(stream));
  // Held in a variable so that both streams exist at once; two live objects cannot share an
  // address, which makes the comparison mean something.
  const auto fromOther = other->Allocate(8);
  EXPECT_NE(fromOther.get(), address);
  EXPECT_EQ(connection_->Allocate(8).get(), address);
}

// A stream that grew for a big message is not kept for the next ones: the pool would otherwise
// hold a big frame's memory for as long as the connection lives. The texts a stream keeps for
// what was decoded out of it count as well.
TEST_F(ConnectionTest, AStreamThatGrewBigIsNotPooled) {
  struct Case {
    const char* name;
    std::function<void(ByteStream&)> grow;
  };
  const Case cases[] = {
      {"its bytes", [](ByteStream& s) { s.Bytes().reserve(std::size_t{1} << 20); }},
      {"the texts it keeps",
       [](ByteStream& s) {
         // Each text well under the pool's limit on its own, and the bytes too.
         s.Bytes().reserve(std::size_t{16} * 1024);
         // Four texts of 30 KiB make 120 KiB, and 136 KiB with the 16 KiB of bytes. Neither part
         // stands out much alone, so a check on the bytes only would let this stream into the
         // pool.
         for (int i = 0; i < 4; ++i) s.NextText().assign(std::size_t{30} * 1024, 'x');
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto big = connection_->Allocate(16);
    c.grow(*big);
    connection_->Free(std::move(big));
    auto next = connection_->Allocate(16);
    // RetainedBytes sums bytes and texts, so this one bound covers both cases: had the grown
    // stream come back, it would hold 1 MiB or 136 KiB.
    EXPECT_LT(next->RetainedBytes(), std::size_t{64} * 1024);
  }
}

TEST_F(ConnectionTest, StreamFreedTwiceIsHandedOutOnce) {
  auto stream = connection_->Allocate(4);
  ByteStream* const address = stream.get();
  connection_->Free(stream);
  connection_->Free(stream);
  stream.reset();
  auto a = connection_->Allocate(4);
  auto b = connection_->Allocate(4);
  // Either call may be the one that gets the pooled stream, as the order is not promised. The rule
  // that counts is the next line: the two must differ, or both users would share one buffer.
  EXPECT_TRUE(a.get() == address || b.get() == address);
  EXPECT_NE(a, b);
}

TEST_F(ConnectionTest, CloseDropsStubsTellsTheOwnerOnceAndClosesTheLink) {
  auto owner = std::make_shared<RecordingConnector>();
  auto connection =
      std::make_shared<Connection>(Connection::Role::Server, std::vector<std::string>{}, owner);
  int linkCloses = 0;
  auto link = std::make_unique<FakeLink>();
  link->closes = &linkCloses;
  connection->SetLink(std::move(link));
  StubFactoryLog log;
  // Keeps only a weak pointer, so the table is the sole owner and Close alone decides when the
  // stub dies.
  std::weak_ptr<IStub> weak = connection->GetOrCreateStub(&a_, "Dummy", log.Factory());
  bool calledBack = false;
  AsFake(weak.lock()).onDestroy = [&] {
    // Released with no lock held: the connection can still be asked.
    EXPECT_EQ(connection->GetStub(1), nullptr);
    calledBack = true;
  };

  connection->Close();
  // The second close changes nothing: the link's counter and the owner's list below both still
  // stand at one.
  connection->Close();
  EXPECT_TRUE(connection->IsClosed());
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(calledBack);
  EXPECT_EQ(linkCloses, 1);
  ASSERT_EQ(owner->disconnects.size(), 1u);
  EXPECT_EQ(owner->disconnects[0], connection);
  // A closed connection takes no new entries, since Close has already run and would not come back
  // to release them.
  EXPECT_THROW(connection->GetOrCreateStub(&b_, "Dummy", log.Factory()), ConnectionError);
  EXPECT_THROW(connection->AddStub(0, std::make_shared<FakeStub>(&b_, 0), "Dummy"),
               ConnectionError);
}

TEST_F(ConnectionTest, DestroyedConnectionTellsTheOwnerWithAnEmptyHandler) {
  auto owner = std::make_shared<RecordingConnector>();
  {
    auto connection =
        std::make_shared<Connection>(Connection::Role::Client, std::vector<std::string>{}, owner);
  }
  ASSERT_EQ(owner->disconnects.size(), 1u);
  // This connection was never closed, so its destructor does the telling. No shared pointer to an
  // object can be had once its last one is gone, hence the null, where Close passes the connection
  // itself.
  EXPECT_EQ(owner->disconnects[0], nullptr);
}

TEST_F(ConnectionTest, RuntimeStatsFollowTheTables) {
  // Checks work on differences from here because the fixture's own connection already exists and
  // is part of the totals.
  const RuntimeStats before = GetRuntimeStats();
  auto connection = std::make_shared<Connection>(
      Connection::Role::Server, std::vector<std::string>{}, std::weak_ptr<Connector>());
  StubFactoryLog stubs;
  ProxyFactoryLog proxies;
  connection->GetOrCreateStub(&a_, "Dummy", stubs.Factory());
  connection->GetOrCreateStub(&b_, "Dummy", stubs.Factory());
  // Kept in a variable, since the table would not keep the proxy alive; the stubs above need none,
  // as the table owns them.
  auto proxy = connection->GetOrCreateProxy(3, proxies.Factory());
  RuntimeStats during = GetRuntimeStats();
  EXPECT_EQ(during.connections - before.connections, 1);
  EXPECT_EQ(during.stubs - before.stubs, 2);
  EXPECT_EQ(during.proxies - before.proxies, 1);

  // The count is 1, so releasing 1 drops the stub and the total falls from 2 to 1.
  connection->DecreaseStubReferenceCount(connection->GetStub(1), 1, "Dummy");
  EXPECT_EQ(GetRuntimeStats().stubs - before.stubs, 1);
  connection->Close();
  const RuntimeStats after = GetRuntimeStats();
  EXPECT_EQ(after.connections, before.connections);
  EXPECT_EQ(after.stubs, before.stubs);
  // `proxy` and `connection` are both still alive here. The numbers fall because Close clears the
  // tables, not because the objects are destroyed.
  EXPECT_EQ(after.proxies, before.proxies);
}

}  // namespace
}  // namespace kov::proglibs::vorq
