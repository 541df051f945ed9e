// The requests the agenda module's proxies build: the header and the arguments of the runtime's
// own forms are gathered into one write (messages::RequestWriter), and must come out byte for
// byte as the runtime's codecs write them, whether a text fits the writer's room or not and
// whatever a codec of its own writes in between; and a stub must read back what a proxy wrote.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agenda/interfaces.hpp"
#include "datetime/datetime.hpp"
#include "datetime/datetimemarshaller.hpp"
#include "messages.hpp"
#include "vorq/backend.hpp"
#include "vorq/bytestream.hpp"
#include "vorq/marshallers.hpp"

namespace {

namespace agenda = kov::iface::agenda;
namespace dt = kov::iface::datetime;
namespace vorq = kov::proglibs::vorq;

std::vector<std::uint8_t> BytesOf(const vorq::ByteStream& stream) {
  return {stream.Data(), stream.Data() + stream.Size()};
}

// Around the writer's room: a header and a length take 13 of its 64 bytes, so a text of 51 is
// the longest that is gathered, and one of 52 goes to the stream on its own.
const std::vector<std::size_t> kTextLengths = {0, 1, 19, 50, 51, 52, 63, 64, 65, 300, 70000};

std::string TextOf(std::size_t length) {
  std::string text(length, 'x');
  for (std::size_t i = 0; i < length; ++i) {
    text[i] = static_cast<char>('a' + i % 26);
  }
  return text;
}

TEST(AgendaRequestWriter, WritesWhatTheRuntimesCodecsWrite) {
  const dt::DateTime when(2024, -3, 7, 9, 5, 2147483647);
  for (const std::size_t length : kTextLengths) {
    SCOPED_TRACE("text of " + std::to_string(length) + " bytes");
    const std::string text = TextOf(length);

    // add(String, DateTime, Byte), then a Byte and an Int after the codec's bytes.
    auto expected = std::make_shared<vorq::ByteStream>();
    vorq::IntMarshaller::Encode(expected, -17, nullptr);
    vorq::ByteMarshaller::Encode(expected, 200, nullptr);
    vorq::IntMarshaller::Encode(expected, agenda::messages::agenda::kAddId, nullptr);
    vorq::StringMarshaller::Encode(expected, text, nullptr);
    dt::DateTimeMarshaller::Encode(expected, when, nullptr, nullptr);
    vorq::ByteMarshaller::Encode(expected, 9, nullptr);
    vorq::IntMarshaller::Encode(expected, -2, nullptr);

    auto actual = std::make_shared<vorq::ByteStream>();
    agenda::messages::RequestWriter writer(actual, -17, 200, agenda::messages::agenda::kAddId);
    writer.PutString(text);
    writer.Flush();
    dt::DateTimeMarshaller::Encode(actual, when, nullptr, nullptr);
    writer.PutByte(9);
    writer.PutInt(-2);
    writer.Flush();
    EXPECT_EQ(BytesOf(*actual), BytesOf(*expected));
  }
}

TEST(AgendaRequestWriter, FillsItsRoomWithFieldsAndFlushesWhenFull) {
  // Enough Ints and Bytes to fill the room several times over, none of them a text.
  auto expected = std::make_shared<vorq::ByteStream>();
  auto actual = std::make_shared<vorq::ByteStream>();
  vorq::IntMarshaller::Encode(expected, 1, nullptr);
  vorq::ByteMarshaller::Encode(expected, 2, nullptr);
  vorq::IntMarshaller::Encode(expected, 3, nullptr);
  agenda::messages::RequestWriter writer(actual, 1, 2, 3);
  for (int i = 0; i < 100; ++i) {
    vorq::ByteMarshaller::Encode(expected, static_cast<std::uint8_t>(i), nullptr);
    vorq::IntMarshaller::Encode(expected, i * 1000003, nullptr);
    writer.PutByte(static_cast<std::uint8_t>(i));
    writer.PutInt(i * 1000003);
  }
  writer.Flush();
  EXPECT_EQ(BytesOf(*actual), BytesOf(*expected));
}

TEST(AgendaRequestWriter, RefusesAMissingStream) {
  EXPECT_THROW(agenda::messages::RequestWriter(nullptr, 0, 0, 0), vorq::StreamError);
}

// Hands back the days it is postponed by.
class EchoEntry final : public agenda::IEntry {
 public:
  std::string title() override { return {}; }
  dt::DateTime when() override { return {}; }
  void moveTo(const dt::DateTime& /*when*/) override {}
  std::uint8_t priority() override { return 0; }
  int postpone(int days) override { return days; }
};

// What the stub hands the implementation, as it got it.
class RecordingAgenda final : public agenda::IAgenda {
 public:
  std::shared_ptr<agenda::IEntry> add(const std::string& title, const dt::DateTime& when,
                                      std::uint8_t priority) override {
    title_ = title;
    when_ = when;
    priority_ = priority;
    return std::make_shared<EchoEntry>();
  }
  int count() override { return 0; }
  dt::DateTime whenOf(std::shared_ptr<agenda::IEntry> /*entry*/) override { return {}; }
  void remove(std::shared_ptr<agenda::IEntry> /*entry*/) override {}
  std::string describe(const dt::DateTime& /*when*/) override { return {}; }
  dt::DateTime parse(const std::string& text) override {
    title_ = text;
    return dt::DateTime(static_cast<int>(text.size()), 1, 2, 3, 4, 5);
  }

  std::string title_;
  dt::DateTime when_;
  std::uint8_t priority_ = 0;

  static void Offer(std::shared_ptr<RecordingAgenda> self) { RegisterServer(std::move(self)); }
  static void Withdraw() { UnregisterServer(); }
};

class AgendaRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vorq::SetBackend(vorq::MakeInProcessBackend());
    RecordingAgenda::Offer(server_);
    client_ = agenda::IAgenda::Connect();
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    client_.reset();
    RecordingAgenda::Withdraw();
    vorq::SetBackend(nullptr);
  }

  std::shared_ptr<RecordingAgenda> server_ = std::make_shared<RecordingAgenda>();
  std::shared_ptr<agenda::IAgenda> client_;
};

TEST_F(AgendaRequestsTest, TheImplementationGetsTheArgumentsTheClientPassed) {
  const dt::DateTime when(1999, 12, 31, 23, 59, -1);
  for (const std::size_t length : kTextLengths) {
    SCOPED_TRACE("text of " + std::to_string(length) + " bytes");
    const std::string text = TextOf(length);
    const std::shared_ptr<agenda::IEntry> entry = client_->add(text, when, 255);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(server_->title_, text);
    EXPECT_EQ(server_->when_, when);
    EXPECT_EQ(server_->priority_, 255);
    for (const int days : {0, -1, 2147483647, -2147483647 - 1}) {
      EXPECT_EQ(entry->postpone(days), days);
    }

    EXPECT_EQ(client_->parse(text), dt::DateTime(static_cast<int>(length), 1, 2, 3, 4, 5));
    EXPECT_EQ(server_->title_, text);
  }
}

}  // namespace
