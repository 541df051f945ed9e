#include "datetime/datetimemarshaller.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include "constants.hpp"
#include "datetime/dummymarshaller.hpp"
#include "datetime/interfacebrokers.hpp"
#include "datetimebrokers.hpp"
#include "diagnostics.hpp"
#include "littleendian.hpp"
#include "vorq/marshallers.hpp"

namespace kov::iface::datetime {

namespace vorq = ::kov::proglibs::vorq;

// Every codec below keeps the by-value parameters of its declaration in the public header: the
// generated code of every module calls them with that signature.
// NOLINTBEGIN(performance-unnecessary-value-param)

// DateTime

int DateTimeMarshaller::SizeOf(const DateTime& value) {
  return vorq::IntMarshaller::SizeOf(value.getYear()) +
         vorq::IntMarshaller::SizeOf(value.getMonth()) +
         vorq::IntMarshaller::SizeOf(value.getDay()) +
         vorq::IntMarshaller::SizeOf(value.getHour()) +
         vorq::IntMarshaller::SizeOf(value.getMinute()) +
         vorq::IntMarshaller::SizeOf(value.getSecond());
}

void DateTimeMarshaller::Encode(std::shared_ptr<vorq::ByteStream> stream, const DateTime& value,
                                std::shared_ptr<vorq::ConnectionHandler> handler,
                                std::shared_ptr<InterfaceBrokers> /*brokers*/) {
  vorq::IntMarshaller::Encode(stream, value.getYear(), handler);
  vorq::IntMarshaller::Encode(stream, value.getMonth(), handler);
  vorq::IntMarshaller::Encode(stream, value.getDay(), handler);
  vorq::IntMarshaller::Encode(stream, value.getHour(), handler);
  vorq::IntMarshaller::Encode(stream, value.getMinute(), handler);
  vorq::IntMarshaller::Encode(stream, value.getSecond(), handler);
}

DateTime DateTimeMarshaller::Decode(std::shared_ptr<vorq::ByteStream> stream,
                                    std::shared_ptr<vorq::ConnectionHandler> handler,
                                    std::shared_ptr<InterfaceBrokers> /*brokers*/) {
  DateTime value;
  value.setYear(vorq::IntMarshaller::Decode(stream, handler));
  value.setMonth(vorq::IntMarshaller::Decode(stream, handler));
  value.setDay(vorq::IntMarshaller::Decode(stream, handler));
  value.setHour(vorq::IntMarshaller::Decode(stream, handler));
  value.setMinute(vorq::IntMarshaller::Decode(stream, handler));
  value.setSecond(vorq::IntMarshaller::Decode(stream, handler));
  return value;
}

// Interface references

namespace {

// An interface reference is the object id alone, in the runtime's Int form.
constexpr int kReferenceSize = static_cast<int>(littleendian::kInt32Size);

}  // namespace

int DummyMarshaller::SizeOf(std::shared_ptr<IDummy> /*value*/) {
  return kReferenceSize;
}

void DummyMarshaller::Encode(std::shared_ptr<vorq::ByteStream> stream,
                             std::shared_ptr<IDummy> value,
                             std::shared_ptr<vorq::ConnectionHandler> handler,
                             std::shared_ptr<InterfaceBrokers> brokers) {
  // Rejected before anything reaches the runtime: an empty reference would have no stub to
  // serve it, and on the client end only a proxy has an object id.
  if (!value) {
    throw std::invalid_argument("DummyMarshaller::Encode: empty Dummy reference");
  }
  int objectId = 0;
  if (handler->IsServer()) {
    IDummy* const instance = value.get();
    vorq::StubFactory factory = [value = std::move(value), brokers = std::move(brokers)](
                                    void* instancePointer, int newObjectId,
                                    std::shared_ptr<vorq::ConnectionHandler> stubHandler) {
      return BrokerOf(brokers).makeDummyStub(instancePointer, newObjectId, std::move(stubHandler),
                                             brokers, value);
    };
    const auto stub = handler->GetOrCreateStub(static_cast<void*>(instance),
                                               constants::kInterfaceName, std::move(factory));
    objectId = stub->GetObjectId();
  } else {
    auto* const proxy = dynamic_cast<vorq::IProxy*>(value.get());
    if (proxy == nullptr) {
      throw std::invalid_argument(
          "DummyMarshaller::Encode: a client can only send references to remote objects");
    }
    objectId = proxy->GetObjectId();
  }
  const auto bytes = littleendian::Int32Bytes(objectId);
  stream->Write(bytes.data(), kReferenceSize);
}

std::shared_ptr<IDummy> DummyMarshaller::Decode(std::shared_ptr<vorq::ByteStream> stream,
                                                std::shared_ptr<vorq::ConnectionHandler> handler,
                                                std::shared_ptr<InterfaceBrokers> brokers) {
  // Consumed first, so that the stream is positioned behind the reference whatever follows.
  const int objectId = littleendian::Int32FromBytes(stream->Read(kReferenceSize));
  std::shared_ptr<IDummy> result;
  if (handler->IsServer()) {
    // The server gets its own object back, never a proxy to itself.
    auto stub = handler->GetStub(objectId);
    result = BrokerOf(brokers).getDummyInstance(std::move(stub));
  } else {
    vorq::ProxyFactory factory = [brokers](int newObjectId,
                                           std::shared_ptr<vorq::ConnectionHandler> proxyHandler) {
      return BrokerOf(brokers).makeDummyProxy(newObjectId, std::move(proxyHandler), brokers);
    };
    result =
        std::dynamic_pointer_cast<IDummy>(handler->GetOrCreateProxy(objectId, std::move(factory)));
  }
  if (!result) {
    DATETIME_FATAL("kov::iface::datetime::DummyMarshaller::Decode", "Failed to decode Dummy");
  }
  return result;
}
// NOLINTEND(performance-unnecessary-value-param)

}  // namespace kov::iface::datetime
