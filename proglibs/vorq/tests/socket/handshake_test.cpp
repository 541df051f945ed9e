#include "socket/handshake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "connection.hpp"
#include "registration.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

Hello SampleHello() {
  Hello hello;
  hello.service = "DATETIME";
  hello.modules = {"datetime", "other"};
  hello.secret = std::string(64, 'a');
  return hello;
}

TEST(HandshakeTest, HelloAndAckRoundTrip) {
  const std::vector<std::uint8_t> bytes = EncodeHello(SampleHello());
  const HelloResult decoded = DecodeHello(bytes.data(), bytes.size());
  ASSERT_EQ(decoded.status, DecodeStatus::Complete) << decoded.error;
  EXPECT_EQ(decoded.error, "");
  const Hello& back = decoded.hello;
  EXPECT_EQ(back.version, kProtocolVersion);
  EXPECT_EQ(back.service, "DATETIME");
  EXPECT_EQ(back.modules, (std::vector<std::string>{"datetime", "other"}));
  EXPECT_EQ(back.secret, std::string(64, 'a'));

  const std::vector<std::uint8_t> ack = EncodeHelloAck(HelloAck{kProtocolVersion, "0123ABCD"});
  const HelloAckResult ackBack = DecodeHelloAck(ack.data(), ack.size());
  ASSERT_EQ(ackBack.status, DecodeStatus::Complete) << ackBack.error;
  EXPECT_EQ(ackBack.error, "");
  EXPECT_EQ(ackBack.ack.version, kProtocolVersion);
  EXPECT_EQ(ackBack.ack.checksum, "0123ABCD");
}

// Servers already deployed refuse a hello that names more than 254 modules, so the number is
// part of the wire and must not move with the id space.
TEST(HandshakeTest, AHelloNamesAtMost254Modules) {
  for (const std::size_t count : {std::size_t{1}, std::size_t{254}, std::size_t{255}}) {
    Hello hello = SampleHello();
    hello.modules.assign(count, "m");
    const std::vector<std::uint8_t> bytes = EncodeHello(hello);
    const HelloResult r = DecodeHello(bytes.data(), bytes.size());
    EXPECT_EQ(r.status, count <= 254 ? DecodeStatus::Complete : DecodeStatus::Invalid) << count;
    EXPECT_EQ(r.hello.modules.size(), count <= 254 ? count : 0u) << count;
  }
  EXPECT_EQ(kMaxModules, 254u) << "the limit a connection agrees on is the hello's";
}

TEST(HandshakeTest, EveryTruncationOfAHelloIsRejected) {
  const std::vector<std::uint8_t> bytes = EncodeHello(SampleHello());
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const HelloResult r = DecodeHello(bytes.data(), n);
    EXPECT_EQ(r.status, DecodeStatus::Invalid) << n << " bytes";
    EXPECT_NE(r.error, "") << n << " bytes";
    EXPECT_TRUE(r.hello.service.empty() && r.hello.modules.empty() && r.hello.secret.empty())
        << n << " bytes: a failed decode must not fill the result";
  }
}

TEST(HandshakeTest, MalformedHellosAreRejected) {
  const std::vector<std::uint8_t> good = EncodeHello(SampleHello());
  const auto changed = [&](std::size_t at, std::vector<std::uint8_t> with) {
    std::vector<std::uint8_t> b = good;
    std::copy(with.begin(), with.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0);
  Hello many;
  many.modules.assign(kMaxModules + 1, "m");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"wrong magic", changed(0, {'H', 'T', 'T', 'P'})},
      {"service length past the end", changed(6, {0xFF, 0xFF, 0xFF, 0xFF})},
      {"module count past the end", changed(6 + 4 + 8, {0x10, 0, 0, 0})},
      {"too many modules", EncodeHello(many)},
      {"trailing byte", trailing},
  };
  for (const Case& c : cases) {
    const HelloResult r = DecodeHello(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.status, DecodeStatus::Invalid) << c.name;
    EXPECT_NE(r.error, "") << c.name;
  }
  const HelloAckResult ack = DecodeHelloAck(good.data(), good.size());
  EXPECT_EQ(ack.status, DecodeStatus::Invalid) << "a hello is not an ack";
  EXPECT_NE(ack.error, "") << "a hello is not an ack";
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail

