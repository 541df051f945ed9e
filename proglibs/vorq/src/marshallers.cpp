#include "vorq/marshallers.hpp"

#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "littleendian.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq {
namespace {

constexpr unsigned kIntSize = 4;

ByteStream& Checked(const std::shared_ptr<ByteStream>& stream) {
  if (!stream) {
    throw StreamError("no stream given to a codec");
  }
  return *stream;
}

// The length travels as an Int and the size is reported as an int: a text whose encoded form
// does not fit cannot be sent at all.
int SendableLength(const std::string& value) {
  if (value.size() > static_cast<std::size_t>(INT_MAX) - kIntSize) {
    throw StreamError("string of " + std::to_string(value.size()) + " bytes is too long to send");
  }
  return static_cast<int>(value.size());
}

// The String at the stream's position: where its bytes lie, and how much of the stream it takes.
struct TextBytes {
  const char* data;
  std::size_t size;
  unsigned encoded;
};

// Why the String at the stream's position cannot be read. Out of line, so that the checks
// that lead here stay a few instructions in every decode.
[[noreturn, gnu::cold, gnu::noinline]] void RefuseText(const ByteStream& source, int length) {
  if (source.Remaining() < kIntSize) {
    throw StreamError("string length runs past the end of the stream");
  }
  if (length < 0) {
    throw StreamError("negative string length " + std::to_string(length));
  }
  throw StreamError("string of " + std::to_string(length) + " bytes with only " +
                    std::to_string(source.Remaining() - kIntSize) + " left in the stream");
}

// The length comes from the peer. It is checked against what the stream really holds before
// anything is allocated or consumed, so a forged length can neither make us reserve gigabytes
// nor leave the stream half read; the caller moves past the text once it has its copy.
TextBytes PeekText(const ByteStream& source) {
  if (source.Remaining() < kIntSize) {
    RefuseText(source, 0);
  }
  const std::uint8_t* at = source.Data() + source.Position();
  const int length = detail::ToSigned(detail::LoadLittleEndian32(at));
  if (length < 0 || static_cast<std::size_t>(length) > source.Remaining() - kIntSize) {
    RefuseText(source, length);
  }
  return {reinterpret_cast<const char*>(at + kIntSize), static_cast<std::size_t>(length),
          kIntSize + static_cast<unsigned>(length)};
}

}  // namespace

// Every codec below keeps the by-value parameters of its declaration in the public header: the
// generated code of every module calls them with that signature.
// NOLINTBEGIN(performance-unnecessary-value-param)
int IntMarshaller::SizeOf(int /*value*/) {
  return static_cast<int>(kIntSize);
}

void IntMarshaller::Encode(std::shared_ptr<ByteStream> stream, int value,
                           std::shared_ptr<ConnectionHandler> /*handler*/) {
  std::uint8_t bytes[kIntSize];
  detail::StoreLittleEndian32(static_cast<std::uint32_t>(value), bytes);
  Checked(stream).Write(bytes, kIntSize);
}

int IntMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                          std::shared_ptr<ConnectionHandler> /*handler*/) {
  return detail::ToSigned(detail::LoadLittleEndian32(Checked(stream).Read(kIntSize)));
}

int ByteMarshaller::SizeOf(std::uint8_t /*value*/) {
  return 1;
}

void ByteMarshaller::Encode(std::shared_ptr<ByteStream> stream, std::uint8_t value,
                            std::shared_ptr<ConnectionHandler> /*handler*/) {
  Checked(stream).Write(&value, 1);
}

std::uint8_t ByteMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                    std::shared_ptr<ConnectionHandler> /*handler*/) {
  return *Checked(stream).Read(1);
}

int StringMarshaller::SizeOf(std::string value) {
  return static_cast<int>(kIntSize) + SendableLength(value);
}

void StringMarshaller::Encode(std::shared_ptr<ByteStream> stream, std::string value,
                              std::shared_ptr<ConnectionHandler> handler) {
  ByteStream& target = Checked(stream);
  const int length = SendableLength(value);
  IntMarshaller::Encode(stream, length, std::move(handler));
  target.Write(value.data(), static_cast<unsigned>(length));
}

std::string StringMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                     std::shared_ptr<ConnectionHandler> /*handler*/) {
  ByteStream& source = Checked(stream);
  const TextBytes text = PeekText(source);
  std::string value(text.data, text.size);
  source.Read(text.encoded);
  return value;
}

const std::string& StringMarshaller::DecodeInStream(const std::shared_ptr<ByteStream>& stream) {
  ByteStream& source = Checked(stream);
  const TextBytes text = PeekText(source);
  std::string& kept = source.NextText();
  // Emptied and appended to rather than assigned: assign must allow for a source inside the
  // string itself, which a stream's bytes never are, and costs twice the copy of a short text.
  kept.clear();
  kept.append(text.data, text.size);
  source.Read(text.encoded);
  return kept;
}

// NOLINTEND(performance-unnecessary-value-param)

}  // namespace kov::proglibs::vorq
