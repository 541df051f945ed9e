#include "datetimestub.hpp"

#include <cstdint>
#include <memory>
#include <utility>

#include "constants.hpp"
#include "datetime/dummymarshaller.hpp"
#include "diagnostics.hpp"
#include "littleendian.hpp"
#include "messages.hpp"
#include "moduleversions.hpp"
#include "vorq/marshallers.hpp"

namespace kov::iface::datetime {

namespace vorq = ::kov::proglibs::vorq;

DummyStub::DummyStub(void* instancePointer, int objectId,
                     std::shared_ptr<vorq::ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IDummy> instance)
    : instancePointer_(instancePointer),
      objectId_(objectId),
      instance_(std::move(instance)),
      handler_(std::move(handler)),
      brokers_(std::move(brokers)),
      referenceCount_(1),
      moduleId_(handler_->GetModuleId(constants::kModuleName)) {}

// Members go in reverse order: brokers, handler, implementation; then the weak self-reference.
DummyStub::~DummyStub() = default;

int DummyStub::GetObjectId() {
  return objectId_;
}

void* DummyStub::GetInstancePointer() {
  return instancePointer_;
}

std::shared_ptr<vorq::ByteStream> DummyStub::Receive(
    std::shared_ptr<vorq::ByteStream> request, std::shared_ptr<vorq::ConnectionHandler> handler) {
  std::shared_ptr<vorq::ByteStream> reply;
  request->Read(1);  // the module id: any value is accepted
  const int methodId = littleendian::Int32FromBytes(request->Read(littleendian::kInt32Size));
  switch (methodId) {
    case messages::kConnectMethodId: {
      const int size =
          DummyMarshaller::SizeOf(instance_) + vorq::StringMarshaller::SizeOf(serverVersionText);
      reply = handler->Allocate(size);
      handler->Free(request);
      DummyMarshaller::Encode(reply, instance_, handler, brokers_);
      vorq::StringMarshaller::Encode(reply, serverVersionText, handler);
      break;
    }
    case messages::kReleaseMethodId: {
      const int count = vorq::IntMarshaller::Decode(request, handler);
      releaseReferences(count);
      // The runtime may have dropped this stub: only locals from here on.
      reply = handler->Allocate(messages::kEmptyReplySize);
      handler->Free(request);
      break;
    }
    case messages::kDummyMethodId:
      // The request goes back first, so that a long-running implementation does not hold it,
      // and as itself rather than a copy of its pointer, so that the reply can reuse it.
      handler->Free(std::move(request));
      instance_->dummyMethod();
      reply = handler->Allocate(messages::kEmptyReplySize);
      break;
    default:
      DATETIME_FATAL("kov::iface::datetime::DummyStub::Receive", "Unsupported method");
      break;
  }
  return reply;
}

namespace {

// The count is a plain 32-bit number that a client's release request moves by any amount it
// likes; two's-complement wrap-around keeps a hostile count from being undefined behaviour.
int WrappingAdd(int count, int delta) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) +
                                   static_cast<std::uint32_t>(delta));
}

int WrappingSubtract(int count, int delta) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) -
                                   static_cast<std::uint32_t>(delta));
}

}  // namespace

void DummyStub::IncreaseReferenceCount() {
  referenceCount_ = WrappingAdd(referenceCount_, 1);
}

int DummyStub::DecreaseReferenceCount(int count) {
  referenceCount_ = WrappingSubtract(referenceCount_, count);
  if (referenceCount_ < 0) {
    // Reported, not repaired: the runtime drops the stub anyway, and a repaired count would
    // hide how far the two ends disagree.
    DATETIME_FATAL("kov::iface::datetime::DummyStub::DecreaseReferenceCount",
                   "Negative reference count");
  }
  return referenceCount_;
}

bool DummyStub::LogCall(std::uint32_t /*call*/) {
  return true;
}

std::shared_ptr<IDummy> DummyStub::getInstance() {
  return instance_;
}

void DummyStub::releaseReferences(int count) {
  // Throws bad_weak_ptr when the stub is not owned by a shared pointer any more.
  std::shared_ptr<vorq::IStub> self = shared_from_this();
  // A copy: the runtime may drop the stub, and with it handler_, during the call.
  const auto handler = handler_;
  handler->DecreaseStubReferenceCount(self, count, constants::kInterfaceName);
}

}  // namespace kov::iface::datetime
