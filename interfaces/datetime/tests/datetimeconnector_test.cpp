/*
 * Checks how a client connects and how a server registers through the IDummy entry points, with a
 * recording backend standing where the runtime would be. A client test runs from Connect through
 * the backend's connect function to handler_, then reads the handshake out of that handler's log.
 * A server test registers an implementation, takes the recorded event and calls its factory to
 * make a stub. Nearly all tests share the global moduleConnector, so the fixture has to undo
 * registrations and trace levels before the next one starts.
 */
#include "datetimeconnector.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "datetime/idummy.hpp"
#include "datetime/interfacebrokers.hpp"
#include "datetimeproxy.hpp"
#include "datetimestub.hpp"
#include "dummytesting.hpp"
#include "vex/vex.hpp"
#include "vorq/errors.hpp"

namespace kov::iface::datetime {
namespace {

using testing::ConnectReply;
using testing::CountingDummy;
using testing::CustomBroker;
using ::testing::ElementsAre;
using testing::ExpectOneFatal;
using testing::ForeignDummyProxy;
using testing::RecordingBackend;
using testing::RecordingHandler;
namespace vorq = ::kov::proglibs::vorq;
using BackendOp = RecordingBackend::Op;
using HandlerOp = RecordingHandler::Op;

// Nine zero bytes: four for object id 0, one for the module id and four for method 0. A client has
// no object yet, so the connect request goes to id 0.
constexpr char kConnectRequest[] = "Send(00 00 00 00 00 00 00 00 00, true)";
constexpr char kChecksumLine[] = "SetProtocolChecksum(C2D212D14097F63980A1F3EF1FF5D245)";
constexpr char kRegisterLine[] = "RegisterServer(DATETIME, false, Dummy, [datetime])";

// A server program's implementation: the server-side entry points are open to it only.
class Server : public CountingDummy {
 public:
  using IDummy::RegisterServer;
  using IDummy::RegisterServerUsingBrokers;
  using IDummy::UnregisterServer;
};

// Goes through the IDummy pointer first, because the void pointer compared in these tests is the
// address of the IDummy part. Casting a Server pointer straight to void* could give another
// address if the base moved inside the class.
void* PointerOf(const std::shared_ptr<IDummy>& instance) {
  return static_cast<void*>(instance.get());
}

// The module connector works on a recording backend; Connect reaches `handler_`, a client end
// whose server answers the connect request with object 5 and `version`.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = ClientAnswering("1.0.0");
    // The lambda reads handler_ at the time of each call, so a test can assign a new client end
    // and have the next Connect use it without touching the backend.
    backend_->SetConnectFunction([this] { return handler_; });
  }
  void TearDown() override {
    // Leave the module connector as the next test expects it.
    moduleConnector->UnregisterServer();
    handler_->DropObjects();
    // The trace level is a process-wide setting; without this, a test that raises it would make
    // later tests record traces they do not expect.
    vex::SetTraceLevel(traceLevel_);
  }

  // Queues a single reply, which is enough for one handshake. A test that completes several
  // handshakes makes a new handler for each of them.
  static std::shared_ptr<RecordingHandler> ClientAnswering(const std::string& version) {
    auto handler = std::make_shared<RecordingHandler>(false);
    handler->QueueReply(ConnectReply(5, version));
    return handler;
  }

  std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();
  // Built from backend_, so it must stay declared after it; members are initialised in declaration
  // order and destroyed in reverse.
  vorq::testing::ScopedBackend installed_{backend_};
  std::shared_ptr<RecordingHandler> handler_;
  // Taken while the fixture is constructed, before a test body can change the level.
  int traceLevel_ = vex::TraceLevel();
  vex::Capture capture_;
};

