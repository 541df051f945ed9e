/*
 * Checks the handshake codec, the server's handshake state machine, the client's side of the
 * exchange and the status report encoding. The codec tests call the encoders and decoders on plain
 * byte vectors. The server tests share a fixture that holds a registration, and feed frames to a
 * ServerHandshake one step at a time. The client tests run ClientHandshake over a scripted socket,
 * whose answers come from a real ServerHandshake or from a canned list. Nothing here opens a
 * network connection or waits for one: a write to the scripted socket produces the answer before
 * it returns.
 */
#include "socket/handshake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connection.hpp"
#include "littleendian.hpp"
#include "registration.hpp"
#include "socket/proof.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A run of one letter is easy to search for, which the tests use to show that the secret turns up
// neither in a log reason nor in a frame the client writes.
const std::string kSecret(64, 's');

// A nonzero fill keeps the nonce distinct from Nonce{}, the value a rejected decode has to leave
// behind.
Nonce Filled(std::uint8_t value) {
  Nonce n;
  n.fill(value);
  return n;
}

// Matches the service and modules that the server fixture registers, so a test that wants a
// refusal changes just the one field it is about. The version stays at its default, which the
// round-trip test expects to be kProtocolVersion.
Hello SampleHello() {
  Hello hello;
  hello.service = "DATETIME";
  hello.modules = {"datetime", "other"};
  hello.nonce = Filled(0xA5);
  return hello;
}

// The hello of protocol version 1, which carried the secret itself behind the modules.
Bytes VersionOneHello(const std::string& secret) {
  // Built by hand because EncodeHello writes the current layout. With the 64-byte secret the
  // message is 6 bytes of magic and version, 12 for the service, 4 for the module count, 12 for
  // the module and 68 for the secret: 102 in total.
  Bytes b = {'V', 'O', 'R', 'Q', 1, 0};
  // A text is its length in four bytes, lowest first, and then its characters: "DATETIME" becomes
  // 8, 0, 0, 0 and eight letters.
  const auto text = [&b](const std::string& s) {
    const auto n = static_cast<std::uint32_t>(s.size());
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    b.insert(b.end(), s.begin(), s.end());
  };
  text("DATETIME");
  // The module count, one, in the same four-byte form as a text's length.
  b.insert(b.end(), {1, 0, 0, 0});
  text("datetime");
  text(secret);
  return b;
}

// Each result is checked with ASSERT before its fields are read, so a failed decode reports its
// own error text and not a string of mismatched fields.
TEST(HandshakeCodecTest, EveryMessageRoundTrips) {
  const Bytes hello = EncodeHello(SampleHello());
  const HelloResult decoded = DecodeHello(hello.data(), hello.size());
  ASSERT_EQ(decoded.status, DecodeStatus::Complete) << decoded.error;
  EXPECT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.hello.version, kProtocolVersion);
  EXPECT_EQ(decoded.hello.service, "DATETIME");
  EXPECT_EQ(decoded.hello.modules, (std::vector<std::string>{"datetime", "other"}));
  EXPECT_EQ(decoded.hello.nonce, Filled(0xA5));

  Challenge challenge;
  challenge.nonce = Filled(1);
  challenge.proof.fill(2);
  const Bytes c = EncodeChallenge(challenge);
  // Pins the challenge to a fixed size with no length prefix; the tests that pass one kind of
  // message to another's decoder rely on such sizes.
  EXPECT_EQ(c.size(), kNonceSize + kMacSize);
  const ChallengeResult cBack = DecodeChallenge(c.data(), c.size());
  ASSERT_EQ(cBack.status, DecodeStatus::Complete) << cBack.error;
  EXPECT_EQ(cBack.challenge.nonce, challenge.nonce);
  EXPECT_EQ(cBack.challenge.proof, challenge.proof);

  Mac proof;
  proof.fill(3);
  const Bytes p = EncodeProof(proof);
  const ProofResult pBack = DecodeProof(p.data(), p.size());
  ASSERT_EQ(pBack.status, DecodeStatus::Complete) << pBack.error;
  EXPECT_EQ(pBack.proof, proof);

  const Bytes ack = EncodeHelloAck(HelloAck{kProtocolVersion, "0123ABCD"});
  const HelloAckResult ackBack = DecodeHelloAck(ack.data(), ack.size());
  ASSERT_EQ(ackBack.status, DecodeStatus::Complete) << ackBack.error;
  EXPECT_EQ(ackBack.ack.version, kProtocolVersion);
  EXPECT_EQ(ackBack.ack.checksum, "0123ABCD");
}

// Servers already deployed refuse a hello that names more than 254 modules, so the number is
// part of the wire and must not move with the id space.
TEST(HandshakeCodecTest, AHelloNamesAtMost254Modules) {
  // Tries the smallest count, the limit itself and one past it. At 255 the decoder has to reject
  // the hello and also leave the module list empty, not cut it to 254.
  for (const std::size_t count : {std::size_t{1}, std::size_t{254}, std::size_t{255}}) {
    Hello hello = SampleHello();
    hello.modules.assign(count, "m");
    const Bytes bytes = EncodeHello(hello);
    const HelloResult r = DecodeHello(bytes.data(), bytes.size());
    EXPECT_EQ(r.status, count <= 254 ? DecodeStatus::Complete : DecodeStatus::Invalid) << count;
    EXPECT_EQ(r.hello.modules.size(), count <= 254 ? count : 0u) << count;
  }
  // The literal 254 above is deliberate: comparing with kMaxModules alone would let the constant
  // and the wire limit move together unnoticed.
  EXPECT_EQ(kMaxModules, 254u) << "the limit a connection agrees on is the hello's";
}

// Each decoder as "accepted?", "its reason" and "did a rejection leave the result empty?".
struct Decoder {
  const char* name;
  Bytes good;
  // The length is passed apart from the bytes so that a test can present a prefix of a good
  // message without copying it. The string receives the decoder's error text, empty or not, on
  // each call.
  std::function<bool(const Bytes&, std::size_t, std::string&)> decode;  // false: rejected, empty
};

