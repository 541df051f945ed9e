#include "datetime/datetimemarshaller.hpp"

#include <memory>

#include "vorq/marshallers.hpp"

namespace kov::iface::datetime {

namespace vorq = ::kov::proglibs::vorq;

// Every codec below keeps the by-value parameters of its declaration in the public header: the
// generated code of every module calls them with that signature.
// NOLINTBEGIN(performance-unnecessary-value-param)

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

// NOLINTEND(performance-unnecessary-value-param)

}  // namespace kov::iface::datetime
