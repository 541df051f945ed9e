#pragma once

#include <cstdint>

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

}  // namespace kov::iface::datetime::messages
