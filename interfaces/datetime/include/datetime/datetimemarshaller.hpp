#pragma once

#include <memory>

#include "datetime/datetime.hpp"
#include "datetime/export.hpp"
#include "vorq/bytestream.hpp"
#include "vorq/connectionhandler.hpp"

namespace kov::iface::datetime {

struct InterfaceBrokers;

// The 24-byte wire form of a DateTime: year, month, day, hour, minute and second as the
// runtime's Ints, nothing before, between or after them. The brokers are accepted so that the
// codec has the shape of the module's other codecs; neither operation uses them.
class DATETIME_API DateTimeMarshaller {
 public:
  static int SizeOf(const DateTime& value);
  static void Encode(std::shared_ptr<::kov::proglibs::vorq::ByteStream> stream,
                     const DateTime& value,
                     std::shared_ptr<::kov::proglibs::vorq::ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  static DateTime Decode(std::shared_ptr<::kov::proglibs::vorq::ByteStream> stream,
                         std::shared_ptr<::kov::proglibs::vorq::ConnectionHandler> handler,
                         std::shared_ptr<InterfaceBrokers> brokers);
};

}  // namespace kov::iface::datetime
