#include "socket/handshake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "connection.hpp"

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
