/*
 * Checks the client-side proxy by the exact requests it puts on its connection. Construction only
 * asks the handler for the module id. After that, dummyMethod allocates a request, sends it and
 * frees the reply, while destruction does the same with a release that carries the whole reference
 * count and then leaves the handler's table. Errors reach the caller from dummyMethod but are
 * swallowed on destruction.
 */
#include "datetimeproxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datetime/interfacebrokers.hpp"
#include "dummytesting.hpp"
#include "vex/vex.hpp"
#include "vorq/errors.hpp"

namespace kov::iface::datetime {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using testing::RecordingHandler;
namespace vorq = ::kov::proglibs::vorq;
using Op = RecordingHandler::Op;

// Object id 5 in four bytes, module id 3 in one, method 1 in four and the count 1 in four make 13
// bytes; numbers are little-endian. A dummyMethod request is method 2 without the count, so 9
// bytes.
constexpr char kRelease5Count1[] = "Send(05 00 00 00 03 01 00 00 00 01 00 00 00, true)";
constexpr char kDummyMethod5[] = "Send(05 00 00 00 03 02 00 00 00, true)";

// A proxy for object 5 on a connection where "datetime" has module id 3.
class DummyProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the proxy is made, because the proxy asks for its module id in the
    // constructor.
    handler_->SetModuleId(3);
    proxy_ = std::make_shared<DummyProxy>(5, handler_, brokers_);
  }
  void TearDown() override { EXPECT_TRUE(capture_.Records().empty()); }

  // The calls the proxy made after it was constructed.
  std::vector<std::string> CallsAfterConstruction() {
    // Works on a copy and leaves the handler's log alone, so a second call in the same test
    // returns the earlier entries again.
    auto log = handler_->Log();
    EXPECT_FALSE(log.empty());
    // EXPECT_FALSE does not stop the test, and front() on an empty vector would be undefined.
    if (!log.empty()) {
      EXPECT_EQ(log.front(), "GetModuleId(datetime)");
      log.erase(log.begin());
    }
    return log;
  }

  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>(false);
  std::shared_ptr<InterfaceBrokers> brokers_ = MakeInterfaceBrokers();
  std::shared_ptr<DummyProxy> proxy_;
  vex::Capture capture_;
};

TEST_F(DummyProxyTest, ReportsWhatItWasMadeWithAndHoldsItsHandlerAndRecord) {
  EXPECT_EQ(proxy_->GetObjectId(), 5);
  EXPECT_EQ(proxy_->GetConnectionHandler(), handler_);
  EXPECT_EQ(proxy_->brokers(), brokers_);
  // The fixture is one owner and the proxy the other.
  EXPECT_EQ(brokers_.use_count(), 2);
  EXPECT_THAT(handler_->Log(), ElementsAre("GetModuleId(datetime)"));
}

TEST_F(DummyProxyTest, DestructionReleasesTheWholeCountThenFreesAndLeavesTheTable) {
  struct Case {
    int increases;
    const char* release;
  };
  // The count starts at 1 and each increase adds one without sending anything. With 299 increases
  // the release carries 300, which is 0x12C and is sent as 2C 01 00 00.
  const Case cases[] = {
      {0, kRelease5Count1},
      {2, "Send(05 00 00 00 03 01 00 00 00 03 00 00 00, true)"},
      {299, "Send(05 00 00 00 03 01 00 00 00 2C 01 00 00, true)"},
  };
  for (const Case& c : cases) {
    handler_->ClearLog();
    auto proxy = std::make_shared<DummyProxy>(5, handler_, brokers_);
    for (int i = 0; i < c.increases; ++i) {
      proxy->IncreaseReferenceCount();
    }
    proxy.reset();
    EXPECT_THAT(CallsAfterConstruction(),
                ElementsAre("Allocate(13)", c.release, "Free(reply1)", "RemoveProxy(5)"))
        << c.increases;
    handler_ = std::make_shared<RecordingHandler>(false);  // fresh stream names
    handler_->SetModuleId(3);
  }
}

// Both pointers share one control block, so the first reset destroys nothing. The second one runs
// the destructor once, and a single release goes out.
TEST_F(DummyProxyTest, DestroyedThroughItsIProxyBaseLikeThroughIDummy) {
  std::shared_ptr<vorq::IProxy> asProxy = brokers_->broker->makeDummyProxy(5, handler_, brokers_);
  std::shared_ptr<IDummy> asDummy = std::dynamic_pointer_cast<IDummy>(asProxy);
  ASSERT_NE(asDummy, nullptr);
  handler_->ClearLog();
  const std::weak_ptr<vorq::IProxy> watch = asProxy;
  asProxy.reset();
  EXPECT_FALSE(watch.expired());
  asDummy.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_THAT(handler_->Log(),
              ElementsAre("Allocate(13)", kRelease5Count1, "Free(reply1)", "RemoveProxy(5)"));
}

