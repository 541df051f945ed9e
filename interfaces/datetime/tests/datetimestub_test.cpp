/*
 * Checks the server-side stub: how Receive reads a request, which handler each step uses and when
 * the request is given back. Receive passes over the module id byte, reads a four-byte method
 * number and takes one of three paths: 0 answers a connect, 1 handles a release and 2 calls the
 * implementation. Other numbers give a diagnostic and a null reply. The paths differ in whether
 * the request is freed before or after the reply is allocated, and the handler's log pins that
 * order.
 */
#include "datetimestub.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "datetime/interfacebrokers.hpp"
#include "dummytesting.hpp"
#include "vex/vex.hpp"
#include "vorq/bytestream.hpp"
#include "vorq/errors.hpp"

namespace kov::iface::datetime {
namespace {

using testing::Bytes;
using testing::CountingDummy;
using ::testing::ElementsAre;
using testing::ExpectOneFatal;
using testing::Hex;
using testing::RecordingHandler;
using testing::StreamOf;
namespace vorq = ::kov::proglibs::vorq;
using Op = RecordingHandler::Op;

// Builds the request as Receive gets it, without the object id in front: one byte of module id,
// then the method number and its arguments.
Bytes Request(std::uint8_t moduleId, const Bytes& methodAndArguments) {
  Bytes bytes;
  bytes.reserve(1 + methodAndArguments.size());
  bytes.push_back(moduleId);
  for (const std::uint8_t byte : methodAndArguments) {
    bytes.push_back(byte);
  }
  return bytes;
}

const Bytes kConnect{0, 0, 0, 0};
const Bytes kDummyMethod{2, 0, 0, 0};
// Method 1 followed by a four-byte count. Only the lowest byte is filled, so counts from 0 to 255
// can be written.
Bytes Release(std::uint8_t count) {
  return {1, 0, 0, 0, count, 0, 0, 0};
}

// A stub on its own connection (`handler_`), as makeDummyStub makes it and the runtime keeps
// it. Requests arrive, positioned behind the object id, on `incoming_`.
class DummyStubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_->SetModuleId(3);
    // Goes through the broker, as a real registration does; the cast gives the tests access to the
    // members of DummyStub.
    stub_ = std::dynamic_pointer_cast<DummyStub>(brokers_->broker->makeDummyStub(
        implementation_.get(), 3, handler_, brokers_, implementation_));
    ASSERT_NE(stub_, nullptr);
    // Makes the stub known to the handler under id 3, so that a connect request finds it instead
    // of having a second stub made.
    handler_->AddStub(3, stub_);
  }
  // The stub owns a share of the handler that was given the stub, so the handler's objects are
  // dropped to keep the two from holding each other.
  void TearDown() override { handler_->DropObjects(); }

  // Hands `bytes` to Receive as a request on `handler` (the stub's own by default).
  std::shared_ptr<vorq::ByteStream> Receive(const Bytes& bytes,
                                            std::shared_ptr<RecordingHandler> handler = nullptr) {
    if (!handler) {
      handler = handler_;
    }
    auto request = StreamOf(bytes);
    handler->NameStream(request, "request");
    // Cleared just before the call, so the log afterwards shows only what this request caused.
    // Only the handler in use is cleared, which matters when a test passes another one.
    handler->ClearLog();
    return stub_->Receive(request, handler);
  }

  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>(true);
  std::shared_ptr<InterfaceBrokers> brokers_ = MakeInterfaceBrokers();
  std::shared_ptr<CountingDummy> implementation_ = std::make_shared<CountingDummy>();
  std::shared_ptr<DummyStub> stub_;
  vex::Capture capture_;
};

TEST_F(DummyStubTest, ReportsWhatItWasMadeWith) {
  EXPECT_EQ(stub_->GetObjectId(), 3);
  EXPECT_EQ(stub_->GetInstancePointer(), implementation_.get());
  EXPECT_EQ(stub_->getInstance(), implementation_);
  EXPECT_THAT(handler_->Log(), ElementsAre("GetModuleId(datetime)"));
}

TEST_F(DummyStubTest, LogCallAcceptsEveryCall) {
  // Numbers without a method behind them are accepted too; LogCall does not validate.
  for (const std::uint32_t call : {0U, 1U, 2U, std::numeric_limits<std::uint32_t>::max()}) {
    EXPECT_TRUE(stub_->LogCall(call)) << call;
  }
}

