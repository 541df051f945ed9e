/*
 * Checks how DummyMarshaller writes an IDummy reference as a four-byte object id and turns such an
 * id back into an object. Two recording handlers play the ends of a connection: the server end
 * resolves ids to stubs, the client end to proxies, and their logs are compared call by call.
 * Encode fills a byte stream that is compared as hex or fed straight to Decode; other Decode input
 * is spelled out as bytes. An id the server end must know has to be put there first, by AddStub or
 * by an earlier Encode.
 */
#include "datetime/dummymarshaller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "datetime/interfacebrokers.hpp"
#include "datetimeproxy.hpp"
#include "datetimestub.hpp"
#include "dummytesting.hpp"
#include "vex/vex.hpp"
#include "vorq/bytestream.hpp"
#include "vorq/errors.hpp"

namespace kov::iface::datetime {
namespace {

using testing::Bytes;
using testing::CountingDummy;
using testing::CustomBroker;
using ::testing::ElementsAre;
using testing::ExpectOneFatal;
using testing::ForeignProxy;
using testing::ForeignStub;
using testing::Hex;
using testing::RecordingHandler;
using testing::StreamOf;
namespace vorq = ::kov::proglibs::vorq;

// Compared for equality with the function name in the captured record, so it has to follow Decode
// if that is renamed or moved to another namespace.
constexpr char kDecode[] = "kov::iface::datetime::DummyMarshaller::Decode";

class DummyMarshallerTest : public ::testing::Test {
 protected:
  // The constructor flag is the handler's answer to IsServer, and that answer decides whether the
  // marshaller works with stubs or with proxies.
  std::shared_ptr<RecordingHandler> server_ = std::make_shared<RecordingHandler>(true);
  std::shared_ptr<RecordingHandler> client_ = std::make_shared<RecordingHandler>(false);
  std::shared_ptr<InterfaceBrokers> brokers_ = MakeInterfaceBrokers();
  std::shared_ptr<CountingDummy> implementation_ = std::make_shared<CountingDummy>();
  vex::Capture capture_;

  // A handler keeps the stubs made through it, and those were given the handler in turn. Dropping
  // the objects here stops the two from keeping each other alive after the test.
  void TearDown() override {
    server_->DropObjects();
    client_->DropObjects();
  }