TEST_F(DummyProxyTest, DummyMethodSendsOneCallAndLeavesTheCountAlone) {
  proxy_->dummyMethod();
  EXPECT_THAT(CallsAfterConstruction(), ElementsAre("Allocate(9)", kDummyMethod5, "Free(reply1)"));
  proxy_.reset();
  // The release still carries 1: calling a method does not count as a reference.
  EXPECT_THAT(CallsAfterConstruction(),
              ElementsAre("Allocate(9)", kDummyMethod5, "Free(reply1)", "Allocate(13)",
                          kRelease5Count1, "Free(reply2)", "RemoveProxy(5)"));
}

TEST_F(DummyProxyTest, RequestsAreNeverFreedOnlyReplies) {
  proxy_->dummyMethod();
  proxy_.reset();
  for (const auto& call : handler_->Calls()) {
    if (call.op == Op::Free) {
      // rfind with start position 0 can match only at the beginning, so this asks whether the name
      // starts with "reply".
      EXPECT_EQ(call.name.rfind("reply", 0), 0U) << call.name;
    }
  }
}

TEST_F(DummyProxyTest, FailuresOfDummyMethodReachTheCaller) {
  // One round for each step of the call. Each failure is switched off again so that the next round
  // gets as far as its own step.
  for (const Op op : {Op::Allocate, Op::Send, Op::Free}) {
    handler_->ThrowOn(op, std::make_exception_ptr(vorq::ConnectionError("gone")));
    EXPECT_THROW(proxy_->dummyMethod(), vorq::ConnectionError);
    handler_->StopThrowing(op);
  }
  handler_->ThrowOn(Op::Send, std::make_exception_ptr(vorq::RemoteError("refused")));
  // An error from the server keeps its own type and is not turned into a ConnectionError.
  EXPECT_THROW(proxy_->dummyMethod(), vorq::RemoteError);
  handler_->StopThrowing(Op::Send);
}

TEST_F(DummyProxyTest, FailedReleaseIsSwallowedAndStopsAtTheFailure) {
  struct Case {
    Op failing;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {Op::Allocate, {"Allocate(13)"}},
      {Op::Send, {"Allocate(13)", kRelease5Count1}},
      {Op::Free, {"Allocate(13)", kRelease5Count1, "Free(reply1)"}},
      {Op::RemoveProxy, {"Allocate(13)", kRelease5Count1, "Free(reply1)", "RemoveProxy(5)"}},
  };
  for (const Case& c : cases) {
    handler_ = std::make_shared<RecordingHandler>(false);
    handler_->SetModuleId(3);
    auto proxy = std::make_shared<DummyProxy>(5, handler_, brokers_);
    // Set only after construction, so the destructor is the first to meet the failure.
    handler_->ThrowOn(c.failing);
    // A destructor is noexcept by default, so an exception leaving it would end the process
    // instead of failing the test.
    EXPECT_NO_THROW(proxy.reset());
    EXPECT_EQ(CallsAfterConstruction(), c.calls);
  }
}

TEST_F(DummyProxyTest, AnEmptyReplyIsFreedLikeAnyOther) {
  // The proxy does not look at the reply before handing it back, so Free receives the null
  // pointer.
  handler_->SetReplier([](const std::shared_ptr<vorq::ByteStream>&) { return nullptr; });
  proxy_->dummyMethod();
  proxy_.reset();
  EXPECT_THAT(CallsAfterConstruction(),
              ElementsAre("Allocate(9)", kDummyMethod5, "Free(null)", "Allocate(13)",
                          kRelease5Count1, "Free(null)", "RemoveProxy(5)"));
}

TEST_F(DummyProxyTest, ConcurrentCallsEachSendAWholeRequest) {
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 50;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this] {
      for (int call = 0; call < kCallsPerThread; ++call) {
        proxy_->dummyMethod();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto sends = handler_->Log(Op::Send);
  // 8 threads with 50 calls each give 400 requests. Comparing each with the full text would reveal
  // bytes mixed between two threads.
  EXPECT_EQ(sends.size(), static_cast<std::size_t>(kThreads * kCallsPerThread));
  EXPECT_THAT(sends, Each(std::string(kDummyMethod5)));
  EXPECT_EQ(handler_->Count(Op::Allocate), kThreads * kCallsPerThread);
  EXPECT_EQ(handler_->Count(Op::Free), kThreads * kCallsPerThread);
}

TEST_F(DummyProxyTest, ConcurrentIncreasesAreAllCounted) {
  constexpr int kThreads = 8;
  constexpr int kIncreases = 1000;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this] {
      for (int n = 0; n < kIncreases; ++n) {
        proxy_->IncreaseReferenceCount();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // Safe to read the total only now that the threads are joined; a single lost increase would make
  // the released count smaller.
  proxy_.reset();
  // 1 + 8000 = 0x1F41
  EXPECT_THAT(handler_->Log(Op::Send),
              ElementsAre("Send(05 00 00 00 03 01 00 00 00 41 1F 00 00, true)"));
}

}  // namespace
}  // namespace kov::iface::datetime