// Wraps the four decoders in one signature, so that the truncation test can treat them alike. A
// new message kind gets the same checks once it has an entry here, with a good encoding and a
// lambda that looks for leftovers after a rejection.
std::vector<Decoder> Decoders() {
  // The fills 7, 8 and 9 are nonzero on purpose: if a decoder copied part of a message before
  // rejecting it, the result would differ from the zeroed value the lambdas compare with.
  Challenge challenge;
  challenge.nonce = Filled(7);
  challenge.proof.fill(8);
  Mac proof;
  proof.fill(9);
  return {
      {"hello", EncodeHello(SampleHello()),
       [](const Bytes& b, std::size_t n, std::string& error) {
         const HelloResult r = DecodeHello(b.data(), n);
         error = r.error;
         EXPECT_TRUE(
             r.status == DecodeStatus::Complete ||
             (r.hello.service.empty() && r.hello.modules.empty() && r.hello.nonce == Nonce{}))
             << "a failed decode must not fill the result";
         return r.status == DecodeStatus::Complete;
       }},
      {"challenge", EncodeChallenge(challenge),
       [](const Bytes& b, std::size_t n, std::string& error) {
         const ChallengeResult r = DecodeChallenge(b.data(), n);
         error = r.error;
         EXPECT_TRUE(r.status == DecodeStatus::Complete ||
                     (r.challenge.nonce == Nonce{} && r.challenge.proof == Mac{}));
         return r.status == DecodeStatus::Complete;
       }},
      {"proof", EncodeProof(proof),
       [](const Bytes& b, std::size_t n, std::string& error) {
         const ProofResult r = DecodeProof(b.data(), n);
         error = r.error;
         EXPECT_TRUE(r.status == DecodeStatus::Complete || r.proof == Mac{});
         return r.status == DecodeStatus::Complete;
       }},
      {"ack", EncodeHelloAck(HelloAck{kProtocolVersion, "0123ABCD"}),
       [](const Bytes& b, std::size_t n, std::string& error) {
         const HelloAckResult r = DecodeHelloAck(b.data(), n);
         error = r.error;
         EXPECT_TRUE(r.status == DecodeStatus::Complete || r.ack.checksum.empty());
         return r.status == DecodeStatus::Complete;
       }},
  };
}

// For a message of n bytes this tries the lengths 0 to n - 1 and then n + 1. The decoders must
// therefore account for exactly the bytes they are given, neither waiting for more nor ignoring a
// surplus.
TEST(HandshakeCodecTest, EveryTruncationAndEveryTrailingByteIsRejected) {
  for (const Decoder& d : Decoders()) {
    std::string error;
    // The untouched message has to pass first; otherwise a decoder that refused everything would
    // satisfy the rest of the test.
    ASSERT_TRUE(d.decode(d.good, d.good.size(), error)) << d.name << ": " << error;
    for (std::size_t n = 0; n < d.good.size(); ++n) {
      EXPECT_FALSE(d.decode(d.good, n, error)) << d.name << ", " << n << " bytes";
      EXPECT_NE(error, "") << d.name << ", " << n << " bytes";
    }
    Bytes longer = d.good;
    longer.push_back(0);
    EXPECT_FALSE(d.decode(longer, longer.size(), error)) << d.name << " with a trailing byte";
    EXPECT_NE(error, "") << d.name;
  }
}

