#pragma once

#include <memory>

#include "datetime/export.hpp"
#include "datetime/idummy.hpp"
#include "vorq/bytestream.hpp"
#include "vorq/connectionhandler.hpp"

namespace kov::iface::datetime {

struct InterfaceBrokers;

// A reference to an IDummy object as it travels in a message: the 4-byte object id of the
// object's stub on the server end. The server end sends its own implementations and gets them
// back; the client end sends and receives proxies.
class DATETIME_API DummyMarshaller {
 public:
  // Always 4; the reference is not looked at, so a message can be sized before any stub exists.
  static int SizeOf(std::shared_ptr<IDummy> value);
  // Throws std::invalid_argument, writing nothing, for an empty reference, and on the client
  // end for a reference that is not a proxy (it has no object id to send).
  static void Encode(std::shared_ptr<::kov::proglibs::vorq::ByteStream> stream,
                     std::shared_ptr<IDummy> value,
                     std::shared_ptr<::kov::proglibs::vorq::ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  // Empty, after a fatal diagnostic, when the id names nothing usable on this connection.
  static std::shared_ptr<IDummy> Decode(
      std::shared_ptr<::kov::proglibs::vorq::ByteStream> stream,
      std::shared_ptr<::kov::proglibs::vorq::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers);
};

}  // namespace kov::iface::datetime