TEST_F(ConnectorTest, ConnectOpensTheServiceWithTheModuleName) {
  const auto proxy = IDummy::Connect();
  const auto events = backend_->Events();
  // Opening the connection is the only thing the backend sees; the handshake itself runs on the
  // handler.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(RecordingBackend::Describe(events[0]), "Connect(DATETIME, , [datetime])");
  EXPECT_EQ(events[0].connector, static_cast<const vorq::Connector*>(moduleConnector.get()));

  handler_ = ClientAnswering("1.0.0");
  // The selector can only be given on the connector itself, since IDummy::Connect is called
  // without arguments. The handler was replaced just before because the first one has used up its
  // reply.
  moduleConnector->Connect("selector text", MakeInterfaceBrokers());
  EXPECT_EQ(backend_->Events().back().selector, "selector text");
}

TEST_F(ConnectorTest, HandshakeIsOneConnectRequestAndOneFreedReply) {
  const auto proxy = std::dynamic_pointer_cast<DummyProxy>(IDummy::Connect());
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->GetObjectId(), 5);
  EXPECT_EQ(proxy->GetConnectionHandler(), handler_);
  // The nine bytes allocated are the length of kConnectRequest. GetModuleId comes from the
  // constructor of the proxy that the handler has just made, and the reply is freed last, after
  // the reference and the version were taken from it.
  EXPECT_THAT(handler_->Log(),
              ElementsAre("Allocate(9)", kConnectRequest, "IsServer", "GetOrCreateProxy(5) -> made",
                          "GetModuleId(datetime)", "Free(reply1)"));
  EXPECT_EQ(handler_->Replies().at(0)->Remaining(), 0U) << "the version was read";
  EXPECT_TRUE(capture_.Records().empty());
}

// The version is compared as a whole string, so a shortened "1.0" or a trailing space counts as
// different. A difference is only reported: the caller still gets a working proxy, with one fatal
// record beside it.
TEST_F(ConnectorTest, ServerVersionMustMatchExactly) {
  struct Case {
    std::string version;
    std::string diagnostic;  // empty: none
  };
  const Case cases[] = {
      {"1.0.0", ""},
      {"1.0.1", "Server version differs from client version (1.0.1 != 1.0.0)"},
      {"", "Server version differs from client version ( != 1.0.0)"},
      {"1.0", "Server version differs from client version (1.0 != 1.0.0)"},
      {"1.0.0 ", "Server version differs from client version (1.0.0  != 1.0.0)"},
  };
  for (const Case& c : cases) {
    vex::Capture capture;
    handler_ = ClientAnswering(c.version);
    // Starts at a value other than 0, so the check below also fails if Free is never called.
    std::size_t diagnosticsAtFree = 99;
    // The callback runs while the handler is being called, which lets it count the diagnostics at
    // the very moment the reply is freed.
    handler_->OnCall([&](const RecordingHandler::Call& call) {
      if (call.op == HandlerOp::Free) {
        diagnosticsAtFree = capture.Records().size();
      }
    });
    const auto proxy = IDummy::Connect();
    EXPECT_NE(std::dynamic_pointer_cast<DummyProxy>(proxy), nullptr) << '"' << c.version << '"';
    EXPECT_EQ(diagnosticsAtFree, 0U) << "the reply goes back before the versions are compared";
    EXPECT_EQ(handler_->Count(HandlerOp::Send), 1);
    EXPECT_THAT(handler_->Log(HandlerOp::Free), ElementsAre("Free(reply1)"));
    if (c.diagnostic.empty()) {
      EXPECT_TRUE(capture.Records().empty()) << '"' << c.version << '"';
    } else {
      ExpectOneFatal(capture.Records(), "kov::iface::datetime::IDummyConnector::Connect",
                     c.diagnostic);
    }
    handler_->DropObjects();
  }
}

