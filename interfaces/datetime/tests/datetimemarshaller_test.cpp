/*
 * Pins down the byte form of a DateTime: six 32-bit integers in little-endian order, 24 bytes in
 * all, with no check of their ranges. The tests go through Encode and Decode or lay out bytes by
 * hand, and use the stream position to see how much was consumed. Truncated input must surface as
 * an exception alone. The fixture passes a real handler along but checks after every test that it
 * was not called and that no diagnostic appeared.
 */
#include "datetime/datetimemarshaller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "datetime/datetime.hpp"
#include "datetime/interfacebrokers.hpp"
#include "dummytesting.hpp"
#include "vex/vex.hpp"
#include "vorq/bytestream.hpp"
#include "vorq/errors.hpp"

namespace kov::iface::datetime {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::RecordingHandler;
using testing::StreamOf;
namespace vorq = ::kov::proglibs::vorq;

class DateTimeMarshallerTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  std::shared_ptr<InterfaceBrokers> brokers_ = MakeInterfaceBrokers();
  vex::Capture capture_;

  std::string Encoded(const DateTime& value) {
    auto stream = std::make_shared<vorq::ByteStream>();
    DateTimeMarshaller::Encode(stream, value, handler_, brokers_);
    return Hex(*stream);
  }

  void TearDown() override {
    // The codec reports nothing and needs nothing of the connection.
    EXPECT_TRUE(capture_.Records().empty());
    EXPECT_TRUE(handler_->Calls().empty());
  }
};

// The extreme values rule out an encoding whose length depends on the number stored.
TEST_F(DateTimeMarshallerTest, SizeIsAlways24) {
  const DateTime values[] = {DateTime(), DateTime(-1, -2, -3, -4, -5, -6),
                             DateTime(INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX),
                             DateTime(INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN)};
  for (const DateTime& value : values) {
    EXPECT_EQ(DateTimeMarshaller::SizeOf(value), 24) << value.toString();
  }
}

TEST_F(DateTimeMarshallerTest, EncodesSixLittleEndianIntsInFieldOrder) {
  struct Case {
    DateTime value;
    std::string bytes;
  };
  // For example, 2024 is 0x07E8 and is written as E8 07 00 00, lowest byte first. INT_MIN has only
  // its top bit set, so its last byte is 80. The row 1 to 6 would show two swapped fields.
  const Case cases[] = {
      {DateTime(2024, 3, 7, 9, 5, 0),
       "E8 07 00 00 03 00 00 00 07 00 00 00 09 00 00 00 05 00 00 00 00 00 00 00"},
      {DateTime(-1, 0, 0, 0, 0, 0),
       "FF FF FF FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {DateTime(0, 0, 0, 0, 0, INT_MIN),
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80"},
      {DateTime(1, 2, 3, 4, 5, 6),
       "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00"},
      {DateTime(INT_MAX, 0x01020304, 0, 0, 0, 0),
       "FF FF FF 7F 04 03 02 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encoded(c.value), c.bytes) << c.value.toString();
  }
}

TEST_F(DateTimeMarshallerTest, DecodeGivesBackWhatEncodeWroteAndStopsBehindIt) {
  // Includes a 30 February, hour 25, minute 61 and second -1: the codec carries values that are no
  // real date without changing or refusing them.
  const DateTime values[] = {DateTime(), DateTime(2024, 3, 7, 9, 5, 0),
                             DateTime(2024, 2, 30, 25, 61, -1),
                             DateTime(INT_MIN, INT_MAX, -1, 0, 1, INT_MIN),
                             DateTime(INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX)};
  for (const DateTime& value : values) {
    auto stream = std::make_shared<vorq::ByteStream>();
    DateTimeMarshaller::Encode(stream, value, handler_, brokers_);
    // An extra byte behind the value makes reading too far visible: the stream holds 25 bytes and
    // decoding must stop at 24.
    const std::uint8_t trailer = 0xAB;
    stream->Write(&trailer, 1);

    const DateTime decoded = DateTimeMarshaller::Decode(stream, handler_, brokers_);
    EXPECT_EQ(decoded, value) << value.toString();
    EXPECT_EQ(stream->Position(), 24U) << value.toString();
  }
}

TEST_F(DateTimeMarshallerTest, TwoValuesBackToBackComeBackInOrder) {
  const DateTime first(2024, 3, 7, 9, 5, 0);
  const DateTime second(1999, 12, 31, 23, 59, 59);
  auto stream = std::make_shared<vorq::ByteStream>();
  DateTimeMarshaller::Encode(stream, first, handler_, brokers_);
  DateTimeMarshaller::Encode(stream, second, handler_, brokers_);
  // Twice 24 bytes, so neither padding nor a separator is written between two values.
  ASSERT_EQ(stream->Size(), 48U);

  EXPECT_EQ(DateTimeMarshaller::Decode(stream, handler_, brokers_), first);
  EXPECT_EQ(DateTimeMarshaller::Decode(stream, handler_, brokers_), second);
  EXPECT_EQ(stream->Remaining(), 0U);
}

// A caller without a broker record can still encode and decode, because a DateTime contains no
// interface reference for a broker to resolve.
TEST_F(DateTimeMarshallerTest, BrokersMayBeEmpty) {
  const DateTime value(2024, 3, 7, 9, 5, 0);
  auto stream = std::make_shared<vorq::ByteStream>();
  DateTimeMarshaller::Encode(stream, value, handler_, nullptr);
  EXPECT_EQ(DateTimeMarshaller::Decode(stream, handler_, nullptr), value);
}

TEST_F(DateTimeMarshallerTest, StreamErrorWhileReadingTheFourthFieldReachesTheCaller) {
  // Three whole fields and half of the hour.
  auto stream = StreamOf(Bytes{0xE8, 0x07, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 9, 0});
  EXPECT_THROW(DateTimeMarshaller::Decode(stream, handler_, brokers_), vorq::StreamError);
  // The first three Ints were taken, the broken fourth was not.
  EXPECT_EQ(stream->Position(), 12U);
}

// Fails on the first field already; no default DateTime is returned for missing data.
TEST_F(DateTimeMarshallerTest, EmptyStreamIsAStreamError) {
  EXPECT_THROW(DateTimeMarshaller::Decode(std::make_shared<vorq::ByteStream>(), handler_, brokers_),
               vorq::StreamError);
}

}  // namespace
}  // namespace kov::iface::datetime
