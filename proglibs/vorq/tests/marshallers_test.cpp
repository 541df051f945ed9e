/*
 * Pins down the byte format of the int, byte and string marshallers and how they treat a
 * ByteStream. Values are encoded into a stream and compared with bytes written out by hand, and
 * decoded either from such bytes or from the same stream, where each decode moves the read
 * position to the next field. Input that is too short must throw StreamError and leave the
 * position where it was. Strings are decoded in two ways, and the last test covers how long a text
 * kept by the stream lasts.
 */
#include "vorq/marshallers.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorq/errors.hpp"

namespace kov::proglibs::vorq {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<ByteStream> StreamOf(const Bytes& bytes) {
  auto stream = std::make_shared<ByteStream>();
  stream->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
  return stream;
}

// Copies Size() bytes from Data(); the tests call it before anything is decoded from the stream.
Bytes Contents(const ByteStream& stream) {
  return Bytes(stream.Data(), stream.Data() + stream.Size());
}

TEST(IntMarshallerTest, WireFormIsLittleEndianTwosComplement) {
  struct Case {
    int value;
    Bytes wire;
  };
  // 258 is 1 * 256 + 2, so its low byte 0x02 comes first and then 0x01; -256 is 0xFFFFFF00, so
  // 0x00 leads and three 0xFF follow.
  const Case cases[] = {
      {0, {0x00, 0x00, 0x00, 0x00}},       {1, {0x01, 0x00, 0x00, 0x00}},
      {258, {0x02, 0x01, 0x00, 0x00}},     {0x12345678, {0x78, 0x56, 0x34, 0x12}},
      {-1, {0xFF, 0xFF, 0xFF, 0xFF}},      {-2, {0xFE, 0xFF, 0xFF, 0xFF}},
      {-256, {0x00, 0xFF, 0xFF, 0xFF}},    {INT_MAX, {0xFF, 0xFF, 0xFF, 0x7F}},
      {INT_MIN, {0x00, 0x00, 0x00, 0x80}}, {INT_MIN + 1, {0x01, 0x00, 0x00, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto stream = std::make_shared<ByteStream>();
    IntMarshaller::Encode(stream, c.value, nullptr);
    EXPECT_EQ(Contents(*stream), c.wire);
    EXPECT_EQ(IntMarshaller::SizeOf(c.value), 4);
    // Decodes the handwritten bytes, not the stream just encoded, so that matching mistakes in
    // Encode and Decode cannot cancel out.
    EXPECT_EQ(IntMarshaller::Decode(StreamOf(c.wire), nullptr), c.value);
  }
}

TEST(IntMarshallerTest, FieldsFollowEachOther) {
  auto stream = std::make_shared<ByteStream>();
  IntMarshaller::Encode(stream, 7, nullptr);
  ByteMarshaller::Encode(stream, 200, nullptr);
  IntMarshaller::Encode(stream, -7, nullptr);
  // 4 + 1 + 4 bytes: fields are packed with no padding, so the second int starts at offset 5.
  EXPECT_EQ(stream->Size(), 9u);
  EXPECT_EQ(IntMarshaller::Decode(stream, nullptr), 7);
  EXPECT_EQ(ByteMarshaller::Decode(stream, nullptr), 200);
  EXPECT_EQ(IntMarshaller::Decode(stream, nullptr), -7);
  EXPECT_EQ(stream->Remaining(), 0u);
}

TEST(IntMarshallerTest, TruncatedStreamIsStreamErrorAndConsumesNothing) {
  for (std::size_t available = 0; available < 4; ++available) {
    SCOPED_TRACE(available);
    auto stream = StreamOf(Bytes(available, 0x01));
    EXPECT_THROW(IntMarshaller::Decode(stream, nullptr), StreamError);
    EXPECT_EQ(stream->Position(), 0u);
  }
  EXPECT_THROW(ByteMarshaller::Decode(StreamOf({}), nullptr), StreamError);
}

TEST(MarshallerTest, EmptyStreamPointerIsAnError) {
  EXPECT_THROW(IntMarshaller::Encode(nullptr, 1, nullptr), Error);
  EXPECT_THROW(IntMarshaller::Decode(nullptr, nullptr), Error);
  EXPECT_THROW(StringMarshaller::Decode(nullptr, nullptr), Error);
}

TEST(ByteMarshallerTest, OneByteEachWay) {
  // 128 and 255 have the top bit set: a decode that sign-extended would give -128 and -1 and fail
  // the comparison with the int.
  for (int value : {0, 1, 127, 128, 255}) {
    SCOPED_TRACE(value);
    auto stream = std::make_shared<ByteStream>();
    ByteMarshaller::Encode(stream, static_cast<std::uint8_t>(value), nullptr);
    EXPECT_EQ(Contents(*stream), Bytes{static_cast<std::uint8_t>(value)});
    EXPECT_EQ(ByteMarshaller::SizeOf(static_cast<std::uint8_t>(value)), 1);
    EXPECT_EQ(ByteMarshaller::Decode(stream, nullptr), value);
  }
}

// The two ways to decode a String: a string of its own, or one the stream keeps.
struct StringDecoder {
  const char* name;
  // Returns a copy, so the reference from DecodeInStream is compared in the same way as the string
  // from Decode.
  std::function<std::string(const std::shared_ptr<ByteStream>&)> decode;
};

const StringDecoder kStringDecoders[] = {
    {"Decode",
     [](const std::shared_ptr<ByteStream>& s) { return StringMarshaller::Decode(s, nullptr); }},
    {"DecodeInStream",
     [](const std::shared_ptr<ByteStream>& s) { return StringMarshaller::DecodeInStream(s); }},
};

TEST(StringMarshallerTest, RoundTrips) {
  // Texts with NUL bytes need an explicit length, since a plain literal would end at the first
  // one. 70000 is past 65535, so its length needs more than two bytes of the prefix.
  const std::string cases[] = {
      "",
      "a",
      "1.0.0",
      std::string("nul\0inside\0", 11),
      std::string(1, '\0'),
      "\xC3\xA4\xE2\x82\xAC utf-8",
      std::string(70000, 'x'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.size());
    auto stream = std::make_shared<ByteStream>();
    StringMarshaller::Encode(stream, text, nullptr);
    // SizeOf counts the four length bytes too: 4 for the empty text, 5 for "a".
    EXPECT_EQ(stream->Size(), static_cast<std::size_t>(StringMarshaller::SizeOf(text)));
    for (const StringDecoder& decoder : kStringDecoders) {
      SCOPED_TRACE(decoder.name);
      // The decoder before has read to the end; without this the second would find nothing left.
      stream->Rewind();
      EXPECT_EQ(decoder.decode(stream), text);
      EXPECT_EQ(stream->Remaining(), 0u);
    }
  }
}

TEST(StringMarshallerTest, WireFormIsLengthThenBytes) {
  auto stream = std::make_shared<ByteStream>();
  StringMarshaller::Encode(stream, std::string("a\0b", 3), nullptr);
  // The parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(Contents(*stream), (Bytes{0x03, 0x00, 0x00, 0x00, 'a', 0x00, 'b'}));

  auto empty = std::make_shared<ByteStream>();
  StringMarshaller::Encode(empty, "", nullptr);
  EXPECT_EQ(Contents(*empty), (Bytes{0x00, 0x00, 0x00, 0x00}));
}

TEST(StringMarshallerTest, ImpossibleLengthIsStreamErrorAndConsumesNothing) {
  struct Case {
    const char* name;
    Bytes wire;
  };
  const Case cases[] = {
      {"no length at all", {}},
      {"truncated length", {0x05, 0x00}},
      {"negative length", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}},
      {"most negative length", {0x00, 0x00, 0x00, 0x80}},
      {"one byte missing", {0x03, 0x00, 0x00, 0x00, 'a', 'b'}},
      // Would make a reader that trusts the length reserve 2 GiB.
      {"largest length", {0xFF, 0xFF, 0xFF, 0x7F, 'a'}},
  };
  for (const Case& c : cases) {
    for (const StringDecoder& decoder : kStringDecoders) {
      SCOPED_TRACE(std::string(c.name) + ", " + decoder.name);
      auto stream = StreamOf(c.wire);
      EXPECT_THROW(decoder.decode(stream), StreamError);
      // Holds even where the four length bytes could be read: a length of 3 with two bytes behind
      // it puts the position back to 0, not 4.
      EXPECT_EQ(stream->Position(), 0u);
    }
  }
}

TEST(StringMarshallerTest, DecodesAtTheCurrentPosition) {
  auto stream = std::make_shared<ByteStream>();
  IntMarshaller::Encode(stream, 42, nullptr);
  StringMarshaller::Encode(stream, "abc", nullptr);
  StringMarshaller::Encode(stream, "de", nullptr);
  EXPECT_EQ(IntMarshaller::Decode(stream, nullptr), 42);
  EXPECT_EQ(StringMarshaller::Decode(stream, nullptr), "abc");
  EXPECT_EQ(StringMarshaller::Decode(stream, nullptr), "de");
}

// What a stub relies on: every text of a request stays as decoded while the request is held,
// however many follow it, and a pooled stream decodes the next message's texts into the same
// room.
TEST(StringMarshallerTest, TextsDecodedInTheStreamStayWhileItIsHeldAndReuseTheirRoom) {
  // The second text (27 characters) is shorter than the first (36), so it fits later into the room
  // the first one took.
  const std::string title = "a title past the short-string buffer";
  const std::string place = "and a place past it as well";
  auto stream = std::make_shared<ByteStream>();
  StringMarshaller::Encode(stream, title, nullptr);
  StringMarshaller::Encode(stream, place, nullptr);
  // Held as references, not copies: the checks below fail if the second decode moves or overwrites
  // the first text.
  const std::string& first = StringMarshaller::DecodeInStream(stream);
  const std::string& second = StringMarshaller::DecodeInStream(stream);
  EXPECT_EQ(first, title);
  EXPECT_EQ(second, place);

  const char* const room = first.data();
  stream->Reset();
  StringMarshaller::Encode(stream, place, nullptr);
  EXPECT_EQ(StringMarshaller::DecodeInStream(stream).data(), room);
  // The old reference now reads the new text, so whoever needs a text beyond Reset and the next
  // decode must copy it.
  EXPECT_EQ(first, place);

  EXPECT_THROW(StringMarshaller::DecodeInStream(nullptr), Error);
}

}  // namespace
}  // namespace kov::proglibs::vorq