TEST_F(ConnectorTest, ConnectMakesAFreshDefaultRecordEachTime) {
  std::vector<std::shared_ptr<RecordingHandler>> handlers;
  // The vector keeps one owner of each handler, which is part of the owner count checked at the
  // end. The lambda needs no access to the fixture because ClientAnswering is static.
  backend_->SetConnectFunction([&handlers] {
    handlers.push_back(ClientAnswering("1.0.0"));
    return handlers.back();
  });
  const auto first = std::dynamic_pointer_cast<DummyProxy>(IDummy::Connect());
  const auto second = std::dynamic_pointer_cast<DummyProxy>(IDummy::Connect());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(first->brokers(), nullptr);
  EXPECT_NE(first->brokers(), second->brokers());
  ASSERT_NE(first->brokers()->broker, nullptr);
  const InterfaceBroker& broker = *first->brokers()->broker;
  // typeid on a reference to a polymorphic object gives its dynamic type, so a class derived from
  // InterfaceBroker would fail here.
  EXPECT_EQ(typeid(broker), typeid(InterfaceBroker));
  // Nothing but the proxy keeps the record: the connector holds nothing of a connection.
  EXPECT_EQ(first->brokers().use_count(), 1);
  // Unlike brokers(), which adds no owner above, GetConnectionHandler returns a copy, and that
  // temporary is the third owner.
  EXPECT_EQ(first->GetConnectionHandler().use_count(), 3);  // proxy, handlers, this copy
}

// The broker in the record decides which proxy class comes back. The default record leads to a
// DummyProxy, while the custom one gets makeDummyProxy with the id 5 from the reply, and its
// ForeignDummyProxy is returned as it is.
TEST_F(ConnectorTest, ConnectUsingBrokersUsesTheGivenRecord) {
  const auto brokers = MakeInterfaceBrokers();
  const auto proxy = std::dynamic_pointer_cast<DummyProxy>(IDummy::ConnectUsingBrokers(brokers));
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->brokers(), brokers);

  auto log = std::make_shared<CustomBroker::Log>();
  handler_ = ClientAnswering("1.0.0");
  const auto custom = IDummy::ConnectUsingBrokers(testing::MakeCustomBrokers(log));
  EXPECT_NE(std::dynamic_pointer_cast<ForeignDummyProxy>(custom), nullptr);
  EXPECT_THAT(log->calls, ElementsAre("makeDummyProxy(5)"));
  EXPECT_TRUE(capture_.Records().empty());
}

TEST_F(ConnectorTest, FailedDecodeGivesEmptyAndStillReadsTheVersion) {
  // With its factories off the handler makes no proxy, so decoding has nothing to return. That
  // ends in an empty pointer and a diagnostic, not in an exception.
  handler_->SetCallFactories(false);
  EXPECT_EQ(IDummy::Connect(), nullptr);
  ExpectOneFatal(capture_.Records(), "kov::iface::datetime::DummyMarshaller::Decode",
                 "Failed to decode Dummy");
  // The version follows the reference in the reply; nothing remaining means it was read although
  // there was no proxy to return.
  EXPECT_EQ(handler_->Replies().at(0)->Remaining(), 0U);
  EXPECT_THAT(handler_->Log(HandlerOp::Free), ElementsAre("Free(reply1)"));
}

TEST_F(ConnectorTest, RuntimeFailuresReachTheCaller) {
  backend_->ThrowOn(BackendOp::Connect);
  EXPECT_THROW(IDummy::Connect(), vorq::ConnectionError);
  EXPECT_TRUE(handler_->Calls().empty());
  // Needed before the next step: both failures have the same type, so a Connect still failing in
  // the backend would hide whether Send was ever reached.
  backend_->StopThrowing(BackendOp::Connect);

  handler_->ThrowOn(HandlerOp::Send);
  EXPECT_THROW(IDummy::Connect(), vorq::ConnectionError);
  // Send failed, so there is no reply that could be freed.
  EXPECT_EQ(handler_->Count(HandlerOp::Free), 0);

  // A reply that ends after the reference: the proxy made for it is released again.
  handler_ = std::make_shared<RecordingHandler>(false);
  // These four bytes are the reference to object 5 in little-endian order, with nothing left for
  // the version. The proxy already exists when reading the version throws, so unwinding destroys
  // it and takes it out of the handler's table.
  handler_->QueueReply({5, 0, 0, 0});
  EXPECT_THROW(IDummy::Connect(), vorq::StreamError);
  EXPECT_THAT(handler_->Log(HandlerOp::RemoveProxy), ElementsAre("RemoveProxy(5)"));

  // A backend that returns no handler at all is turned into the same error type as a failed
  // connect.
  backend_->SetConnectFunction([] { return nullptr; });
  EXPECT_THROW(IDummy::Connect(), vorq::ConnectionError);
  EXPECT_TRUE(capture_.Records().empty());
}