TEST_F(DummyStubTest, CountsReferencesAndReportsANegativeCount) {
  // The fields follow the order in which a row of the table reads; its padding costs nothing.
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding)
  struct Case {
    const char* name;
    int increases;
    std::vector<int> decreases;
    std::vector<int> results;
    int fatals;
  };
  // A new stub counts 1, so taking off 2 gives -1 and one diagnostic. Taking off the int minimum
  // wraps to the minimum plus 1. Taking off the maximum twice gives the minimum plus 2, which is
  // negative and reported, and then wraps round to 3, which is not.
  const Case cases[] = {
      {"one off a new stub", 0, {1}, {0}, 0},
      {"two off a new stub", 0, {2}, {-1}, 1},
      {"three off after two increases", 2, {3}, {0}, 0},
      {"zero changes nothing", 0, {0}, {1}, 0},
      {"a negative count raises it", 0, {-2}, {3}, 0},
      {"in steps", 1, {1, 1}, {1, 0}, 0},
      {"below zero stays below zero", 0, {2, 1}, {-1, -2}, 2},
      // A client chooses the count of its release: extreme values wrap, they never overflow.
      {"the int minimum",
       0,
       {std::numeric_limits<int>::min()},
       {std::numeric_limits<int>::min() + 1},
       1},
      {"the int maximum twice",
       0,
       {std::numeric_limits<int>::max(), std::numeric_limits<int>::max()},
       {std::numeric_limits<int>::min() + 2, 3},
       1},
  };
  for (const Case& c : cases) {
    vex::Capture capture;
    // Stands on the stack and without an instance pointer, as counting needs neither a shared
    // owner nor the implementation's address.
    DummyStub stub(nullptr, 1, handler_, brokers_, implementation_);
    for (int i = 0; i < c.increases; ++i) {
      stub.IncreaseReferenceCount();
    }
    std::vector<int> results;
    for (const int count : c.decreases) {
      results.push_back(stub.DecreaseReferenceCount(count));
    }
    EXPECT_EQ(results, c.results) << c.name;
    const auto fatals = capture.Records();
    ASSERT_EQ(static_cast<int>(fatals.size()), c.fatals) << c.name;
    for (const auto& fatal : fatals) {
      ExpectOneFatal({fatal}, "kov::iface::datetime::DummyStub::DecreaseReferenceCount",
                     "Negative reference count");
    }
  }
}

TEST_F(DummyStubTest, DummyMethodFreesTheRequestBeforeTheCallAndAnswersEmpty) {
  std::vector<std::string> logAtCall;
  // Copies the log from inside the implementation, which shows what had already happened when the
  // call arrived.
  implementation_->onCall = [&] { logAtCall = handler_->Log(); };

  const auto reply = Receive(Request(3, kDummyMethod));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Size(), 0U);
  EXPECT_EQ(implementation_->calls, 1);
  EXPECT_THAT(logAtCall, ElementsAre("Free(request)"));
  // The reply is allocated only after the implementation returns, so a call that throws leaves no
  // unused reply behind.
  EXPECT_THAT(handler_->Log(), ElementsAre("Free(request)", "Allocate(0)"));
  EXPECT_EQ(reply, handler_->Allocated().back());
  EXPECT_TRUE(capture_.Records().empty());
}

TEST_F(DummyStubTest, ConnectRequestIsAnsweredWithItsImplementationAndVersion) {
  std::size_t replySizeAtFree = 99;
  handler_->OnCall([&](const RecordingHandler::Call& call) {
    if (call.op == Op::Free) {
      // back() is valid here because a connect allocates its reply before it frees the request. On
      // the dummyMethod path the request goes first, and there might be nothing to look at.
      replySizeAtFree = handler_->Allocated().back()->Size();
    }
  });
  const auto reply = Receive(Request(0, kConnect));
  ASSERT_NE(reply, nullptr);
  // 4 bytes of interface reference, then "1.0.0" as a String.
  EXPECT_EQ(Hex(*reply), "03 00 00 00 05 00 00 00 31 2E 30 2E 30");
  EXPECT_THAT(handler_->Log(), ElementsAre("Allocate(13)", "Free(request)", "IsServer",
                                           "GetOrCreateStub(Dummy) -> 3 found"));
  EXPECT_EQ(replySizeAtFree, 0U) << "the request went back after something was written";
  EXPECT_EQ(implementation_->calls, 0);
  EXPECT_TRUE(capture_.Records().empty());
}

TEST_F(DummyStubTest, ReleaseGoesToTheStubsOwnConnectionAndTheReplyToTheCallers) {
  // Receive's handler gets the message traffic; the stub's own one the release.
  const auto caller = std::make_shared<RecordingHandler>(true);
  handler_->ClearLog();
  const auto reply = Receive(Request(3, Release(2)), caller);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Size(), 0U);
  EXPECT_THAT(caller->Log(), ElementsAre("Allocate(0)", "Free(request)"));

  const auto calls = handler_->Calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(RecordingHandler::Describe(calls[0]), "DecreaseStubReferenceCount(2, Dummy)");
  // The release names this very stub, not just its interface, so the count taken off belongs to
  // the right object.
  EXPECT_EQ(calls[0].identity, static_cast<const void*>(stub_.get()));
  EXPECT_TRUE(capture_.Records().empty());
}

