/*
 * Provides an implementation that counts its calls, proxies and stubs of classes other than the
 * module's own, and a broker that makes these and notes its arguments. CustomBroker writes to a
 * Log it shares with the test, so the test can read the log even after the broker is destroyed.
 * MakeCustomBrokers puts such a broker into the record that the marshaller takes. The free
 * functions at the end build the bytes of a connect reply and compare captured diagnostics with
 * one expected fatal record.
 */
#pragma once

// Test objects shared by the module's white-box tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datetime/idummy.hpp"
#include "datetime/interfacebrokers.hpp"
#include "recordingbackend.hpp"
#include "recordinghandler.hpp"
#include "vex/vex.hpp"
#include "vorq/bytestream.hpp"
#include "vorq/objects.hpp"

namespace kov::iface::datetime::testing {

namespace vorq = ::kov::proglibs::vorq;
using vorq::testing::Hex;
using vorq::testing::RecordingBackend;
using vorq::testing::RecordingHandler;
using vorq::testing::StreamOf;
using Bytes = std::vector<std::uint8_t>;

// A server implementation that counts its calls and can run a hook in each.
class CountingDummy : public IDummy {
 public:
  void dummyMethod() override {
    // Counted before the hook runs, so the hook sees its own call in the count, and a hook that
    // throws does not lose it.
    ++calls;
    if (onCall) {
      onCall();
    }
  }
  // The hook runs while the members still exist, so it may read the count. It must not throw: an
  // exception leaving a destructor ends the program.
  ~CountingDummy() override {
    if (onDestroy) {
      onDestroy();
    }
  }

  // Atomic because clients on several threads may call one implementation at once. The hooks have
  // no such protection, so set them before the calls start.
  std::atomic<int> calls{0};
  std::function<void()> onCall;
  std::function<void()> onDestroy;
};

// Any proxy and any stub that the module did not make.
class ForeignProxy : public vorq::IProxy {
 public:
  explicit ForeignProxy(int objectId) : objectId_(objectId) {}
  int GetObjectId() override { return objectId_; }
  // Counts nothing, so the number of references handed out has no effect on this proxy.
  void IncreaseReferenceCount() override {}

 private:
  int objectId_;
};

class ForeignStub : public vorq::IStub {
 public:
  ForeignStub(void* instance, int objectId) : instance_(instance), objectId_(objectId) {}
  int GetObjectId() override { return objectId_; }
  void* GetInstancePointer() override { return instance_; }
  std::shared_ptr<vorq::ByteStream> Receive(std::shared_ptr<vorq::ByteStream>,
                                            std::shared_ptr<vorq::ConnectionHandler>) override {
    // There is no reply to any request; the stub is there to be looked up, not called.
    return nullptr;
  }
  void IncreaseReferenceCount() override {}
  // Reports zero references left whatever amount is given back.
  int DecreaseReferenceCount(int) override { return 0; }
  bool LogCall(std::uint32_t) override { return true; }

 private:
  // Not owned and possibly null; it is handed out just as it was given.
  void* instance_;
  int objectId_;
};

// A proxy of a program's own, as a derived broker may make them.
class ForeignDummyProxy : public IDummy, public ForeignProxy {
 public:
  using ForeignProxy::ForeignProxy;
  // Has no connection, so a call ends here and reaches no implementation.
  void dummyMethod() override {}
};

// A broker of a derived class whose overrides make every object themselves, and record the
// arguments they were given. `destroyed` counts its destructor runs.
class CustomBroker : public InterfaceBroker {
 public:
  // Shared by the test and the broker. The strong pointers keep the last handler, proxy, instance
  // and stub alive until they are replaced or the log goes away.
  struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;
    int destroyed = 0;
    std::shared_ptr<vorq::ConnectionHandler> lastHandler;
    std::weak_ptr<InterfaceBrokers> lastBrokers;  // weak: the record owns the broker
    std::shared_ptr<IDummy> lastInstance;
    // Kept only to compare addresses; it does not keep the object alive.
    void* lastInstancePointer = nullptr;
    std::shared_ptr<vorq::IProxy> lastProxy;
    std::shared_ptr<vorq::IStub> lastStub;
  };

  // Without a decoded object, getDummyInstance answers null for every stub.
  explicit CustomBroker(std::shared_ptr<Log> log, std::shared_ptr<IDummy> decoded = nullptr)
      : log_(std::move(log)), decoded_(std::move(decoded)) {}
  ~CustomBroker() override {
    // The broker's own share of the log is released only after this body, so the mutex is still
    // there to lock and unlock.
    const std::lock_guard<std::mutex> lock(log_->mutex);
    ++log_->destroyed;
  }