TEST(HandshakeCodecTest, MalformedMessagesAreRejected) {
  const Bytes good = EncodeHello(SampleHello());
  // Overwrites bytes in place and keeps the length, so the replacement has to fit between the
  // offset and the end of the message. The offsets used below follow the hello's layout: the
  // service length sits at 6, behind magic and version, and the module count at 6 + 4 + 8 = 18,
  // behind the eight letters of "DATETIME".
  const auto changed = [&](std::size_t at, Bytes with) {
    Bytes b = good;
    std::copy(with.begin(), with.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  // One module over the limit, encoded by the real encoder: EncodeHello does not enforce the
  // limit, so the decoder has to.
  Hello many;
  many.modules.assign(kMaxModules + 1, "m");
  Bytes shortNonce = good;
  shortNonce.pop_back();
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const std::vector<Case> hellos = {
      {"wrong magic", changed(0, {'H', 'T', 'T', 'P'})},
      {"service length past the end", changed(6, {0xFF, 0xFF, 0xFF, 0xFF})},
      {"module count past the end", changed(6 + 4 + 8, {0x10, 0, 0, 0})},
      {"too many modules", EncodeHello(many)},
      {"nonce one byte short", shortNonce},
      {"a version 1 hello with its secret", VersionOneHello(kSecret)},
  };
  for (const Case& c : hellos) {
    // Invalid is the required status even where bytes are missing, since a handshake message
    // arrives as the payload of a complete frame and no more of it can follow.
    const HelloResult r = DecodeHello(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.status, DecodeStatus::Invalid) << c.name;
    EXPECT_NE(r.error, "") << c.name;
  }
  // A message of one kind is never another: the fixed sizes and the magic tell them apart.
  const Bytes challenge = EncodeChallenge(Challenge{});
  // A proof is one MAC and a challenge is a nonce and a MAC, so their lengths alone keep them
  // apart in both directions.
  const Bytes proof = EncodeProof(Mac{});
  EXPECT_EQ(DecodeHelloAck(good.data(), good.size()).status, DecodeStatus::Invalid);
  EXPECT_EQ(DecodeProof(challenge.data(), challenge.size()).status, DecodeStatus::Invalid);
  EXPECT_EQ(DecodeChallenge(proof.data(), proof.size()).status, DecodeStatus::Invalid);
  EXPECT_EQ(DecodeChallenge(good.data(), good.size()).status, DecodeStatus::Invalid);
}

// The version must be readable from a message whose remaining layout this build does not know,
// because the refusal sent to an older or newer client names the version that client speaks.
TEST(HandshakeCodecTest, TheVersionIsReadWhateverFollows) {
  const Bytes v1 = VersionOneHello(kSecret);
  EXPECT_EQ(HandshakeVersion(v1.data(), v1.size()), std::optional<std::uint16_t>(1));
  const Bytes v2 = EncodeHelloAck(HelloAck{kProtocolVersion, "x"});
  EXPECT_EQ(HandshakeVersion(v2.data(), v2.size()), std::optional<std::uint16_t>(2));
  // Six bytes are enough to hold magic and version, so this is turned down for its magic and not
  // for its length. The check after it covers the other reason: five bytes end between the two
  // bytes of the version.
  const Bytes http = {'G', 'E', 'T', ' ', '/', ' '};
  EXPECT_EQ(HandshakeVersion(http.data(), http.size()), std::nullopt);
  EXPECT_EQ(HandshakeVersion(v1.data(), 5), std::nullopt) << "version cut short";
}

// The server's state machine, fed frames as a connection's loop would.
class ServerHandshakeTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a test may alter its registration without
  // affecting the others. Changes belong before the ServerHandshake is constructed, as in the test
  // that clears the secret.
  ServerHandshakeTest() : registration_(std::make_shared<Registration>(StubFactory{})) {
    registration_->service = "DATETIME";
    registration_->modules = {"datetime", "other"};
    registration_->checksum = "C2D2";
    registration_->secret = kSecret;
  }

  // Sets the kind and the length but leaves the request id at its default. The links a client
  // offers travel in that id, so the tests that offer links fill in the header themselves.
  static ServerHandshake::Step Feed(ServerHandshake& h, FrameKind kind, const Bytes& payload) {
    FrameHeader header;
    header.kind = kind;
    header.length = static_cast<std::uint32_t>(payload.size());
    return h.OnFrame(header, payload.data(), payload.size());
  }
  // The one frame a step sends, with its kind checked.
  static Bytes Payload(const ServerHandshake::Step& step, FrameKind kind) {
    // EXPECT is used with explicit returns because the ASSERT macros work only in functions that
    // return void. On a failure the caller gets empty bytes and the test is already marked as
    // failed.
    EXPECT_EQ(step.send.size(), 1u);
    if (step.send.size() != 1) return {};
    const FrameResult frame = DecodeFrame(step.send[0].data(), step.send[0].size(), 1 << 20);
    EXPECT_EQ(frame.status, DecodeStatus::Complete);
    // The frame has to fill the whole buffer, so bytes trailing behind it would be noticed.
    EXPECT_EQ(frame.consumed, step.send[0].size());
    EXPECT_EQ(frame.header.kind, kind);
    if (frame.status != DecodeStatus::Complete) return {};
    return Bytes(frame.payload, frame.payload + frame.header.length);
  }
  // Checks the parts common to refusals, which are the verdict, a reason for the log and a single
  // Error frame, and returns what the client is told. The log reason may say more than that text,
  // so the two are checked separately.
  static std::string RefusalText(const ServerHandshake::Step& step) {
    EXPECT_EQ(step.verdict, ServerHandshake::Verdict::Refuse);
    EXPECT_NE(step.logReason, "");
    const Bytes p = Payload(step, FrameKind::Error);
    return std::string(p.begin(), p.end());
  }
  // A failed ASSERT in here leaves this helper, not the test that called it, so the caller carries
  // on after it.
  static void ExpectAccepted(const ServerHandshake& h, const ServerHandshake::Step& step) {
    ASSERT_EQ(step.verdict, ServerHandshake::Verdict::Accept) << step.logReason;
    const Bytes p = Payload(step, FrameKind::HelloAck);
    const HelloAckResult ack = DecodeHelloAck(p.data(), p.size());
    ASSERT_EQ(ack.status, DecodeStatus::Complete) << ack.error;
    EXPECT_EQ(ack.ack.checksum, "C2D2");
    EXPECT_EQ(h.ClientHello().service, "DATETIME");
    EXPECT_EQ(h.ClientHello().modules, (std::vector<std::string>{"datetime", "other"}));
  }
  // A TCP handshake up to the challenge, which it returns.
  static Challenge Challenged(ServerHandshake& h, const Hello& hello) {
    // Afterwards the handshake waits for a Proof frame. The caller needs the returned server nonce
    // to compute one, and it has to use the same hello, whose nonce and service name also enter
    // the proof.
    const ServerHandshake::Step step = Feed(h, FrameKind::Hello, EncodeHello(hello));
    EXPECT_EQ(step.verdict, ServerHandshake::Verdict::Continue) << step.logReason;
    const Bytes p = Payload(step, FrameKind::Challenge);
    return DecodeChallenge(p.data(), p.size()).challenge;
  }

  std::shared_ptr<Registration> registration_;
};

// The second constructor argument is false for a Unix peer: no challenge is sent, and the ack
// answers the hello directly although the client has proven nothing.
TEST_F(ServerHandshakeTest, AUnixPeerIsAcceptedInOneStep) {
  ServerHandshake h(registration_, false);
  ExpectAccepted(h, Feed(h, FrameKind::Hello, EncodeHello(SampleHello())));
}

// With true the exchange takes two steps: the hello is answered by a challenge, and the proof by
// the ack. Both proofs are computed from the secret, the two nonces and the service name.
TEST_F(ServerHandshakeTest, ATcpPeerWithTheRightProofIsAccepted) {
  ServerHandshake h(registration_, true);
  const Hello hello = SampleHello();
  const Challenge challenge = Challenged(h, hello);
  EXPECT_TRUE(
      MacsEqual(challenge.proof, ServerProof(kSecret, hello.nonce, challenge.nonce, hello.service)))
      << "the server proves that it knows the secret, over both nonces";
  ExpectAccepted(
      h, Feed(h, FrameKind::Proof,
              EncodeProof(ClientProof(kSecret, hello.nonce, challenge.nonce, hello.service))));
}

// Both handshakes get the same hello with the same client nonce, so the difference has to come
// from the server's own choice. The replay case in the next test depends on it.
TEST_F(ServerHandshakeTest, EveryServerNonceIsFresh) {
  ServerHandshake a(registration_, true);
  ServerHandshake b(registration_, true);
  EXPECT_NE(Challenged(a, SampleHello()).nonce, Challenged(b, SampleHello()).nonce);
}

// Whatever is wrong with a TCP peer's proof, it hears "not allowed" and nothing more.
TEST_F(ServerHandshakeTest, AWrongMissingReplayedOrReflectedProofIsNotAllowed) {
  const Hello hello = SampleHello();
  // An exchange that went through, recorded by an eavesdropper.
  Bytes recorded;
  {
    ServerHandshake earlier(registration_, true);
    const Challenge c = Challenged(earlier, hello);
    // The later handshakes receive this same hello, client nonce included. The replayed proof is
    // therefore wrong for them only because their server nonce is another one.
    recorded = EncodeProof(ClientProof(kSecret, hello.nonce, c.nonce, hello.service));
    // Shows that the recorded proof was good in its own exchange; without this the replay case
    // could pass merely because the proof was malformed.
    ASSERT_EQ(Feed(earlier, FrameKind::Proof, recorded).verdict, ServerHandshake::Verdict::Accept);
  }
  struct Case {
    const char* name;
    // Receives the challenge of the handshake under test, so that an answer can be computed with
    // the live nonce and be wrong in just one respect.
    std::function<std::pair<FrameKind, Bytes>(const Challenge&)> answer;
  };
  // The cases vary one ingredient at a time: the secret, the service name, the nonce, the
  // direction, the length or the frame kind. The reflected case requires that client and server
  // proofs differ although both cover the same inputs; otherwise a peer could send back the proof
  // it was just given.
  const std::vector<Case> cases = {
      {"proof under another secret",
       [&](const Challenge& c) {
         return std::make_pair(FrameKind::Proof, EncodeProof(ClientProof(kSecret + "x", hello.nonce,
                                                                         c.nonce, hello.service)));
       }},
      {"proof of an empty secret",
       [&](const Challenge& c) {
         return std::make_pair(FrameKind::Proof,
                               EncodeProof(ClientProof("", hello.nonce, c.nonce, hello.service)));
       }},
      {"proof for another service",
       [&](const Challenge& c) {
         return std::make_pair(FrameKind::Proof,
                               EncodeProof(ClientProof(kSecret, hello.nonce, c.nonce, "OTHER")));
       }},
      {"proof replayed from an earlier exchange",
       [&](const Challenge&) { return std::make_pair(FrameKind::Proof, recorded); }},
      {"the server's own proof reflected",
       [&](const Challenge& c) { return std::make_pair(FrameKind::Proof, EncodeProof(c.proof)); }},
      {"proof one byte short",
       [&](const Challenge& c) {
         // A correct proof with its last byte dropped: the server must not compare only the part
         // that arrived.
         Bytes p = EncodeProof(ClientProof(kSecret, hello.nonce, c.nonce, hello.service));
         p.pop_back();
         return std::make_pair(FrameKind::Proof, p);
       }},
      {"no proof, a request instead",
       [&](const Challenge&) {
         return std::make_pair(FrameKind::Request, Bytes{0, 0, 0, 0, 0});
       }},
      {"the secret itself",
       [&](const Challenge&) {
         return std::make_pair(FrameKind::Proof, Bytes(kSecret.begin(), kSecret.end()));
       }},
  };
  for (const Case& c : cases) {
    ServerHandshake h(registration_, true);
    // A new handshake for each case, since a refusal is final and would spoil the next one.
    const auto [kind, payload] = c.answer(Challenged(h, hello));
    const ServerHandshake::Step step = Feed(h, kind, payload);
    EXPECT_EQ(RefusalText(step), "not allowed") << c.name;
    // Matters most for the case that sends the secret as its payload: a log reason that quoted the
    // received bytes would write it to the log.
    EXPECT_EQ(step.logReason.find(kSecret), std::string::npos) << c.name;
    // Refused is final: nothing it is fed afterwards gets it in.
    EXPECT_EQ(Feed(h, FrameKind::Hello, EncodeHello(hello)).verdict,
              ServerHandshake::Verdict::Refuse)
        << c.name;
  }
}

// These refusals come in answer to the first frame. On TCP that means before a challenge, so just
// the version and the magic are explained there; the cases about a service or a module use a Unix
// peer, which has no proof to wait for.
TEST_F(ServerHandshakeTest, RefusalsSayWhy) {
  Hello otherService = SampleHello();
  otherService.service = "OTHER";
  Hello unknownModule = SampleHello();
  unknownModule.modules.push_back("x");
  Hello newer = SampleHello();
  // One above the current version, hence the 3 in the expected text. The texts below spell out 2
  // and 3, so raising kProtocolVersion means editing them.
  newer.version = kProtocolVersion + 1;
  struct Case {
    const char* name;
    bool tcp;
    FrameKind kind;
    Bytes payload;
    std::string toClient;
  };
  // The wrong-magic case carries a valid version, 2 and 0, behind its four letters, so the magic
  // is the one thing that can get it refused.
  const std::vector<Case> cases = {
      {"version 1 hello on TCP", true, FrameKind::Hello, VersionOneHello(kSecret),
       "protocol version 1, this server speaks 2"},
      {"version 1 hello on Unix", false, FrameKind::Hello, VersionOneHello(""),
       "protocol version 1, this server speaks 2"},
      {"newer hello", false, FrameKind::Hello, EncodeHello(newer),
       "protocol version 3, this server speaks 2"},
      {"other service", false, FrameKind::Hello, EncodeHello(otherService),
       "asked for service \"OTHER\", this is DATETIME"},
      {"unknown module", false, FrameKind::Hello, EncodeHello(unknownModule),
       "asked for module \"x\", which this server does not offer"},
      {"a request first", false, FrameKind::Request, Bytes{0, 0, 0, 0, 0}, "not a vorq handshake"},
      {"wrong magic", true, FrameKind::Hello, Bytes{'H', 'T', 'T', 'P', 2, 0},
       "not a vorq handshake"},
  };
  for (const Case& c : cases) {
    ServerHandshake h(registration_, c.tcp);
    EXPECT_EQ(RefusalText(Feed(h, c.kind, c.payload)), c.toClient) << c.name;
  }
}

// What a TCP peer asks for is looked at only once it has proven itself: before that it learns
// nothing about what the server offers.
TEST_F(ServerHandshakeTest, ATcpPeerLearnsWhatIsOfferedOnlyAfterItsProof) {
  Hello hello = SampleHello();
  hello.modules.push_back("x");
  // The hello is the same in both rounds, and Challenged expects a challenge despite the unknown
  // module. The reason for the refusal may differ only once the proof has been judged.
  for (const bool knowsSecret : {false, true}) {
    ServerHandshake h(registration_, true);
    const Challenge c = Challenged(h, hello);
    const ServerHandshake::Step step =
        Feed(h, FrameKind::Proof,
             EncodeProof(ClientProof(knowsSecret ? kSecret : "guess", hello.nonce, c.nonce,
                                     hello.service)));
    EXPECT_EQ(RefusalText(step), knowsSecret
                                     ? "asked for module \"x\", which this server does not offer"
                                     : "not allowed");
  }
}

TEST_F(ServerHandshakeTest, WithoutASecretNoTcpPeerGetsIn) {
  registration_->secret.clear();
  // The refusal comes at the hello and no challenge goes out. If an empty secret were treated as a
  // usable one, a client could compute the matching proof without knowing anything.
  ServerHandshake h(registration_, true);
  EXPECT_EQ(RefusalText(Feed(h, FrameKind::Hello, EncodeHello(SampleHello()))), "not allowed");
}

TEST_F(ServerHandshakeTest, ARefusalFrameIsAnErrorFrameCutToItsLimit) {
  const Bytes frame = ServerHandshake::RefusalFrame(std::string(kMaxRefusalText + 100, 'r'));
  // Decoding with kMaxHandshakeBytes as the payload limit also shows that a refusal cut to
  // kMaxRefusalText fits within the limit for handshake frames.
  const FrameResult r = DecodeFrame(frame.data(), frame.size(), kMaxHandshakeBytes);
  ASSERT_EQ(r.status, DecodeStatus::Complete);
  EXPECT_EQ(r.header.kind, FrameKind::Error);
  EXPECT_EQ(r.header.length, kMaxRefusalText);
}

// A socket whose peer answers each frame written to it at once, from a script.
class ScriptedSocket final : public Socket {
 public:
  using Answer = std::function<std::vector<Bytes>(const FrameHeader&, const Bytes&)>;
  // The answer function is kept for the life of the socket. Where it captures a ServerHandshake by
  // reference, that object has to be declared before the socket so that it outlives it.
  ScriptedSocket(bool unix, Answer answer) : unix_(unix), answer_(std::move(answer)) {}

  // Expects one whole frame per call, header included, split over the two pieces in any way. The
  // frame is recorded before the answer is asked for, so the record is complete even when the
  // answer is empty.
  void WriteAll(Piece first, Piece second) override {
    Bytes frame(first.data, first.data + first.size);
    frame.insert(frame.end(), second.data, second.data + second.size);
    // The largest possible limit keeps the header decoder from refusing a frame for its size here.
    const FrameHeader header = DecodeHeader(frame.data(), frame.size(), UINT32_MAX).header;
    Bytes bytes(frame.begin() + kFrameHeaderSize, frame.end());
    written.emplace_back(header.kind, bytes);
    writtenIds.push_back(header.requestId);
    for (const Bytes& frame : answer_(header, bytes)) {
      pending_.insert(pending_.end(), frame.begin(), frame.end());
    }
  }
  ReadStatus ReadSome(std::uint8_t* out, std::size_t n, const Deadline&,
                      std::size_t& got) override {
    // Hands over as much as fits, so one read may return part of a frame or several frames. An
    // empty queue reads as End and not as Timeout: the answers are queued during the write, so
    // nothing more can come, and a client still waiting sees a closed connection at once.
    got = std::min(n, pending_.size());
    if (got == 0) return ReadStatus::End;
    std::memcpy(out, pending_.data(), got);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(got));
    return ReadStatus::Data;
  }
  void Shutdown() override {}
  bool IsUnix() const override { return unix_; }
  std::optional<std::uint32_t> PeerUserId() const override { return std::nullopt; }
  std::string Describe() const override { return "scripted peer"; }

  std::vector<std::pair<FrameKind, Bytes>> written;
  std::vector<std::uint32_t> writtenIds;  // the request id of each, which carries the links

 private:
  const bool unix_;
  Answer answer_;
  Bytes pending_;
};

