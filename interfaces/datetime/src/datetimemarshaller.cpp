#include "datetime/datetimemarshaller.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "littleendian.hpp"
#include "vorq/marshallers.hpp"

namespace kov::iface::datetime {

namespace vorq = ::kov::proglibs::vorq;

namespace {

constexpr unsigned kFields = 6;
constexpr unsigned kWireSize = kFields * littleendian::kInt32Size;

// Byte by byte, least significant first, as the runtime's Int codec writes one; compilers make
// one store of each on a little-endian host.
void StoreInt(std::uint8_t* at, int value) {
  const auto bits = static_cast<std::uint32_t>(value);
  at[0] = static_cast<std::uint8_t>(bits);
  at[1] = static_cast<std::uint8_t>(bits >> 8U);
  at[2] = static_cast<std::uint8_t>(bits >> 16U);
  at[3] = static_cast<std::uint8_t>(bits >> 24U);
}

// The six fields' Ints, one after another.
std::array<std::uint8_t, kWireSize> WireBytes(const DateTime& value) {
  std::array<std::uint8_t, kWireSize> bytes{};
  std::uint8_t* at = bytes.data();
  StoreInt(at, value.getYear());
  StoreInt(at + 4, value.getMonth());
  StoreInt(at + 8, value.getDay());
  StoreInt(at + 12, value.getHour());
  StoreInt(at + 16, value.getMinute());
  StoreInt(at + 20, value.getSecond());
  return bytes;
}

}  // namespace

// Every codec below keeps the by-value parameters of its declaration in the public header: the
// generated code of every module calls them with that signature.
// NOLINTBEGIN(performance-unnecessary-value-param)

int DateTimeMarshaller::SizeOf(const DateTime& /*value*/) {
  // Six Ints, whatever their values: the runtime's Int has one size.
  return static_cast<int>(kFields) * vorq::IntMarshaller::SizeOf(0);
}

// A field at a time through the runtime's Int codec is two copies of each shared pointer per
// field, and a call into the runtime for each; in a call's reply that is more than the rest of
// the reply's work. So the 24 bytes go in one write when the stream has the room, where the
// write cannot fail; the Int codec's way stays for every other case, which keeps what a failure
// leaves behind (the Ints written before it) exactly as it was.
void DateTimeMarshaller::Encode(std::shared_ptr<vorq::ByteStream> stream, const DateTime& value,
                                std::shared_ptr<vorq::ConnectionHandler> handler,
                                std::shared_ptr<InterfaceBrokers> /*brokers*/) {
  if (stream && stream->Bytes().capacity() - stream->Size() >= kWireSize) {
    const std::array<std::uint8_t, kWireSize> bytes = WireBytes(value);
    stream->Write(bytes.data(), kWireSize);
    return;
  }
  vorq::IntMarshaller::Encode(stream, value.getYear(), handler);
  vorq::IntMarshaller::Encode(stream, value.getMonth(), handler);
  vorq::IntMarshaller::Encode(stream, value.getDay(), handler);
  vorq::IntMarshaller::Encode(stream, value.getHour(), handler);
  vorq::IntMarshaller::Encode(stream, value.getMinute(), handler);
  vorq::IntMarshaller::Encode(stream, value.getSecond(), handler);
}

namespace {

// The 24 bytes at once, which the caller has seen are all there.
DateTime DecodeWhole(vorq::ByteStream& stream) {
  const std::uint8_t* bytes = stream.Data() + stream.Position();
  const auto field = [bytes](unsigned i) {
    return littleendian::Int32FromBytes(bytes +
                                        static_cast<std::size_t>(i) * littleendian::kInt32Size);
  };
  // Made with its fields rather than set one by one, six calls fewer on every reply; and made
  // before the bytes are consumed, so that a failed allocation leaves the stream as it was.
  DateTime value(field(0), field(1), field(2), field(3), field(4), field(5));
  stream.Read(kWireSize);
  return value;
}

// Field by field through the Int codec, so that a short stream fails at the field it runs out
// in, with the Int codec's error, having consumed the fields before it.
DateTime DecodeByFields(const std::shared_ptr<vorq::ByteStream>& stream,
                        const std::shared_ptr<vorq::ConnectionHandler>& handler) {
  DateTime value;
  value.setYear(vorq::IntMarshaller::Decode(stream, handler));
  value.setMonth(vorq::IntMarshaller::Decode(stream, handler));
  value.setDay(vorq::IntMarshaller::Decode(stream, handler));
  value.setHour(vorq::IntMarshaller::Decode(stream, handler));
  value.setMinute(vorq::IntMarshaller::Decode(stream, handler));
  value.setSecond(vorq::IntMarshaller::Decode(stream, handler));
  return value;
}

}  // namespace

// The same for reading: the 24 bytes at once when they are all there, otherwise field by field.
// Each way returns its value as made, with no copy or move on the way out.
DateTime DateTimeMarshaller::Decode(std::shared_ptr<vorq::ByteStream> stream,
                                    std::shared_ptr<vorq::ConnectionHandler> handler,
                                    std::shared_ptr<InterfaceBrokers> /*brokers*/) {
  if (stream && stream->Remaining() >= kWireSize) {
    return DecodeWhole(*stream);
  }
  return DecodeByFields(stream, handler);
}

// NOLINTEND(performance-unnecessary-value-param)

}  // namespace kov::iface::datetime
