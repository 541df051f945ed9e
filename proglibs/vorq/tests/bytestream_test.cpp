#include "vorq/bytestream.hpp"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/mman.h>

#include <cerrno>
#endif

#include <cstring>
#include <string>
#include <vector>

#include "vorq/errors.hpp"

namespace kov::proglibs::vorq {
namespace {

// Copies from the start of the buffer whatever the read position, so bytes already read are
// included.
std::vector<std::uint8_t> Contents(const ByteStream& stream) {
  return std::vector<std::uint8_t>(stream.Data(), stream.Data() + stream.Size());
}

TEST(ByteStreamTest, WriteAppendsAndReadMovesForward) {
  ByteStream stream;
  stream.Write("abc", 3);
  stream.Write("de", 2);
  EXPECT_EQ(Contents(stream), (std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e'}));

  EXPECT_EQ(std::memcmp(stream.Read(2), "ab", 2), 0);
  EXPECT_EQ(stream.Position(), 2u);
  EXPECT_EQ(stream.Remaining(), 3u);
  EXPECT_EQ(std::memcmp(stream.Read(3), "cde", 3), 0);
  EXPECT_EQ(stream.Remaining(), 0u);

  // Writing after reading appends behind what is already there; the position stays.
  stream.Write("f", 1);
  EXPECT_EQ(stream.Position(), 5u);
  EXPECT_EQ(*stream.Read(1), 'f');
}

TEST(ByteStreamTest, ShortReadThrowsAndMovesNothing) {
  struct Case {
    const char* name;
    unsigned written;
    unsigned readFirst;
    unsigned readThen;
  };
  const Case cases[] = {
      {"empty stream", 0, 0, 1},
      {"one byte short", 3, 0, 4},
      {"after a partial read", 5, 3, 3},
      {"huge count", 2, 0, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteStream stream;
    const std::vector<std::uint8_t> bytes(c.written, 0x5A);
    stream.Write(bytes.data(), c.written);
    // Must succeed for a count of zero too, even on the empty stream. In the partial case 3 of 5
    // bytes are read here, so 2 remain and asking for 3 throws, leaving the position at 3.
    stream.Read(c.readFirst);
    EXPECT_THROW(stream.Read(c.readThen), StreamError);
    EXPECT_EQ(stream.Position(), c.readFirst);
    EXPECT_EQ(stream.Remaining(), c.written - c.readFirst);
  }
}

TEST(ByteStreamTest, ZeroByteOperationsChangeNothing) {
  ByteStream stream;
  EXPECT_NO_THROW(stream.Read(0));
  stream.Write(nullptr, 0);
  EXPECT_EQ(stream.Size(), 0u);
  EXPECT_EQ(stream.Position(), 0u);
}

TEST(ByteStreamTest, WriteFromItsOwnBytesSurvivesGrowth) {
  // A pointer from Read into the stream itself, written back while the buffer has to grow.
  ByteStream stream;
  stream.Write("0123456789", 10);
  // Asks for spare capacity to be dropped, so that the second 10 bytes need a new allocation. This
  // comes before the read because shrinking may itself move the bytes and leave the pointer
  // dangling.
  stream.Bytes().shrink_to_fit();
  const std::uint8_t* own = stream.Read(10);
  stream.Write(own, 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Data()), stream.Size()),
            "01234567890123456789");
}

TEST(ByteStreamTest, CapacityAndReset) {
  ByteStream reserved(128);
  EXPECT_GE(reserved.Bytes().capacity(), 128u);
  EXPECT_EQ(reserved.Size(), 0u);

  reserved.Write("hello", 5);
  reserved.Read(3);
  reserved.Reset();
  EXPECT_EQ(reserved.Size(), 0u);
  EXPECT_EQ(reserved.Position(), 0u);
  EXPECT_GE(reserved.Bytes().capacity(), 128u);  // kept for the next message

  reserved.Reset(4096);
  EXPECT_GE(reserved.Bytes().capacity(), 4096u);
}

#ifdef __linux__
// Whether the page at `address` is mapped in this process.
bool Mapped(const void* address) {
  unsigned char resident = 0;
  const auto* byte = static_cast<const std::uint8_t*>(address);
  void* page = const_cast<std::uint8_t*>(byte - reinterpret_cast<std::uintptr_t>(byte) % 4096);
  return ::mincore(page, 1, &resident) == 0 || errno != ENOMEM;
}

// The memory of a big message goes back to the system when the message is done with, not into a
// heap that keeps it, grown by writes or reserved. Biggest first: glibc's malloc, once a block it
// mapped is freed, keeps the next blocks up to that size in its heap.
TEST(ByteStreamTest, ABigBufferGoesBackToTheSystemWhenFreed) {
  for (const std::size_t size :
       {std::size_t{16} << 20, std::size_t{1} << 20, detail::kMappedBufferBytes}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> bytes(size, 0x5A);
    const void* written = nullptr;
    const void* reserved = nullptr;
    {
      ByteStream grown;
      grown.Write(bytes.data(), static_cast<unsigned>(bytes.size()));
      grown.Bytes().shrink_to_fit();
      ByteStream big(size);
      written = grown.Data();
      reserved = big.Bytes().data();
      ASSERT_TRUE(Mapped(written));
      ASSERT_TRUE(Mapped(reserved));
    }
    EXPECT_FALSE(Mapped(written));
    EXPECT_FALSE(Mapped(reserved));
  }
}
#endif

// The texts a stream keeps for what is decoded out of it: one each until the stream is reset or
// rewound, with their room kept for the next message, and no more slots kept than a call needs.
TEST(ByteStreamTest, KeptTextsAreOnePerTextAndKeepTheirRoom) {
  ByteStream stream;
  std::string& first = stream.NextText();
  first.assign(40, 'a');
  std::string& second = stream.NextText();
  second.assign(40, 'b');
  EXPECT_NE(&first, &second);
  // Later slots do not move the earlier ones.
  for (int i = 0; i < 20; ++i) stream.NextText() = "later";
  EXPECT_EQ(first, std::string(40, 'a'));
  EXPECT_EQ(second, std::string(40, 'b'));
  EXPECT_GE(stream.RetainedBytes(), 80u);

  // Of the 22 slots, a reset keeps a handful, the first ones with their room.
  const std::size_t many = stream.RetainedBytes();
  const char* const room = first.data();
  stream.Reset();
  EXPECT_LT(stream.RetainedBytes(), many);
  std::string& again = stream.NextText();
  EXPECT_EQ(&again, &first);
  again.assign(30, 'c');
  EXPECT_EQ(again.data(), room);  // no new allocation for a text that fits

  stream.Rewind();
  EXPECT_EQ(&stream.NextText(), &first);
}

TEST(ByteStreamTest, RewindReadsFromTheStartAgain) {
  ByteStream stream;
  stream.Write("xy", 2);
  stream.Read(2);
  // Only the position goes back: both bytes stay, unlike after Reset, which empties the stream.
  stream.Rewind();
  EXPECT_EQ(stream.Remaining(), 2u);
  EXPECT_EQ(*stream.Read(1), 'x');
}

}  // namespace
}  // namespace kov::proglibs::vorq