TEST_F(ConnectorTest, EntryPointsTraceAtLevelTwoOnly) {
  using EntryPoint = void (*)(const std::shared_ptr<Server>&);
  struct Case {
    const char* function;  // empty: no trace
    EntryPoint call;
  };
  // The lambdas capture nothing, so each converts to the plain function pointer in the table. The
  // two register calls have an empty name because no trace is expected from them at any of the
  // tested levels.
  const Case cases[] = {
      {"kov::iface::datetime::IDummy::Connect", [](const auto&) { IDummy::Connect(); }},
      {"kov::iface::datetime::IDummy::ConnectUsingBrokers",
       [](const auto&) { IDummy::ConnectUsingBrokers(MakeInterfaceBrokers()); }},
      {"kov::iface::datetime::IDummy::UnregisterServer",
       [](const auto&) { Server::UnregisterServer(); }},
      {"", [](const auto& server) { Server::RegisterServer(server); }},
      {"",
       [](const auto& server) {
         Server::RegisterServerUsingBrokers(server, MakeInterfaceBrokers());
       }},
  };
  const auto server = std::make_shared<Server>();
  // Levels on both sides of the threshold: nothing is traced at 1, and exactly one trace appears
  // at 2 and also at 3.
  for (const int level : {1, 2, 3}) {
    vex::SetTraceLevel(level);
    for (const Case& c : cases) {
      handler_ = ClientAnswering("1.0.0");
      vex::Capture capture;
      c.call(server);
      const auto traces = capture.Traces();
      if (level < 2 || std::strlen(c.function) == 0) {
        EXPECT_TRUE(traces.empty()) << c.function << " at level " << level;
        continue;
      }
      ASSERT_EQ(traces.size(), 1U) << c.function;
      EXPECT_EQ(traces[0].function, c.function);
      EXPECT_EQ(traces[0].tag, "DATETIME");
      EXPECT_EQ(traces[0].text, "");
      EXPECT_TRUE(capture.Fatals().empty());
      handler_->DropObjects();
    }
  }
}

// The backend fails at the first step of the connect, so a trace recorded here must have been
// written before the backend was reached.
TEST_F(ConnectorTest, TraceComesBeforeAnythingElse) {
  vex::SetTraceLevel(2);
  backend_->ThrowOn(BackendOp::Connect);
  EXPECT_THROW(IDummy::Connect(), vorq::ConnectionError);
  EXPECT_EQ(capture_.Traces().size(), 1U);
}

TEST_F(ConnectorTest, RegisterServerHandsOverChecksumAndRegistration) {
  const auto server = std::make_shared<Server>();
  Server::RegisterServer(server);
  // The checksum has to reach the runtime before the registration; the events used below follow
  // the same order, 0 for the checksum and 1 for the registration.
  EXPECT_THAT(backend_->Log(), ElementsAre(kChecksumLine, kRegisterLine));
  const auto events = backend_->Events();
  EXPECT_EQ(events[1].instance, PointerOf(server));
  EXPECT_EQ(moduleConnector->RegisteredInstance(), server);

  // The checksum is a text of 32 uppercase hexadecimal digits.
  const std::string checksum = events[0].checksum;
  EXPECT_EQ(checksum.size(), 32U);
  for (const char digit : checksum) {
    // std::isdigit is undefined for negative values other than EOF, and a plain char may be
    // negative, hence the cast.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(digit)) || (digit >= 'A' && digit <= 'F'))
        << checksum;
  }

  // The runtime calls the factory for a client connection: the stub for object id 0.
  const auto serverEnd = std::make_shared<RecordingHandler>(true);
  const auto stub =
      std::dynamic_pointer_cast<DummyStub>(events[1].factory(events[1].instance, 0, serverEnd));
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->GetObjectId(), 0);
  EXPECT_EQ(stub->GetInstancePointer(), PointerOf(server));
  // The factory is given only a raw pointer, yet the stub also shares ownership of the server, so
  // the implementation lives at least as long as the stub.
  EXPECT_EQ(stub->getInstance(), server);
  EXPECT_THAT(serverEnd->Log(), ElementsAre("GetModuleId(datetime)"));
  EXPECT_TRUE(capture_.Records().empty());
}

