#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "littleendian.hpp"
#include "vorq/bytestream.hpp"
#include "vorq/connectionhandler.hpp"
#include "vorq/errors.hpp"
#include "vorq/marshallers.hpp"

// The requests and replies of the Dummy interface, shared by the stub, the proxy and the
// connector. Every request starts with the same header:
//
//   offset 0, 4 bytes: object id (Int)
//   offset 4, 1 byte:  module id (Byte)
//   offset 5, 4 bytes: method id (Int)
//
// followed by the method's arguments. Replies have no header.

namespace kov::iface::datetime::messages {

inline constexpr int kObjectIdOffset = 0;
inline constexpr int kModuleIdOffset = 4;
inline constexpr int kMethodIdOffset = 5;
inline constexpr int kArgumentsOffset = 9;
inline constexpr int kHeaderSize = kArgumentsOffset;

// Reply: the server's object as an interface reference, then its version text.
inline constexpr int kConnectMethodId = 0;
// Argument: the number of references the proxy gives back (Int). Reply: empty.
inline constexpr int kReleaseMethodId = 1;
// No arguments. Reply: empty.
inline constexpr int kDummyMethodId = 2;

inline constexpr int kConnectRequestSize = kHeaderSize;
inline constexpr int kReleaseRequestSize = kHeaderSize + 4;
inline constexpr int kDummyMethodRequestSize = kHeaderSize;

// The connect request addresses the registered implementation, before any module id is agreed.
inline constexpr int kConnectObjectId = 0;
inline constexpr std::uint8_t kConnectModuleId = 0;

// Methods 1 and 2 answer with an empty stream.
inline constexpr int kEmptyReplySize = 0;

// Appends the request header to `request`, in the order of the layout above.
inline void WriteRequestHeader(
    const std::shared_ptr<::kov::proglibs::vorq::ByteStream>& request, int objectId,
    std::uint8_t moduleId, int methodId,
    const std::shared_ptr<::kov::proglibs::vorq::ConnectionHandler>& /*handler*/) {
  // The bytes the Int, Byte and Int marshallers write, in one write: on every call, three
  // marshaller calls cost more than the message they build.
  std::array<std::uint8_t, kHeaderSize> header{};
  const auto object = littleendian::Int32Bytes(objectId);
  const auto method = littleendian::Int32Bytes(methodId);
  std::copy(object.begin(), object.end(), header.begin() + kObjectIdOffset);
  header[kModuleIdOffset] = moduleId;
  std::copy(method.begin(), method.end(), header.begin() + kMethodIdOffset);
  if (!request) throw ::kov::proglibs::vorq::StreamError("no stream to write the request into");
  request->Write(header.data(), kHeaderSize);
}

}  // namespace kov::iface::datetime::messages