TEST_F(DummyStubTest, ReleaseWithAnExpiredSelfReferenceThrowsBadWeakPtr) {
  // Not owned by a shared pointer: its weak self-reference is empty.
  DummyStub stub(implementation_.get(), 3, handler_, brokers_, implementation_);
  auto request = StreamOf(Request(3, Release(1)));
  handler_->ClearLog();
  // A release passes a shared pointer to the stub on to the handler. Getting one from an empty
  // self-reference throws, and it does so before anything is allocated or freed.
  EXPECT_THROW(stub.Receive(request, handler_), std::bad_weak_ptr);
  EXPECT_TRUE(handler_->Calls().empty());
}

TEST_F(DummyStubTest, UnsupportedMethodGetsANullReplyAndOneDiagnostic) {
  // The last row is 256 in little-endian order. Its lowest byte is 0, so a stub that looked at one
  // byte only would take it for a connect.
  const Bytes methods[] = {{3, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}, {7, 0, 0, 0}, {0, 1, 0, 0}};
  for (const Bytes& method : methods) {
    vex::Capture capture;
    EXPECT_EQ(Receive(Request(3, method)), nullptr) << Hex(method);
    // This path makes no handler call at all, so the request is not freed here either.
    EXPECT_TRUE(handler_->Calls().empty()) << Hex(method);
    ExpectOneFatal(capture.Records(), "kov::iface::datetime::DummyStub::Receive",
                   "Unsupported method");
  }
  EXPECT_EQ(implementation_->calls, 0);
}

TEST_F(DummyStubTest, ModuleIdByteIsIgnored) {
  for (const std::uint8_t moduleId : {0, 3, 200, 255}) {
    const auto connect = Receive(Request(moduleId, kConnect));
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(Hex(*connect), "03 00 00 00 05 00 00 00 31 2E 30 2E 30") << int{moduleId};
    const auto call = Receive(Request(moduleId, kDummyMethod));
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->Size(), 0U) << int{moduleId};
  }
  // One dummyMethod call for each of the four module ids; the connect requests do not reach the
  // implementation.
  EXPECT_EQ(implementation_->calls, 4);
  EXPECT_TRUE(capture_.Records().empty());
}

TEST_F(DummyStubTest, FailuresPassThroughReceive) {
  implementation_->onCall = [] { throw std::runtime_error("implementation failed"); };
  EXPECT_THROW(Receive(Request(3, kDummyMethod)), std::runtime_error);
  // The request had gone back already; no reply was made.
  EXPECT_THAT(handler_->Log(), ElementsAre("Free(request)"));

  // Holds the module id and only two of the four bytes of the method number. The next request has
  // a complete method 1 but a single byte of its count. Both fail while reading, before the
  // handler is used.
  EXPECT_THROW(Receive(Bytes{3, 2, 0}), vorq::StreamError);
  EXPECT_THROW(Receive(Request(3, {1, 0, 0, 0, 2})), vorq::StreamError);
  EXPECT_TRUE(handler_->Calls().empty());

  handler_->ThrowOn(Op::Allocate);
  EXPECT_THROW(Receive(Request(3, kConnect)), vorq::ConnectionError);
  // The reply is allocated first on a connect, so when that fails the request has not been freed.
  EXPECT_THAT(handler_->Log(), ElementsAre("Allocate(13)"));
  EXPECT_TRUE(capture_.Records().empty());
}

TEST_F(DummyStubTest, DestructionReleasesWhatTheStubHeldAndCallsNothing) {
  const std::weak_ptr<InterfaceBrokers> brokers = brokers_;
  // Taken as a baseline because the fixture's own stub already holds shares; only the difference
  // made by the second stub counts.
  const long implementationOwners = implementation_.use_count();
  const long handlerOwners = handler_.use_count();
  // Moving brokers_ leaves the fixture's pointer empty, so from here on only the stubs own the
  // record.
  auto stub =
      std::make_shared<DummyStub>(nullptr, 8, handler_, std::move(brokers_), implementation_);
  EXPECT_EQ(implementation_.use_count(), implementationOwners + 1);
  EXPECT_EQ(handler_.use_count(), handlerOwners + 1);
  // Drops the module id query made by the constructor, so the final check covers the destructor
  // alone.
  handler_->ClearLog();

  stub.reset();
  EXPECT_EQ(implementation_.use_count(), implementationOwners);
  EXPECT_EQ(handler_.use_count(), handlerOwners);
  EXPECT_FALSE(brokers.expired());  // stub_ still holds the record too
  EXPECT_TRUE(handler_->Calls().empty());
}

}  // namespace
}  // namespace kov::iface::datetime