TEST_F(ConnectorTest, ASecondRegistrationReplacesTheFirst) {
  auto first = std::make_shared<Server>();
  const std::weak_ptr<Server> firstWatch = first;
  Server::RegisterServer(first);
  // Must be saved before the second registration, which becomes the last factory.
  const auto firstFactory = backend_->LastFactory();
  // Leaves the connector as the only owner, so the weak pointer shows exactly when the connector
  // lets go.
  first.reset();
  EXPECT_FALSE(firstWatch.expired()) << "the connector keeps the registered instance";

  const auto second = std::make_shared<Server>();
  Server::RegisterServer(second);
  EXPECT_TRUE(firstWatch.expired()) << "the first instance was released";
  EXPECT_EQ(moduleConnector->RegisteredInstance(), second);
  EXPECT_THAT(backend_->Log(),
              ElementsAre(kChecksumLine, kRegisterLine, kChecksumLine, kRegisterLine));
  EXPECT_EQ(backend_->Events()[3].instance, PointerOf(second));

  // Even the first registration's factory now serves the second instance.
  const auto serverEnd = std::make_shared<RecordingHandler>(true);
  // The factory looks the instance up when it is called instead of keeping the one it was
  // registered with, so both factories give a stub that shares ownership of the second server.
  for (const auto& factory : {firstFactory, backend_->LastFactory()}) {
    const auto stub =
        std::dynamic_pointer_cast<DummyStub>(factory(PointerOf(second), 0, serverEnd));
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(stub->getInstance(), second);
  }
}

TEST_F(ConnectorTest, RegisterServerUsingBrokersMakesStubsThroughThatBroker) {
  auto log = std::make_shared<CustomBroker::Log>();
  const auto brokers = testing::MakeCustomBrokers(log);
  const auto server = std::make_shared<Server>();
  Server::RegisterServerUsingBrokers(server, brokers);
  EXPECT_THAT(backend_->Log(), ElementsAre(kChecksumLine, kRegisterLine));

  const auto serverEnd = std::make_shared<RecordingHandler>(true);
  const auto stub = backend_->LastFactory()(PointerOf(server), 0, serverEnd);
  // The factory returns the very stub the broker made, without wrapping or replacing it.
  EXPECT_EQ(stub, log->lastStub);
  EXPECT_THAT(log->calls, ElementsAre("makeDummyStub(0)"));
  EXPECT_EQ(log->lastInstancePointer, PointerOf(server));
  EXPECT_EQ(log->lastHandler, serverEnd);
  EXPECT_EQ(log->lastBrokers.lock(), brokers);
  EXPECT_EQ(log->lastInstance, server);
}

TEST_F(ConnectorTest, UnregisterTellsTheRuntimeBeforeReleasingTheInstance) {
  // -1 means the destructor never ran, 0 that it ran before the runtime was told, and 1 that the
  // order was right.
  int unregistrationsSeenByDestructor = -1;
  auto server = std::make_shared<Server>();
  server->onDestroy = [&] {
    unregistrationsSeenByDestructor = backend_->Count(BackendOp::UnregisterServer);
  };
  Server::RegisterServer(server);
  // The test's own pointer must go first; otherwise unregistering would not destroy the server and
  // the callback would not run.
  server.reset();
  backend_->ClearLog();

  Server::UnregisterServer();
  EXPECT_EQ(unregistrationsSeenByDestructor, 1);
  EXPECT_THAT(backend_->Log(), ElementsAre("UnregisterServer"));
  EXPECT_EQ(moduleConnector->RegisteredInstance(), nullptr);
}