  // Starts a fresh stream for each call, so the hex shows the bytes of this one value. Tests that
  // look at the stream after a throw call the marshaller directly.
  std::string Encode(const std::shared_ptr<IDummy>& value,
                     const std::shared_ptr<RecordingHandler>& handler) {
    auto stream = std::make_shared<vorq::ByteStream>();
    DummyMarshaller::Encode(stream, value, handler, brokers_);
    return Hex(*stream);
  }
};

// The size is that of the id, so even an empty reference has one, although Encode refuses to write
// it.
TEST_F(DummyMarshallerTest, SizeIsFourWhateverTheReference) {
  const auto proxy = std::make_shared<DummyProxy>(3, client_, brokers_);
  EXPECT_EQ(DummyMarshaller::SizeOf(nullptr), 4);
  EXPECT_EQ(DummyMarshaller::SizeOf(proxy), 4);
  EXPECT_EQ(DummyMarshaller::SizeOf(implementation_), 4);
  client_->ClearLog();
  EXPECT_TRUE(client_->Calls().empty());
}

TEST_F(DummyMarshallerTest, ServerEncodesTheStubIdAndMakesTheStubOnce) {
  server_->SetNextObjectId(5);
  EXPECT_EQ(Encode(implementation_, server_), "05 00 00 00");
  EXPECT_EQ(Encode(implementation_, server_), "05 00 00 00");
  // A second shared pointer to the same object is the same implementation.
  const std::shared_ptr<IDummy> alias = implementation_;
  EXPECT_EQ(Encode(alias, server_), "05 00 00 00");

  // The module id is asked for only while the stub is made. The two later encodes find stub 5 and
  // stop there.
  EXPECT_THAT(server_->Log(),
              ElementsAre("IsServer", "GetOrCreateStub(Dummy) -> 5 made", "GetModuleId(datetime)",
                          "IsServer", "GetOrCreateStub(Dummy) -> 5 found", "IsServer",
                          "GetOrCreateStub(Dummy) -> 5 found"));
  // Entry 1 is the first GetOrCreateStub, after IsServer at 0. The stub is looked up by the
  // object's address, which is why the alias above led to the same id.
  EXPECT_EQ(server_->Calls()[1].identity, static_cast<const void*>(implementation_.get()));

  // The stub the factory made serves this implementation through the record's broker.
  const auto stub = std::dynamic_pointer_cast<DummyStub>(server_->StubAt(5));
  ASSERT_NE(stub, nullptr);
  EXPECT_EQ(stub->GetObjectId(), 5);
  EXPECT_EQ(stub->GetInstancePointer(), implementation_.get());
  EXPECT_EQ(stub->getInstance(), implementation_);
  EXPECT_TRUE(capture_.Records().empty());
}

TEST_F(DummyMarshallerTest, ClientEncodesTheProxyIdWithoutStubOrBroker) {
  auto log = std::make_shared<CustomBroker::Log>();
  const auto proxy = std::make_shared<DummyProxy>(258, client_, testing::MakeCustomBrokers(log));
  // Making the proxy may log calls of its own; clearing them leaves only what Encode does for the
  // exact comparison below.
  client_->ClearLog();

  auto stream = std::make_shared<vorq::ByteStream>();
  DummyMarshaller::Encode(stream, proxy, client_, testing::MakeCustomBrokers(log));
  // 258 is 1 * 256 + 2, so the low byte 02 comes first, then 01.
  EXPECT_EQ(Hex(*stream), "02 01 00 00");
  EXPECT_THAT(client_->Log(), ElementsAre("IsServer"));
  // Both broker records write to this one log, so a call to either broker would show up here.
  EXPECT_TRUE(log->calls.empty());
}

// On the client end only a proxy carries an id, and on the server end there must be an object to
// make a stub for. The implementation that fails here on the client end encodes normally on the
// server end.
TEST_F(DummyMarshallerTest, EncodeRejectsWhatHasNoObjectIdAndWritesNothing) {
  struct Case {
    const char* name;
    std::shared_ptr<IDummy> value;
    std::shared_ptr<RecordingHandler> handler;
  };
  const Case cases[] = {
      {"empty reference on the client end", nullptr, client_},
      {"implementation on the client end", implementation_, client_},
      {"empty reference on the server end", nullptr, server_},
  };
  for (const Case& c : cases) {
    auto stream = std::make_shared<vorq::ByteStream>();
    EXPECT_THROW(DummyMarshaller::Encode(stream, c.value, c.handler, brokers_),
                 std::invalid_argument)
        << c.name;
    // The rejection comes before the first byte, so a caller's stream is not left with half a
    // value.
    EXPECT_EQ(stream->Size(), 0U) << c.name;
    EXPECT_EQ(c.handler->Count(RecordingHandler::Op::GetOrCreateStub), 0) << c.name;
  }
}

TEST_F(DummyMarshallerTest, ClientDecodeMakesOneProxyPerIdThroughTheBroker) {
  // The same id twice: the first Decode takes four bytes and leaves the second copy for the next
  // call.
  auto stream = StreamOf(Bytes{7, 0, 0, 0, 7, 0, 0, 0});
  const auto first = DummyMarshaller::Decode(stream, client_, brokers_);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(stream->Position(), 4U);
  const auto proxy = std::dynamic_pointer_cast<DummyProxy>(first);
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->GetObjectId(), 7);
  EXPECT_EQ(proxy->GetConnectionHandler(), client_);
  EXPECT_EQ(proxy->brokers(), brokers_);

