/*
 * Checks how an InterfaceBroker makes proxies and stubs for a connection handler, and how it finds
 * the implementation behind a stub again. The fixture gives each test a new handler, a new
 * InterfaceBrokers record and a capture of diagnostics. Ownership is followed through use counts:
 * a proxy must add one owner to the handler and one to the record, and give both back when it
 * goes. Teardown then requires that the capture has stayed empty, so a test also fails on an
 * unexpected diagnostic.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

#include "datetime/interfacebrokers.hpp"
#include "datetimeproxy.hpp"
#include "datetimestub.hpp"
#include "dummytesting.hpp"
#include "vex/vex.hpp"

namespace kov::iface::datetime {
namespace {

using testing::CountingDummy;
using testing::CustomBroker;
using testing::ForeignStub;
using testing::RecordingHandler;
namespace vorq = ::kov::proglibs::vorq;

class InterfaceBrokerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Comes before the check, so that a record made during this call counts too.
    handler_->DropObjects();
    EXPECT_TRUE(capture_.Records().empty());
  }

  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  // The tests rely on this being the record's only owner at the start: they expect a use count of
  // exactly 1, or 2 with one proxy alive.
  std::shared_ptr<InterfaceBrokers> brokers_ = MakeInterfaceBrokers();
  vex::Capture capture_;
};

TEST_F(InterfaceBrokerTest, EachRecordHasItsOwnDefaultBroker) {
  const auto other = MakeInterfaceBrokers();
  ASSERT_NE(brokers_->broker, nullptr);
  ASSERT_NE(other->broker, nullptr);
  EXPECT_NE(brokers_, other);
  EXPECT_NE(brokers_->broker.get(), other->broker.get());
  const InterfaceBroker& broker = *brokers_->broker;
  // typeid of a reference gives the dynamic type, so a class derived from InterfaceBroker would
  // fail here.
  EXPECT_EQ(typeid(broker), typeid(InterfaceBroker));
  EXPECT_EQ(brokers_.use_count(), 1);
}

TEST_F(InterfaceBrokerTest, TheRecordOwnsItsBroker) {
  auto log = std::make_shared<CustomBroker::Log>();
  auto record = MakeInterfaceBrokers();
  record->broker = std::make_unique<CustomBroker>(log);
  // The first assignment replaced the default broker, which does not write to this log; only this
  // second one destroys a CustomBroker, taking the count from 0 to 1.
  record->broker = std::make_unique<CustomBroker>(log);
  EXPECT_EQ(log->destroyed, 1) << "replacing the broker destroys the old one";
  record.reset();
  EXPECT_EQ(log->destroyed, 2) << "destroying the record destroys the current one";
}

TEST_F(InterfaceBrokerTest, MakesAProxyHoldingItsHandlerAndRecord) {
  // Measured rather than assumed to be 1, so the checks below depend only on the change.
  const long handlerOwners = handler_.use_count();
  auto proxy = brokers_->broker->makeDummyProxy(7, handler_, brokers_);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->GetObjectId(), 7);
  EXPECT_NE(std::dynamic_pointer_cast<IDummy>(proxy), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<DummyProxy>(proxy), nullptr);
  EXPECT_EQ(handler_.use_count(), handlerOwners + 1);
  EXPECT_EQ(brokers_.use_count(), 2);
  // Each call makes a new one; the broker keeps nothing.
  auto second = brokers_->broker->makeDummyProxy(7, handler_, brokers_);
  // The same object id, 7, must not bring back the earlier proxy.
  EXPECT_NE(second, proxy);
  proxy.reset();
  second.reset();
  EXPECT_EQ(handler_.use_count(), handlerOwners);
  EXPECT_EQ(brokers_.use_count(), 1);
}

TEST_F(InterfaceBrokerTest, MakesAStubWithItsSelfReferenceAndCountOfOne) {
  const auto implementation = std::make_shared<CountingDummy>();
  int somewhere = 0;
  // The address of an unrelated int: the stub only hands this pointer back, while the
  // implementation travels separately as a shared pointer.
  void* const instancePointer = &somewhere;
  const auto stub =
      brokers_->broker->makeDummyStub(instancePointer, 3, handler_, brokers_, implementation);
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->GetObjectId(), 3);
  EXPECT_EQ(stub->GetInstancePointer(), instancePointer);
  const auto dummyStub = std::dynamic_pointer_cast<DummyStub>(stub);
  ASSERT_NE(dummyStub, nullptr);
  // Would throw bad_weak_ptr if no shared pointer owned the stub; its release step depends on this
  // self-reference.
  EXPECT_EQ(dummyStub->shared_from_this(), dummyStub);

  const auto instance = brokers_->broker->getDummyInstance(stub);
  EXPECT_EQ(instance, implementation);
  // Equal addresses alone would also fit a pointer that owns nothing. Neither ordering before the
  // other means that both share one control block.
  EXPECT_FALSE(instance.owner_before(implementation) || implementation.owner_before(instance))
      << "the instance shares ownership with the implementation";
  // 1 - 1 gives 0, which is not negative, so no fatal diagnostic is logged and teardown still
  // passes.
  EXPECT_EQ(dummyStub->DecreaseReferenceCount(1), 0) << "a new stub counts one reference";
}

// Both cases answer with null and without a diagnostic, as teardown confirms.
TEST_F(InterfaceBrokerTest, NoInstanceForAnEmptyOrForeignStub) {
  EXPECT_EQ(brokers_->broker->getDummyInstance(nullptr), nullptr);
  EXPECT_EQ(brokers_->broker->getDummyInstance(std::make_shared<ForeignStub>(nullptr, 1)), nullptr);
}

// The broker here is a local object that no record owns; the record is still passed in, for the
// proxy and the stub to hold.
TEST_F(InterfaceBrokerTest, ABrokerOutsideARecordWorksTheSame) {
  InterfaceBroker loose;
  const auto implementation = std::make_shared<CountingDummy>();
  const auto proxy = loose.makeDummyProxy(9, handler_, brokers_);
  EXPECT_EQ(proxy->GetObjectId(), 9);
  EXPECT_NE(std::dynamic_pointer_cast<DummyProxy>(proxy), nullptr);
  const auto stub =
      loose.makeDummyStub(implementation.get(), 4, handler_, brokers_, implementation);
  EXPECT_EQ(stub->GetObjectId(), 4);
  EXPECT_EQ(loose.getDummyInstance(stub), implementation);
}

}  // namespace
}  // namespace kov::iface::datetime
