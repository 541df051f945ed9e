#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vorq/bytestream.hpp"
#include "vorq/connectionhandler.hpp"
#include "vorq/export.hpp"

namespace kov::proglibs::vorq {

// Int: 4 bytes, two's complement, least significant byte first.
class VORQ_API IntMarshaller {
 public:
  static int SizeOf(int value);
  static void Encode(std::shared_ptr<ByteStream> stream, int value,
                     std::shared_ptr<ConnectionHandler> handler);
  static int Decode(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler> handler);
};

// Byte: one unsigned byte.
class VORQ_API ByteMarshaller {
 public:
  static int SizeOf(std::uint8_t value);
  static void Encode(std::shared_ptr<ByteStream> stream, std::uint8_t value,
                     std::shared_ptr<ConnectionHandler> handler);
  static std::uint8_t Decode(std::shared_ptr<ByteStream> stream,
                             std::shared_ptr<ConnectionHandler> handler);
};

// String: an Int byte count, then the bytes, no terminator. A negative count, or one that runs
// past the end of the stream, is a StreamError.
class VORQ_API StringMarshaller {
 public:
  static int SizeOf(std::string value);
  static void Encode(std::shared_ptr<ByteStream> stream, std::string value,
                     std::shared_ptr<ConnectionHandler> handler);
  static std::string Decode(std::shared_ptr<ByteStream> stream,
                            std::shared_ptr<ConnectionHandler> handler);
  // Decode's text, checked the same way, in a string the stream keeps (ByteStream::NextText):
  // valid while the stream is held and neither reset nor rewound, and allocation-free once the
  // stream has carried a text as long. For a receiver that only reads the text while it holds the
  // message, as a stub does while the implementation runs.
  static const std::string& DecodeInStream(const std::shared_ptr<ByteStream>& stream);
};

}  // namespace kov::proglibs::vorq
