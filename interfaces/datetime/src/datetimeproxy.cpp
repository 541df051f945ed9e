#include "datetimeproxy.hpp"

#include <memory>
#include <utility>

#include "constants.hpp"
#include "messages.hpp"
#include "vorq/marshallers.hpp"

namespace kov::iface::datetime {

namespace vorq = ::kov::proglibs::vorq;

DummyProxy::DummyProxy(int objectId, std::shared_ptr<vorq::ConnectionHandler> handler,
                       std::shared_ptr<InterfaceBrokers> brokers)
    : objectId_(objectId),
      handler_(std::move(handler)),
      brokers_(std::move(brokers)),
      moduleId_(handler_->GetModuleId(constants::kModuleName)),
      referenceCount_(1) {}

DummyProxy::~DummyProxy() {
  try {
    DummyProxy::ReleaseReferences();
  } catch (...) {
    // Nothing to report to and nothing to retry: the server drops the stub when the connection
    // goes, which is the usual reason for getting here.
  }
}

void DummyProxy::dummyMethod() {
  auto request = handler_->Allocate(messages::kDummyMethodRequestSize);
  messages::WriteRequestHeader(request, objectId_, moduleId_, messages::kDummyMethodId, handler_);
  // Handed over, not copied: the runtime keeps the request, and the freed reply is free for the
  // next call.
  auto reply = handler_->Send(std::move(request), true);
  handler_->Free(std::move(reply));
}

std::shared_ptr<vorq::ConnectionHandler> DummyProxy::GetConnectionHandler() {
  return handler_;
}

void DummyProxy::ReleaseReferences() {
  auto request = handler_->Allocate(messages::kReleaseRequestSize);
  messages::WriteRequestHeader(request, objectId_, moduleId_, messages::kReleaseMethodId, handler_);
  // No lock: this runs from the destructor, when nobody else can raise the count.
  vorq::IntMarshaller::Encode(request, referenceCount_, handler_);
  auto reply = handler_->Send(std::move(request), true);
  handler_->Free(std::move(reply));
  handler_->RemoveProxy(objectId_);
}

int DummyProxy::GetObjectId() {
  return objectId_;
}

void DummyProxy::IncreaseReferenceCount() {
  const common::MutexLock lock(mutex_);
  ++referenceCount_;
}

}  // namespace kov::iface::datetime