// The request id is 0, so an ack made with this helper grants no links.
Bytes Frame(FrameKind kind, const Bytes& payload) {
  Bytes frame(kFrameHeaderSize);
  EncodeHeader(FrameHeader{static_cast<std::uint32_t>(payload.size()), 0, kind}, frame.data());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// Reduces a client handshake to one string, "ack " and the checksum or the text of the
// ConnectionError, so that a table can state either outcome. An exception of another type is not
// caught and fails the test.
std::string Connect(ScriptedSocket& socket, const std::string& secret,
                    std::vector<std::string> modules = {"datetime"}) {
  Hello hello;
  hello.service = "DATETIME";
  hello.modules = std::move(modules);
  try {
    // The last two arguments end up in the error texts. The endpoint is the same label for Unix
    // sockets too, which is why the Unix cases also expect a tcp address in their messages.
    return "ack " + ClientHandshake(socket, hello, secret, std::chrono::seconds(1), "DATETIME",
                                    "tcp:127.0.0.1:5000")
                        .checksum;
  } catch (const ConnectionError& e) {
    return e.what();
  }
}

// The client against the real server end, frame by frame.
TEST_F(ServerHandshakeTest, AClientAndTheServerEndAgree) {
  struct Case {
    const char* name;
    bool unix;
    std::string secret;
    std::vector<std::string> modules;
    std::string outcome;
  };
  const std::string refused = "service DATETIME at tcp:127.0.0.1:5000 refused the connection: ";
  const std::vector<Case> cases = {
      {"unix", true, "", {"datetime"}, "ack C2D2"},
      {"tcp with the secret", false, kSecret, {"datetime"}, "ack C2D2"},
      {"tcp, unknown module",
       false,
       kSecret,
       {"x"},
       refused + "asked for module \"x\", which this server does not offer"},
      {"unix, unknown module",
       true,
       "",
       {"x"},
       refused + "asked for module \"x\", which this server does not offer"},
  };
  for (const Case& c : cases) {
    // The server has to be told the same kind of transport as the socket reports: a mismatch would
    // have one end expecting a challenge that the other does not plan for.
    ServerHandshake server(registration_, !c.unix);
    ScriptedSocket socket(c.unix, [&](const FrameHeader& header, const Bytes& payload) {
      // The verdict is ignored here because a refusing step also carries its Error frame in send,
      // and that frame is what the client turns into its exception.
      return server.OnFrame(header, payload.data(), payload.size()).send;
    });
    EXPECT_EQ(Connect(socket, c.secret, c.modules), c.outcome) << c.name;
    // Looks at the payloads of the client's frames only; the server's answers are not recorded.
    for (const auto& [kind, payload] : socket.written) {
      EXPECT_EQ(std::search(payload.begin(), payload.end(), kSecret.begin(), kSecret.end()),
                payload.end())
          << c.name << ": the secret went out";
    }
  }
}

// A TCP client that meets anything but the server that published the secret stops after its
// hello: the only thing the other end ever gets is a fresh random nonce.
TEST_F(ServerHandshakeTest, AClientStopsAtAnImpostorAfterItsHello) {
  // No secret produced this value, so the client's check of the server's proof has to fail and it
  // must not send its own.
  Mac madeUp;
  madeUp.fill(0x42);
  const std::string prefix = "service DATETIME at tcp:127.0.0.1:5000 ";
  struct Case {
    const char* name;
    std::vector<Bytes> answer;
    std::string secret;
    std::string error;
  };
  // The empty answer leaves nothing to read, so the socket reports End and the client says that
  // the connection was closed. The ten-byte challenge is too short for its nonce and MAC, which
  // gives the text about a field that runs past the end.
  const std::vector<Case> cases = {
      {"challenge with a made-up proof",
       {Frame(FrameKind::Challenge, EncodeChallenge(Challenge{Filled(1), madeUp}))},
       kSecret,
       prefix + "failed to prove that it knows the published secret: it is not the server that "
                "published it (that one may have died, and another program holds its port)"},
      {"an ack at once",
       {Frame(FrameKind::HelloAck, EncodeHelloAck(HelloAck{kProtocolVersion, "x"}))},
       kSecret,
       prefix + "answered without proving that it knows the published secret"},
      {"hangs up (a server of protocol version 1 does)",
       {},
       kSecret,
       prefix + "closed the connection without answering the handshake: it speaks an older "
                "protocol than version 2, or it failed"},
      {"a bad challenge",
       {Frame(FrameKind::Challenge, Bytes(10, 0))},
       kSecret,
       prefix + "answered with a bad handshake: handshake field runs past the end"},
      {"a challenge, and this client has no secret for the port",
       {Frame(FrameKind::Challenge, EncodeChallenge(Challenge{Filled(1), madeUp}))},
       "",
       prefix + "asks for the proof of a secret this client has not got (only a server on this "
                "machine at the port it published gets the proof)"},
  };
  for (const Case& c : cases) {
    // The same answer is returned for any further write, so a client that went on would leave a
    // second entry in written.
    ScriptedSocket socket(false, [&](const FrameHeader&, const Bytes&) { return c.answer; });
    EXPECT_EQ(Connect(socket, c.secret), c.error) << c.name;
    ASSERT_EQ(socket.written.size(), 1u) << c.name << ": more than the hello went out";
    EXPECT_EQ(socket.written[0].first, FrameKind::Hello);
    const HelloResult hello =
        DecodeHello(socket.written[0].second.data(), socket.written[0].second.size());
    ASSERT_EQ(hello.status, DecodeStatus::Complete) << c.name;
    // Connect leaves the nonce in its hello unset, so a nonzero one here was filled in by
    // ClientHandshake.
    EXPECT_NE(hello.hello.nonce, Nonce{}) << c.name << ": a TCP hello carries a random nonce";
  }
}

// The shared-memory link over TCP: offered only by a client that holds the secret, granted only in
// the ack that follows both proofs, and what opens it comes in a frame of its own after the ack.
// Over a Unix socket it is granted at once and nothing follows the ack.
TEST_F(ServerHandshakeTest, TheSharedMemoryLinkIsGrantedOnlyAfterTheProofs) {
  // The content is arbitrary: the client has to hand the payload of the link's frame back
  // unchanged in the ack's sharedMemory.
  const Bytes names(64, 'a');
  const std::string prefix = "service DATETIME at tcp:127.0.0.1:5000 ";
  struct Case {
    const char* name;
    bool unix;
    std::string secret;
    // ServerHandshake grants the link but does not send this frame itself, so the answer function
    // below adds it. In the case without a secret the flag has no effect, since the client gives
    // up at the challenge.
    bool followAck;  // the server sends the link's frame after its ack
    // The bits expected in the request id of the hello. The caller asks for the link in all four
    // cases, so the 0 shows that ClientHandshake withholds the offer when it has no secret to use
    // over TCP.
    std::uint32_t offered;
    std::string outcome;  // "" for an ack that grants the link
  };
  const std::vector<Case> cases = {
      {"tcp with the secret", false, kSecret, true, kLinkSharedMemory, ""},
      {"unix", true, "", false, kLinkSharedMemory, ""},
      {"tcp without the secret offers nothing", false, "", true, 0,
       prefix + "asks for the proof of a secret this client has not got (only a server on this "
                "machine at the port it published gets the proof)"},
      {"tcp, the grant without its set-up", false, kSecret, false, kLinkSharedMemory,
       prefix + "closed the connection without answering the handshake: it speaks an older "
                "protocol than version 2, or it failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument is the set of links this server is willing to grant; the ack carries
    // those both ends agree on.
    ServerHandshake server(registration_, !c.unix, kLinkSharedMemory);
    ScriptedSocket socket(c.unix, [&](const FrameHeader& header, const Bytes& payload) {
      ServerHandshake::Step step = server.OnFrame(header, payload.data(), payload.size());
      for (const Bytes& frame : step.send) {
        const FrameResult sent = DecodeFrame(frame.data(), frame.size(), kMaxHandshakeBytes);
        if (sent.header.kind != FrameKind::HelloAck) {
          // The challenge comes before the client has proven itself, so its request id must not
          // already announce a link.
          EXPECT_EQ(sent.header.requestId, 0u) << "a link granted before the ack";
        }
      }
      if (step.verdict == ServerHandshake::Verdict::Accept && c.followAck) {
        step.send.push_back(SharedMemoryFrame(names));
      }
      return step.send;
    });
    Hello hello;
    hello.service = "DATETIME";
    hello.modules = {"datetime"};
    hello.links = kLinkSharedMemory;
    try {
      const HelloAck ack = ClientHandshake(socket, hello, c.secret, std::chrono::seconds(1),
                                           "DATETIME", "tcp:127.0.0.1:5000");
      // Catches the case where an ack arrives although an error was expected; the handler below
      // covers the reverse, as its text would not be empty.
      EXPECT_EQ(c.outcome, "");
      EXPECT_EQ(ack.links, kLinkSharedMemory);
      EXPECT_EQ(server.GrantedLinks(), kLinkSharedMemory);
      // Over a Unix socket the link is granted but no names come with it, so the field has to stay
      // empty.
      EXPECT_EQ(ack.sharedMemory, c.unix ? Bytes{} : names);
    } catch (const ConnectionError& e) {
      EXPECT_EQ(e.what(), c.outcome);
    }
    ASSERT_FALSE(socket.writtenIds.empty());
    EXPECT_EQ(socket.writtenIds[0], c.offered) << "what the hello offered";
  }
  // A frame of another kind where the set-up belongs ends the handshake.
  ServerHandshake server(registration_, true, kLinkSharedMemory);
  ScriptedSocket socket(false, [&](const FrameHeader& header, const Bytes& payload) {
    ServerHandshake::Step step = server.OnFrame(header, payload.data(), payload.size());
    // Sends the ack twice. The client takes the first as the grant and finds the second in the
    // place of the set-up frame.
    if (step.verdict == ServerHandshake::Verdict::Accept) step.send.push_back(step.send.front());
    return step.send;
  });
  Hello hello;
  hello.service = "DATETIME";
  hello.links = kLinkSharedMemory;
  try {
    ClientHandshake(socket, hello, kSecret, std::chrono::seconds(1), "DATETIME",
                    "tcp:127.0.0.1:5000");
    // Without this line the test would pass silently if ClientHandshake returned instead of
    // throwing.
    ADD_FAILURE() << "a second ack was taken for the set-up";
  } catch (const ConnectionError& e) {
    // The 5 is the numeric frame kind of HelloAck, so the text is tied to the value that goes over
    // the wire; the Unix test below pins 6 for Challenge in the same way.
    EXPECT_EQ(std::string(e.what()),
              prefix +
                  "granted shared memory, then sent a frame of kind 5 where its set-up "
                  "belongs");
  }
}

TEST_F(ServerHandshakeTest, AClientReadsOldAcksAndRefusals) {
  // Written by the current encoder with an old version number, so the client has to object to the
  // number and not to the layout.
  Bytes oldAck = EncodeHelloAck(HelloAck{1, "x"});
  struct Case {
    const char* name;
    Bytes answer;
    std::string error;
  };
  const std::string prefix = "service DATETIME at tcp:127.0.0.1:5000 ";
  // What a refusal says comes from the other end, so the client replaces control characters before
  // it puts the text into an exception: "no", a line feed and "x" become "no?x". An empty payload
  // gets a stock reason, so the message does not stop at the colon.
  const std::vector<Case> cases = {
      {"old ack", Frame(FrameKind::HelloAck, oldAck),
       prefix + "speaks protocol version 1, older than this client's 2"},
      {"refusal with control characters", Frame(FrameKind::Error, Bytes{'n', 'o', '\n', 'x'}),
       prefix + "refused the connection: no?x"},
      {"refusal without a reason", Frame(FrameKind::Error, {}),
       prefix + "refused the connection: no reason given"},
      {"a challenge on a Unix socket", Frame(FrameKind::Challenge, EncodeChallenge(Challenge{})),
       prefix + "answered with a bad handshake: a frame of kind 6 where the ack belongs"},
  };
  for (const Case& c : cases) {
    ScriptedSocket socket(
        true, [&](const FrameHeader&, const Bytes&) { return std::vector<Bytes>{c.answer}; });
    EXPECT_EQ(Connect(socket, ""), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail

namespace kov::proglibs::vorq::detail {
namespace {

ServerStatus SampleStatus() {
  ServerStatus s;
  s.service = "DATETIME";
  s.endpoint = "unix:/run/user/1000/vorq/DATETIME.sock";
  s.links = {"unix", "shared memory"};
  s.processId = 4321;
  // If a codec kept only the low 32 bits this would come back as 2; callsAnswered below would
  // likewise come back as 3.
  s.uptimeMs = 0x1'0000'0002ULL;  // past 32 bits
  s.clientCount = 2;
  ClientStatus a;
  a.peer = "unix peer pid 77 uid 1000";
  a.link = "shared memory";
  a.connectedMs = 1500;
  a.callsAnswered = 0x2'0000'0003ULL;
  a.callsInFlight = 1;
  a.stubs = 2;
  a.proxies = 1;
  // The second client differs in peer, link and calls in flight, so a decoder that repeated the
  // first entry would be caught, and the zero gets its turn as well.
  ClientStatus b = a;
  b.peer = "unix peer pid 78 uid 1000";
  b.link = "unix";
  b.callsInFlight = 0;
  s.clients = {a, b};
  return s;
}

void ExpectSameStatus(const ServerStatus& got, const ServerStatus& want) {
  EXPECT_EQ(got.service, want.service);
  EXPECT_EQ(got.endpoint, want.endpoint);
  EXPECT_EQ(got.links, want.links);
  EXPECT_EQ(got.processId, want.processId);
  EXPECT_EQ(got.uptimeMs, want.uptimeMs);
  EXPECT_EQ(got.clientCount, want.clientCount);
  // Fatal, because the loop indexes both lists by the size of one of them.
  ASSERT_EQ(got.clients.size(), want.clients.size());
  for (std::size_t i = 0; i < got.clients.size(); ++i) {
    const ClientStatus& g = got.clients[i];
    const ClientStatus& w = want.clients[i];
    EXPECT_EQ(g.peer, w.peer);
    EXPECT_EQ(g.link, w.link);
    EXPECT_EQ(g.connectedMs, w.connectedMs);
    EXPECT_EQ(g.callsAnswered, w.callsAnswered);
    EXPECT_EQ(g.callsInFlight, w.callsInFlight);
    EXPECT_EQ(g.stubs, w.stubs);
    EXPECT_EQ(g.proxies, w.proxies);
  }
}

// The status report round-trips field by field; every cut and every added byte is refused, and so
// are reports whose counts do not hold.
TEST(StatusReportTest, RoundTripsAndRejectsWhatDoesNotHold) {
  const ServerStatus sample = SampleStatus();
  const Bytes encoded = EncodeStatus(sample);
  const StatusResult decoded = DecodeStatusReport(encoded.data(), encoded.size());
  ASSERT_EQ(decoded.status, DecodeStatus::Complete) << decoded.error;
  ExpectSameStatus(decoded.report, sample);

  for (std::size_t size = 0; size < encoded.size(); ++size) {
    EXPECT_EQ(DecodeStatusReport(encoded.data(), size).status, DecodeStatus::Invalid) << size;
  }
  Bytes longer = encoded;
  longer.push_back(0);
  EXPECT_EQ(DecodeStatusReport(longer.data(), longer.size()).status, DecodeStatus::Invalid);

  // Offsets in the sample's encoding: the format version first, then the two texts and the link
  // count.
  const std::size_t linkCountAt = 2 + 4 + sample.service.size() + 4 + sample.endpoint.size();
  // Walks over the link count and both links, 60 + 8 + 17 = 85, and then over 16 bytes of fixed
  // fields to 101. That is where the number of listed clients is stored; the total client count
  // lies just before it, at 97.
  std::size_t listedAt = linkCountAt + 4;
  for (const std::string& link : sample.links) listedAt += 4 + link.size();
  listedAt += 4 + 8 + 4;  // process id, uptime, client count
  struct Case {
    const char* name;
    std::size_t at;
    std::uint32_t value;
    const char* error;
  };
  // The third case lists 3 clients where the sample counts 2. The last one sets both numbers to
  // the maximum, so the comparison between them holds and the decoder has to notice that the
  // entries are not there.
  const Case cases[] = {
      {"another format", 0, 2, "format 2"},
      {"too many links", linkCountAt, kMaxStatusLinks + 1, "links"},
      {"more listed than counted", listedAt, 3, "more clients than it counts"},
      {"a listed count past the end", listedAt - 4, 0xffffffffu, "past the end"},
  };
  for (const Case& c : cases) {
    Bytes bad = encoded;
    // The format is a 16-bit field. A 32-bit store would also overwrite the first half of the
    // service length and spoil more than the case is about.
    if (c.at == 0) {
      StoreLittleEndian16(static_cast<std::uint16_t>(c.value), bad.data());
    } else {
      StoreLittleEndian32(c.value, bad.data() + c.at);
      // Raises the listed number along with the total. With the total alone raised, two listed
      // clients would still be a legal, shortened report.
      if (c.at == listedAt - 4) StoreLittleEndian32(c.value, bad.data() + listedAt);
    }
    const StatusResult result = DecodeStatusReport(bad.data(), bad.size());
    EXPECT_EQ(result.status, DecodeStatus::Invalid) << c.name;
    EXPECT_NE(result.error.find(c.error), std::string::npos) << c.name << ": " << result.error;
  }
}

// A report of more clients than fit lists the first of them, whole, and still counts them all.
TEST(StatusReportTest, ManyClientsAreCutToTheLimitAndCounted) {
  ServerStatus many = SampleStatus();
  ClientStatus client = many.clients.front();
  client.peer = std::string(1000, 'p');
  // The peer names alone nearly fill the limit, and each entry needs 49 bytes besides, so the
  // whole list cannot fit.
  many.clients.assign(kMaxStatusBytes / 1000, client);
  many.clientCount = static_cast<std::uint32_t>(many.clients.size());
  const Bytes encoded = EncodeStatus(many);
  EXPECT_LE(encoded.size(), kMaxStatusBytes);
  const StatusResult decoded = DecodeStatusReport(encoded.data(), encoded.size());
  ASSERT_EQ(decoded.status, DecodeStatus::Complete) << decoded.error;
  EXPECT_EQ(decoded.report.clientCount, many.clientCount);
  EXPECT_LT(decoded.report.clients.size(), many.clients.size());
  // As many as fit: one more would not have.
  const std::size_t entry = 4 + client.peer.size() + 4 + client.link.size() + 8 + 8 + 4 + 4 + 4;
  EXPECT_GT(encoded.size() + entry, kMaxStatusBytes);
  EXPECT_EQ(decoded.report.clients.back().peer, client.peer);
}

// A hello that asks for the status gets an ack that grants it, on a Unix socket at once and on
// TCP only after the proof, with no link beside it whatever else it offered; a TCP peer without
// the secret, or one that asks about another service, is refused as any client would be.
TEST_F(ServerHandshakeTest, AStatusRequestIsAnsweredOnlyAfterTheChecksOfAConnection) {
  Hello hello = SampleHello();
  hello.modules.clear();
  // Asks for the status and offers a link at the same time, so that the ack can show the status
  // request taking precedence.
  hello.links = kAskStatus | kLinkSharedMemory;
  // The ack's request id and GrantedLinks have to agree, since one tells the client and the other
  // tells the code that runs the server's side of the connection.
  const auto expectStatus = [](const ServerHandshake& h, const ServerHandshake::Step& step) {
    ASSERT_EQ(step.verdict, ServerHandshake::Verdict::Status) << step.logReason;
    ASSERT_EQ(step.send.size(), 1u);
    const HeaderResult header = DecodeHeader(step.send[0].data(), step.send[0].size(), 1 << 20);
    EXPECT_EQ(header.header.kind, FrameKind::HelloAck);
    EXPECT_EQ(header.header.requestId, kAskStatus) << "grants the request and no link";
    EXPECT_EQ(h.GrantedLinks(), kAskStatus);
  };
  {
    ServerHandshake h(registration_, false, kLinkSharedMemory);
    FrameHeader header;
    header.kind = FrameKind::Hello;
    const Bytes payload = EncodeHello(hello);
    header.length = static_cast<std::uint32_t>(payload.size());
    // The request for the status goes in the header's request id, which Feed does not set, so the
    // header is put together by hand in each of the three blocks.
    header.requestId = hello.links;
    expectStatus(h, h.OnFrame(header, payload.data(), payload.size()));
  }
  for (const bool knowsSecret : {false, true}) {
    ServerHandshake h(registration_, true, kLinkSharedMemory);
    FrameHeader header;
    header.kind = FrameKind::Hello;
    const Bytes payload = EncodeHello(hello);
    header.length = static_cast<std::uint32_t>(payload.size());
    header.requestId = hello.links;
    const ServerHandshake::Step first = h.OnFrame(header, payload.data(), payload.size());
    // Asking for the status does not shorten the exchange on TCP: the challenge comes first
    // whether or not the peer knows the secret.
    ASSERT_EQ(first.verdict, ServerHandshake::Verdict::Continue) << "challenged first";
    const Bytes p = Payload(first, FrameKind::Challenge);
    const Challenge c = DecodeChallenge(p.data(), p.size()).challenge;
    const ServerHandshake::Step step =
        Feed(h, FrameKind::Proof,
             EncodeProof(ClientProof(knowsSecret ? kSecret : "guess", hello.nonce, c.nonce,
                                     hello.service)));
    if (knowsSecret) {
      expectStatus(h, step);
    } else {
      EXPECT_EQ(RefusalText(step), "not allowed");
    }
  }
  {
    // Changes the hello shared by the blocks above, so this one has to stay last.
    hello.service = "OTHER";
    ServerHandshake h(registration_, false);
    FrameHeader header;
    header.kind = FrameKind::Hello;
    const Bytes payload = EncodeHello(hello);
    header.length = static_cast<std::uint32_t>(payload.size());
    header.requestId = hello.links;
    EXPECT_EQ(RefusalText(h.OnFrame(header, payload.data(), payload.size())),
              "asked for service \"OTHER\", this is DATETIME");
  }
}

}  // namespace
}  // namespace kov::proglibs::vorq::detail
