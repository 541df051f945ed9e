#pragma once

#include <cstdint>
#include <memory>

#include "common/threadsafety.hpp"
#include "datetime/idummy.hpp"
#include "datetime/interfacebrokers.hpp"
#include "vorq/connectionhandler.hpp"
#include "vorq/objects.hpp"

namespace kov::iface::datetime {

// The client end of one remote IDummy object on one connection. It counts the references to the
// remote object that this connection has received and gives all of them back in one release
// request when it is destroyed.
class DummyProxy : public IDummy, public ::kov::proglibs::vorq::IProxy {
 public:
  DummyProxy(int objectId, std::shared_ptr<::kov::proglibs::vorq::ConnectionHandler> handler,
             std::shared_ptr<InterfaceBrokers> brokers);
  // Never throws: a release that fails (the connection is gone) is dropped.
  ~DummyProxy() override;
  DummyProxy(const DummyProxy&) = delete;
  DummyProxy& operator=(const DummyProxy&) = delete;

  // Safe to call from several threads at once: each call has its own request and no lock is
  // held while it waits for the reply.
  void dummyMethod() override;

  virtual std::shared_ptr<::kov::proglibs::vorq::ConnectionHandler> GetConnectionHandler();
  // Sends the release request and leaves the connection's proxy table. Only the destructor
  // calls it, when no other owner is left to change the count, so it reads the count without
  // the lock; the analysis cannot see that and is off here.
  virtual void ReleaseReferences() NO_THREAD_SAFETY_ANALYSIS;

  int GetObjectId() override;
  void IncreaseReferenceCount() override;

  // The record this proxy was made with; for inspection only.
  const std::shared_ptr<InterfaceBrokers>& brokers() const { return brokers_; }

 private:
  int objectId_;
  std::shared_ptr<::kov::proglibs::vorq::ConnectionHandler> handler_;
  std::shared_ptr<InterfaceBrokers> brokers_;
  std::uint8_t moduleId_;
  int referenceCount_ GUARDED_BY(mutex_);  // written only in IncreaseReferenceCount
  common::Mutex mutex_;
};

}  // namespace kov::iface::datetime