namespace kov::proglibs::vorq::detail {
namespace {

std::shared_ptr<Registration> OfferedService(const std::string& secret) {
  auto registration = std::make_shared<Registration>(StubFactory{});
  registration->service = "SVC";
  registration->modules = {"m"};
  registration->checksum = "sum";
  registration->secret = secret;
  return registration;
}

// The server's end, driven frame by frame: an acceptable hello gets the ack as one whole frame,
// everything else is refused with a reason for the log, and nothing is accepted after a verdict.
TEST(ServerHandshakeTest, AcceptsAnAcceptableHelloAndRefusesTheRest) {
  struct Case {
    const char* name;
    FrameKind kind;
    Hello hello;
    bool tcp;
    ServerHandshake::Verdict verdict;
  };
  const auto hello = [](std::string service, std::vector<std::string> modules, std::string secret,
                        std::uint16_t version = kProtocolVersion) {
    Hello h;
    h.version = version;
    h.service = std::move(service);
    h.modules = std::move(modules);
    h.secret = std::move(secret);
    return h;
  };
  using V = ServerHandshake::Verdict;
  const std::vector<Case> cases = {
      {"unix hello", FrameKind::Hello, hello("SVC", {"m"}, ""), false, V::Accept},
      {"tcp hello with the secret", FrameKind::Hello, hello("SVC", {"m"}, "s3"), true, V::Accept},
      {"tcp hello without the secret", FrameKind::Hello, hello("SVC", {"m"}, ""), true, V::Refuse},
      {"other version", FrameKind::Hello, hello("SVC", {"m"}, "", 9), false, V::Refuse},
      {"other service", FrameKind::Hello, hello("OTHER", {"m"}, ""), false, V::Refuse},
      {"unknown module", FrameKind::Hello, hello("SVC", {"x"}, ""), false, V::Refuse},
      {"request first", FrameKind::Request, hello("SVC", {"m"}, ""), false, V::Refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHandshake handshake(OfferedService(c.tcp ? "s3" : ""), c.tcp);
    const std::vector<std::uint8_t> payload = EncodeHello(c.hello);
    FrameHeader header;
    header.kind = c.kind;
    header.length = static_cast<std::uint32_t>(payload.size());
    const ServerHandshake::Step step = handshake.OnFrame(header, payload.data(), payload.size());
    EXPECT_EQ(step.verdict, c.verdict);
    if (c.verdict == V::Accept) {
      EXPECT_EQ(handshake.ClientHello().modules, c.hello.modules);
      ASSERT_EQ(step.send.size(), 1u);
      const FrameResult ack =
          DecodeFrame(step.send[0].data(), step.send[0].size(), kMaxHandshakeBytes);
      ASSERT_EQ(ack.status, DecodeStatus::Complete);
      EXPECT_EQ(ack.header.kind, FrameKind::HelloAck);
      EXPECT_EQ(ack.consumed, step.send[0].size());
      EXPECT_EQ(DecodeHelloAck(ack.payload, ack.header.length).ack.checksum, "sum");
    } else {
      EXPECT_FALSE(step.logReason.empty());
    }
    // A verdict is final: whatever comes after it is refused.
    EXPECT_EQ(handshake.OnFrame(header, payload.data(), payload.size()).verdict, V::Refuse);
  }
}

TEST(ServerHandshakeTest, RefusalFrameIsAnErrorFrameWithTheReason) {
  const std::vector<std::uint8_t> frame = ServerHandshake::RefusalFrame("no stub");
  const FrameResult decoded = DecodeFrame(frame.data(), frame.size(), kMaxHandshakeBytes);
  ASSERT_EQ(decoded.status, DecodeStatus::Complete);
  EXPECT_EQ(decoded.header.kind, FrameKind::Error);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.payload), decoded.header.length),
            "no stub");
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