// Unregistering is allowed at any time and is passed on even when nothing is registered. TearDown
// depends on this, as it unregisters after pure client tests too.
TEST_F(ConnectorTest, UnregisterWithoutRegistrationOnlyTellsTheRuntime) {
  Server::UnregisterServer();
  EXPECT_THAT(backend_->Log(), ElementsAre("UnregisterServer"));
  EXPECT_TRUE(handler_->Calls().empty());
  EXPECT_EQ(moduleConnector->RegisteredInstance(), nullptr);
}

// The connector stores the new instance before it calls the backend and does not go back to the
// old one when a call throws. A failing checksum call also stops the sequence, so the registration
// line is missing from the first log.
TEST_F(ConnectorTest, FailedRegistrationLeavesTheNewInstanceRegistered) {
  struct Case {
    BackendOp failing;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {BackendOp::SetProtocolChecksum, {kChecksumLine}},
      {BackendOp::RegisterServer, {kChecksumLine, kRegisterLine}},
  };
  for (const Case& c : cases) {
    // Puts an older instance in place, so the check below proves a replacement and not just a
    // first assignment.
    Server::RegisterServer(std::make_shared<Server>());
    backend_->ClearLog();
    backend_->ThrowOn(c.failing);
    const auto server = std::make_shared<Server>();
    EXPECT_THROW(Server::RegisterServer(server), vorq::ConnectionError);
    EXPECT_EQ(moduleConnector->RegisteredInstance(), server);
    EXPECT_EQ(backend_->Log(), c.log);
    backend_->StopThrowing(c.failing);
  }
}

TEST_F(ConnectorTest, DestroyingAConnectorReleasesItsInstanceAndWithdrawsNothingItself) {
  auto connector = std::make_shared<IDummyConnector>();
  auto server = std::make_shared<Server>();
  const std::weak_ptr<Server> watch = server;
  // Moving the pointer in makes the connector the sole owner, so resetting the connector must
  // destroy the server.
  connector->RegisterServer(std::move(server), false, MakeInterfaceBrokers());
  connector.reset();
  EXPECT_TRUE(watch.expired());
  // Attach and Detach frame the life of this connector. There is no UnregisterServer line: the
  // destructor leaves the withdrawal to Detach.
  EXPECT_THAT(backend_->Log(), ElementsAre("Attach", kChecksumLine, kRegisterLine, "Detach"));
}

// A runtime thread may be making a stub through the registration factory while the connector
// goes away; the factory reads the registered instance, so the service must be withdrawn first.
TEST(ConnectorLifetimeTest, DestroyingAConnectorWithdrawsItsServiceBeforeReleasingTheInstance) {
  class WatchingBackend : public RecordingBackend {
   public:
    void Detach(vorq::Connector& connector) override {
      // Sampled before forwarding, while the connector is being destroyed. The flag starts as
      // false, so the test also fails if Detach is never called.
      instanceAliveAtDetach = !watched.expired();
      RecordingBackend::Detach(connector);
    }
    std::weak_ptr<Server> watched;
    bool instanceAliveAtDetach = false;
  };
  const auto backend = std::make_shared<WatchingBackend>();
  // This test has no fixture, so it installs the backend itself, before the connector is made, to
  // receive both its attach and its detach.
  vorq::testing::ScopedBackend installed(backend);
  auto connector = std::make_shared<IDummyConnector>();
  auto server = std::make_shared<Server>();
  backend->watched = server;
  connector->RegisterServer(std::move(server), false, MakeInterfaceBrokers());
  connector.reset();
  EXPECT_TRUE(backend->instanceAliveAtDetach);
  EXPECT_TRUE(backend->watched.expired());
}

// The check comes before any side effect: no instance is stored, and not even the checksum is sent
// to the backend.
TEST_F(ConnectorTest, AnEmptyImplementationIsRefusedAndNothingIsRegistered) {
  EXPECT_THROW(Server::RegisterServer(nullptr), std::invalid_argument);
  EXPECT_EQ(moduleConnector->RegisteredInstance(), nullptr);
  EXPECT_TRUE(backend_->Log().empty());
}

}  // namespace
}  // namespace kov::iface::datetime