  std::shared_ptr<vorq::IProxy> makeDummyProxy(int objectId,
                                               std::shared_ptr<vorq::ConnectionHandler> handler,
                                               std::shared_ptr<InterfaceBrokers> brokers) override {
    // Made before the lock is taken, so the mutex covers only the writes to the log.
    auto proxy = std::make_shared<ForeignDummyProxy>(objectId);
    const std::lock_guard<std::mutex> lock(log_->mutex);
    log_->calls.push_back("makeDummyProxy(" + std::to_string(objectId) + ")");
    log_->lastHandler = std::move(handler);
    log_->lastBrokers = brokers;
    log_->lastProxy = proxy;
    return proxy;
  }
  std::shared_ptr<vorq::IStub> makeDummyStub(void* instancePointer, int objectId,
                                             std::shared_ptr<vorq::ConnectionHandler> handler,
                                             std::shared_ptr<InterfaceBrokers> brokers,
                                             std::shared_ptr<IDummy> instance) override {
    auto stub = std::make_shared<ForeignStub>(instancePointer, objectId);
    const std::lock_guard<std::mutex> lock(log_->mutex);
    log_->calls.push_back("makeDummyStub(" + std::to_string(objectId) + ")");
    log_->lastInstancePointer = instancePointer;
    log_->lastHandler = std::move(handler);
    log_->lastBrokers = brokers;
    log_->lastInstance = std::move(instance);
    log_->lastStub = stub;
    return stub;
  }
  // Returns the fixed object whatever the stub holds, which lets a test tell the broker's answer
  // from the stub's instance. A null stub is logged as such and not dereferenced.
  std::shared_ptr<IDummy> getDummyInstance(std::shared_ptr<vorq::IStub> stub) override {
    const std::lock_guard<std::mutex> lock(log_->mutex);
    log_->calls.push_back(stub ? "getDummyInstance(" + std::to_string(stub->GetObjectId()) + ")"
                               : std::string("getDummyInstance(null)"));
    return decoded_;
  }

 private:
  std::shared_ptr<Log> log_;
  std::shared_ptr<IDummy> decoded_;
};

inline std::shared_ptr<InterfaceBrokers> MakeCustomBrokers(
    const std::shared_ptr<CustomBroker::Log>& log, std::shared_ptr<IDummy> decoded = nullptr) {
  auto brokers = std::make_shared<InterfaceBrokers>();
  brokers->broker = std::make_unique<CustomBroker>(log, std::move(decoded));
  return brokers;
}

// A connect reply: the interface reference, then the version as the runtime's String.
inline Bytes ConnectReply(std::uint8_t objectId, const std::string& version) {
  // The length goes out as four bytes, lowest first. For id 5 and version "1.2" the reply is 05 00
  // 00 00, then 03 00 00 00, then 31 2E 32.
  const auto length = static_cast<std::uint32_t>(version.size());
  // The id fills only the lowest of its four bytes, so replies can carry ids from 0 to 255.
  Bytes bytes{objectId,
              0,
              0,
              0,
              static_cast<std::uint8_t>(length & 0xFFU),
              static_cast<std::uint8_t>((length >> 8U) & 0xFFU),
              static_cast<std::uint8_t>((length >> 16U) & 0xFFU),
              static_cast<std::uint8_t>((length >> 24U) & 0xFFU)};
  for (const char c : version) {
    bytes.push_back(static_cast<std::uint8_t>(c));
  }
  return bytes;
}

// Checks that `records` is exactly one fatal diagnostic of the module with `text` from
// `function`.
inline void ExpectOneFatal(const std::vector<vex::Record>& records, const std::string& function,
                           const std::string& text) {
  // Must come first, since records[0] does not exist in an empty list. A failure here leaves only
  // this function; the calling test goes on.
  ASSERT_EQ(records.size(), 1U) << "expected exactly one diagnostic: " << text;
  EXPECT_EQ(records[0].kind, vex::Record::Kind::Fatal);
  EXPECT_EQ(records[0].code, 11504);
  EXPECT_EQ(records[0].tag, "DATETIME");
  EXPECT_EQ(records[0].function, function);
  EXPECT_EQ(records[0].text, text);
}

}  // namespace kov::iface::datetime::testing