  // The first proxy is still held here, so the handler finds it under id 7 and the broker is not
  // asked for another.
  const auto second = DummyMarshaller::Decode(stream, client_, brokers_);
  EXPECT_EQ(second, first);
  EXPECT_EQ(stream->Remaining(), 0U);
  EXPECT_THAT(client_->Log(),
              ElementsAre("IsServer", "GetOrCreateProxy(7) -> made", "GetModuleId(datetime)",
                          "IsServer", "GetOrCreateProxy(7) -> found"));
  EXPECT_TRUE(capture_.Records().empty());
}

TEST_F(DummyMarshallerTest, ServerDecodeGivesBackItsOwnImplementation) {
  // Puts the stub under id 4 by hand, as an encode on the server end would have done. It gets the
  // implementation both as a raw address and as a shared owner.
  server_->AddStub(4, brokers_->broker->makeDummyStub(implementation_.get(), 4, server_, brokers_,
                                                      implementation_));
  // Counted after the stub took its share, so the only owner Decode may add is the returned
  // pointer itself.
  const long owners = implementation_.use_count();
  const auto decoded = DummyMarshaller::Decode(StreamOf(Bytes{4, 0, 0, 0}), server_, brokers_);
  EXPECT_EQ(decoded, implementation_);
  EXPECT_EQ(implementation_.use_count(), owners + 1);
  // The server gets the object itself and not a proxy, so its calls do not go over the connection.
  EXPECT_EQ(std::dynamic_pointer_cast<vorq::IProxy>(decoded), nullptr);
  EXPECT_TRUE(capture_.Records().empty());
}

TEST_F(DummyMarshallerTest, NothingUsableUnderTheIdIsReportedAndGivesEmpty) {
  const auto foreignProxy = std::make_shared<ForeignProxy>(9);
  struct Case {
    const char* name;
    std::shared_ptr<RecordingHandler> handler;
    Bytes bytes;
  };
  auto noStub = std::make_shared<RecordingHandler>(true);
  auto foreignStub = std::make_shared<RecordingHandler>(true);
  // There is a stub under id 6, but it is no DummyStub, so the default broker can get no IDummy
  // from it.
  foreignStub->AddStub(6, std::make_shared<ForeignStub>(nullptr, 6));
  auto noProxy = std::make_shared<RecordingHandler>(false);
  // With its factories off, the handler has no proxy to give for id 9.
  noProxy->SetCallFactories(false);
  auto notADummy = std::make_shared<RecordingHandler>(false);
  // This proxy is found under its id but does not implement IDummy, so it cannot be returned as
  // one.
  notADummy->AddProxy(9, foreignProxy);
  const Case cases[] = {
      {"server end, no stub", noStub, {6, 0, 0, 0}},
      {"server end, stub of another kind", foreignStub, {6, 0, 0, 0}},
      {"client end, no proxy", noProxy, {9, 0, 0, 0}},
      {"client end, proxy that is no IDummy", notADummy, {9, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // A capture for each case keeps the count at one; a shared one would hold the records of
    // earlier cases too.
    vex::Capture capture;
    auto stream = StreamOf(c.bytes);
    EXPECT_EQ(DummyMarshaller::Decode(stream, c.handler, brokers_), nullptr) << c.name;
    // The id is consumed even when nothing is found for it, so the next value in the stream can
    // still be read.
    EXPECT_EQ(stream->Position(), 4U) << c.name;
    ExpectOneFatal(capture.Records(), kDecode, "Failed to decode Dummy");
  }
}

TEST_F(DummyMarshallerTest, ReadsTheIdLeastSignificantByteFirst) {
  // Two ids in a row. 04 03 02 01 gives 0x01020304, and four FF bytes give -1, because the id is a
  // signed 32-bit number and negative values are not refused.
  auto stream = StreamOf(Bytes{0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF});
  const auto first =
      std::dynamic_pointer_cast<DummyProxy>(DummyMarshaller::Decode(stream, client_, brokers_));
  const auto second =
      std::dynamic_pointer_cast<DummyProxy>(DummyMarshaller::Decode(stream, client_, brokers_));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->GetObjectId(), 0x01020304);
  EXPECT_EQ(second->GetObjectId(), -1);
}

TEST_F(DummyMarshallerTest, ReferencesTravelBothWays) {
  // The server sends X; the client gets a proxy P for X's stub, sends P back, and the server
  // receives X itself.
  server_->SetNextObjectId(12);
  auto wire = std::make_shared<vorq::ByteStream>();
  DummyMarshaller::Encode(wire, implementation_, server_, brokers_);
  const auto proxy = DummyMarshaller::Decode(wire, client_, brokers_);
  ASSERT_NE(std::dynamic_pointer_cast<DummyProxy>(proxy), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<DummyProxy>(proxy)->GetObjectId(), 12);

  auto back = std::make_shared<vorq::ByteStream>();
  DummyMarshaller::Encode(back, proxy, client_, brokers_);
  // Encoding the proxy wrote its own id, 12, under which the server still has the stub from the
  // first Encode; that stub leads back to the implementation.
  EXPECT_EQ(DummyMarshaller::Decode(back, server_, brokers_), implementation_);
  EXPECT_TRUE(capture_.Records().empty());
}

TEST_F(DummyMarshallerTest, DerivedBrokerMakesEveryProxyStubAndDecodedInstance) {
  auto log = std::make_shared<CustomBroker::Log>();
  // A different object from implementation_, so the last Decode shows whether the result came from
  // the broker or from the stub's own instance.
  const auto decoded = std::make_shared<CountingDummy>();
  const auto brokers = testing::MakeCustomBrokers(log, decoded);

  server_->SetNextObjectId(21);
  auto wire = std::make_shared<vorq::ByteStream>();
  DummyMarshaller::Encode(wire, implementation_, server_, brokers);
  // 21 is 0x15, that is 16 + 5.
  EXPECT_EQ(Hex(*wire), "15 00 00 00");
  EXPECT_EQ(server_->StubAt(21), log->lastStub);
  EXPECT_EQ(log->lastInstance, implementation_);
  EXPECT_EQ(log->lastInstancePointer, implementation_.get());
  EXPECT_EQ(log->lastHandler, server_);
  EXPECT_EQ(log->lastBrokers.lock(), brokers);

  const auto proxy = DummyMarshaller::Decode(StreamOf(Bytes{21, 0, 0, 0}), client_, brokers);
  // The custom proxy implements both IDummy and IProxy, so the cast crosses from one base to the
  // other before the pointers are compared.
  EXPECT_EQ(std::dynamic_pointer_cast<vorq::IProxy>(proxy), log->lastProxy);
  EXPECT_EQ(log->lastHandler, client_);
  EXPECT_EQ(log->lastBrokers.lock(), brokers);

  EXPECT_EQ(DummyMarshaller::Decode(StreamOf(Bytes{21, 0, 0, 0}), server_, brokers), decoded);
  EXPECT_THAT(log->calls,
              ElementsAre("makeDummyStub(21)", "makeDummyProxy(21)", "getDummyInstance(21)"));
  EXPECT_TRUE(capture_.Records().empty());
}

TEST_F(DummyMarshallerTest, RuntimeFailuresPassThrough) {
  // Fewer than four bytes: the runtime's Read decides.
  EXPECT_THROW(DummyMarshaller::Decode(StreamOf(Bytes{1, 0, 0}), client_, brokers_),
               vorq::StreamError);

  // The id is known only once the handler has returned a stub, so a throw from there leaves
  // nothing written.
  server_->ThrowOn(RecordingHandler::Op::GetOrCreateStub);
  auto stream = std::make_shared<vorq::ByteStream>();
  EXPECT_THROW(DummyMarshaller::Encode(stream, implementation_, server_, brokers_),
               vorq::ConnectionError);
  EXPECT_EQ(stream->Size(), 0U);

  client_->ThrowOn(RecordingHandler::Op::GetOrCreateProxy);
  auto input = StreamOf(Bytes{1, 0, 0, 0});
  EXPECT_THROW(DummyMarshaller::Decode(input, client_, brokers_), vorq::ConnectionError);
  // The id is read before the handler is asked for the proxy, and the failure does not rewind the
  // stream.
  EXPECT_EQ(input->Position(), 4U);
  EXPECT_TRUE(capture_.Records().empty());
}

TEST_F(DummyMarshallerTest, EmptyRecordOrBrokerIsRejectedWhenTheBrokerIsNeeded) {
  // A record whose broker is not set. The loop runs the same checks with no record at all and with
  // this one.
  auto noBroker = std::make_shared<InterfaceBrokers>();
  for (const auto& brokers : {std::shared_ptr<InterfaceBrokers>(), noBroker}) {
    EXPECT_THROW(DummyMarshaller::Decode(StreamOf(Bytes{1, 0, 0, 0}), client_, brokers),
                 std::invalid_argument);
    // Gives Decode a stub under id 1, so that it has something to pass to the broker.
    server_->AddStub(1, std::make_shared<ForeignStub>(nullptr, 1));
    EXPECT_THROW(DummyMarshaller::Decode(StreamOf(Bytes{1, 0, 0, 0}), server_, brokers),
                 std::invalid_argument);
    auto stream = std::make_shared<vorq::ByteStream>();
    EXPECT_THROW(
        DummyMarshaller::Encode(stream, std::make_shared<CountingDummy>(), server_, brokers),
        std::invalid_argument);
  }
  EXPECT_TRUE(capture_.Records().empty());
}

}  // namespace
}  // namespace kov::iface::datetime
