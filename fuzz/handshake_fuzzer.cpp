// The first things a server reads from a peer that has not proven anything yet, and on the client
// side the server's answers. Every form is canonical (every field has exactly one encoding and
// nothing may trail), so whatever a decoder accepts must encode back to the very bytes it was
// given.
//
// Input: byte 0 picks the target, the rest is its input:
//   0 hello, 1 hello ack, 2 challenge, 3 proof: the payload for that decoder;
//   4 the server's first step: one frame off the wire under the handshake limit, then the hello;
//   5 the server's state machine: a flags byte (bit 0: the peer came over TCP; bit 1: the peer
//     knows the secret), then frames (header and payload) fed to it one by one. A peer that knows
//     the secret answers a challenge with the right proof wherever the input has a proof frame
//     with an empty payload; a peer that does not must never be let in over TCP;
//   6 the status report a status client reads after the ack;
//   7 the client's end: a flags byte (bit 0: over TCP; bit 1: the client holds the secret; bit 2:
//     it offers shared memory), then the frames a server answers with, read by the client's
//     handshake one by one. A challenge frame with an empty payload is the right one, made with
//     the secret over the hello the client sent; any other challenge is a server's guess. The
//     client must never go on with a server that has not proven the secret over TCP, nor tell
//     it anything of its own secret, and must fail with a ConnectionError or return an ack that
//     is what the server sent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"
#include "os/socket.hpp"
#include "registration.hpp"
#include "socket/handshake.hpp"
#include "socket/proof.hpp"
#include "vorq/errors.hpp"
#include "wire/frame.hpp"
#include "wire/framereader.hpp"

namespace vorq = kov::proglibs::vorq;
using vorq::detail::FrameReader;

namespace {

// Goes through abort rather than assert, so a broken expectation stops the run in builds with
// NDEBUG too, and the fuzzing engine keeps the input that caused it.
void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "handshake fuzzer: broken expectation: %s\n", what);
    std::abort();
  }
}

// Lengths are compared first, so memcmp never reads past the shorter side. The test for size 0
// keeps memcmp from being called with the null pointer an empty vector may return, which is
// undefined even for zero bytes.
bool SameBytes(const std::vector<std::uint8_t>& encoded, const std::uint8_t* data,
               std::size_t size) {
  return encoded.size() == size && (size == 0 || std::memcmp(encoded.data(), data, size) == 0);
}

// Takes one complete hello payload, either straight from the input or out of the frame that
// FuzzServerFirstFrame read. Both outcomes are checked: a rejection must give a reason and leave
// the result untouched, an acceptance must survive re-encoding.
void FuzzHello(const std::uint8_t* data, std::size_t size) {
  const vorq::detail::HelloResult decoded = vorq::detail::DecodeHello(data, size);
  const vorq::detail::Hello& hello = decoded.hello;
  if (decoded.status != vorq::detail::DecodeStatus::Complete) {
    // The decoder is told the full payload length, so no more bytes can follow. A short payload is
    // therefore Invalid here; Incomplete has a meaning only for frames still arriving.
    Check(decoded.status == vorq::detail::DecodeStatus::Invalid, "a whole payload was incomplete");
    Check(!decoded.error.empty(), "a rejected hello has no reason");
    // All fields must still hold their defaults, so that a caller who reads the result after a
    // failure finds no half-decoded values from the peer.
    Check(hello.service.empty() && hello.modules.empty() && hello.nonce == vorq::detail::Nonce{},
          "a rejected hello filled its result");
    return;
  }
  Check(decoded.error.empty(), "an accepted hello has a reason for rejection");
  Check(hello.modules.size() <= vorq::detail::kMaxModules, "too many modules accepted");
  // This also catches ignored trailing bytes: if 30 bytes were accepted but only 29 of them read,
  // the encoding would be 29 bytes long and SameBytes would fail on the size.
  Check(SameBytes(vorq::detail::EncodeHello(hello), data, size),
        "an accepted hello does not encode back to its bytes");
}

void FuzzHelloAck(const std::uint8_t* data, std::size_t size) {
  const vorq::detail::HelloAckResult decoded = vorq::detail::DecodeHelloAck(data, size);
  const vorq::detail::HelloAck& ack = decoded.ack;
  if (decoded.status != vorq::detail::DecodeStatus::Complete) {
    Check(decoded.status == vorq::detail::DecodeStatus::Invalid, "a whole payload was incomplete");
    Check(!decoded.error.empty(), "a rejected hello ack has no reason");
    Check(ack.checksum.empty(), "a rejected hello ack filled its result");
    return;
  }
  Check(decoded.error.empty(), "an accepted hello ack has a reason for rejection");
  Check(SameBytes(vorq::detail::EncodeHelloAck(ack), data, size),
        "an accepted hello ack does not encode back to its bytes");
}

void FuzzChallenge(const std::uint8_t* data, std::size_t size) {
  const vorq::detail::ChallengeResult decoded = vorq::detail::DecodeChallenge(data, size);
  if (decoded.status != vorq::detail::DecodeStatus::Complete) {
    Check(decoded.status == vorq::detail::DecodeStatus::Invalid, "a whole payload was incomplete");
    Check(!decoded.error.empty(), "a rejected challenge has no reason");
    // Both arrays are compared with their value-initialized form, so a decoder that copies the
    // nonce and only then finds the proof cut short fails here.
    Check(decoded.challenge.nonce == vorq::detail::Nonce{} &&
              decoded.challenge.proof == vorq::detail::Mac{},
          "a rejected challenge filled its result");
    return;
  }
  Check(SameBytes(vorq::detail::EncodeChallenge(decoded.challenge), data, size),
        "an accepted challenge does not encode back to its bytes");
}

void FuzzProof(const std::uint8_t* data, std::size_t size) {
  const vorq::detail::ProofResult decoded = vorq::detail::DecodeProof(data, size);
  if (decoded.status != vorq::detail::DecodeStatus::Complete) {
    Check(decoded.status == vorq::detail::DecodeStatus::Invalid, "a whole payload was incomplete");
    Check(!decoded.error.empty(), "a rejected proof has no reason");
    Check(decoded.proof == vorq::detail::Mac{}, "a rejected proof filled its result");
    return;
  }
  Check(SameBytes(vorq::detail::EncodeProof(decoded.proof), data, size),
        "an accepted proof does not encode back to its bytes");
}

// What a status client reads from the server after the ack.
void FuzzStatusReport(const std::uint8_t* data, std::size_t size) {
  const vorq::detail::StatusResult decoded = vorq::detail::DecodeStatusReport(data, size);
  if (decoded.status != vorq::detail::DecodeStatus::Complete) {
    Check(decoded.status == vorq::detail::DecodeStatus::Invalid, "a whole payload was incomplete");
    Check(!decoded.error.empty(), "a rejected status report has no reason");
    Check(decoded.report.clients.empty() && decoded.report.service.empty(),
          "a rejected status report filled its result");
    return;
  }
  Check(decoded.report.clients.size() <= decoded.report.clientCount,
        "a status report lists more clients than it counts");
  // Within the limit the encoder cuts reports to, the form is canonical.
  if (size <= vorq::detail::kMaxStatusBytes) {
    Check(SameBytes(vorq::detail::EncodeStatus(decoded.report), data, size),
          "an accepted status report does not encode back to its bytes");
  }
}

// A peer that sends everything at once and closes.
class OneShotSource final : public vorq::detail::ByteSource {
 public:
  OneShotSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  ReadStatus ReadSome(std::uint8_t* out, std::size_t n, const vorq::detail::Deadline&,
                      std::size_t& got) override {
    got = std::min(n, size_ - position_);
    if (got == 0) return ReadStatus::End;
    std::memcpy(out, data_ + position_, got);
    position_ += got;
    return ReadStatus::Data;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

void FuzzServerFirstFrame(const std::uint8_t* data, std::size_t size) {
  OneShotSource socket(data, size);
  FrameReader reader;
  FrameReader::Frame frame;
  if (reader.Next(socket, vorq::detail::kMaxHandshakeBytes, vorq::detail::Deadline(), frame)
          .status != FrameReader::Status::Frame) {
    return;
  }
  Check(frame.header.length <= vorq::detail::kMaxHandshakeBytes,
        "a handshake frame over the limit was accepted");
  if (frame.header.kind == vorq::detail::FrameKind::Hello) {
    FuzzHello(frame.payload->Data(), frame.payload->Size());
  }
}

// Shared by the server's registration and the simulated peer, so both sides compute their proofs
// with the same key.
const std::string kSecret(64, 'k');

// The one frame of a step's output, checked to be whole and of `kind`; its payload.
std::vector<std::uint8_t> OnlyFrame(const vorq::detail::ServerHandshake::Step& step,
                                    vorq::detail::FrameKind kind) {
  Check(step.send.size() == 1, "a step sent other than one frame");
  const std::vector<std::uint8_t>& bytes = step.send[0];
  const vorq::detail::FrameResult frame =
      vorq::detail::DecodeFrame(bytes.data(), bytes.size(), vorq::detail::kMaxHandshakeBytes);
  // Requiring consumed to equal the buffer's size rules out stray bytes after the frame, which the
  // peer would take for the start of the next one.
  Check(frame.status == vorq::detail::DecodeStatus::Complete && frame.consumed == bytes.size(),
        "a step sent a broken frame");
  Check(frame.header.kind == kind, "a step sent a frame of the wrong kind");
  // The decoded payload points into the step's own buffer; the copy stays valid after the step is
  // gone.
  return std::vector<std::uint8_t>(frame.payload, frame.payload + frame.header.length);
}

void FuzzServerHandshake(const std::uint8_t* data, std::size_t size) {
  namespace d = vorq::detail;
  if (size < 1) return;
  const bool tcp = (data[0] & 1) != 0;
  const bool knowsSecret = (data[0] & 2) != 0;
  auto registration = std::make_shared<d::Registration>(vorq::StubFactory{});
  registration->service = "DATETIME";
  registration->modules = {"datetime", "other"};
  registration->checksum = "C2D2";
  registration->secret = kSecret;
  d::ServerHandshake handshake(registration, tcp);

  std::size_t pos = 1;
  std::optional<d::Hello> hello;          // the hello the server took, as this peer sent it
  std::optional<d::Challenge> challenge;  // the server's, once sent
  bool over = false;
  while (pos < size) {
    const d::FrameResult frame = d::DecodeFrame(data + pos, size - pos, d::kMaxHandshakeBytes);
    if (frame.status != d::DecodeStatus::Complete) return;
    pos += frame.consumed;
    std::vector<std::uint8_t> payload(frame.payload, frame.payload + frame.header.length);
    bool rightProof = false;
    if (knowsSecret && challenge && hello && frame.header.kind == d::FrameKind::Proof &&
        payload.empty()) {
      payload =
          d::EncodeProof(d::ClientProof(kSecret, hello->nonce, challenge->nonce, hello->service));
      rightProof = true;
    }
    d::FrameHeader header = frame.header;
    header.length = static_cast<std::uint32_t>(payload.size());
    const bool awaitingProof = challenge.has_value();
    const d::ServerHandshake::Step step = handshake.OnFrame(header, payload.data(), payload.size());
    if (over) {
      Check(step.verdict == d::ServerHandshake::Verdict::Refuse, "a frame after the end got in");
      OnlyFrame(step, d::FrameKind::Error);
      return;
    }
    switch (step.verdict) {
      case d::ServerHandshake::Verdict::Continue: {
        Check(tcp && !awaitingProof, "a challenge where none belongs");
        const std::vector<std::uint8_t> p = OnlyFrame(step, d::FrameKind::Challenge);
        const d::ChallengeResult c = d::DecodeChallenge(p.data(), p.size());
        Check(c.status == d::DecodeStatus::Complete, "the server sent a bad challenge");
        const d::HelloResult h = d::DecodeHello(payload.data(), payload.size());
        Check(h.status == d::DecodeStatus::Complete, "a bad hello was challenged");
        Check(d::MacsEqual(c.challenge.proof, d::ServerProof(kSecret, h.hello.nonce,
                                                             c.challenge.nonce, h.hello.service)),
              "the server's proof is not over this exchange");
        hello = h.hello;
        challenge = c.challenge;
        break;
      }
      case d::ServerHandshake::Verdict::Accept: {
        const std::vector<std::uint8_t> p = OnlyFrame(step, d::FrameKind::HelloAck);
        const d::HelloAckResult ack = d::DecodeHelloAck(p.data(), p.size());
        Check(ack.status == d::DecodeStatus::Complete && ack.ack.version == d::kProtocolVersion,
              "the server sent a bad ack");
        Check(ack.ack.checksum == registration->checksum, "the ack has another checksum");
        // Over TCP only the proof this peer made with the secret lets it in.
        if (tcp) Check(awaitingProof && rightProof, "a TCP peer got in without the right proof");
        const d::Hello& taken = handshake.ClientHello();
        Check(taken.service == registration->service, "a peer got in for another service");
        for (const std::string& m : taken.modules) {
          Check(std::find(registration->modules.begin(), registration->modules.end(), m) !=
                    registration->modules.end(),
                "a peer got in with a module not offered");
        }
        over = true;
        break;
      }
      case d::ServerHandshake::Verdict::Status: {
        // A status answer comes after the same checks as a connection.
        OnlyFrame(step, d::FrameKind::HelloAck);
        if (tcp) Check(awaitingProof && rightProof, "a TCP peer got a status without the proof");
        Check(handshake.ClientHello().service == registration->service,
              "a status answered for another service");
        Check(handshake.GrantedLinks() == d::kAskStatus, "a status request was granted a link");
        over = true;
        break;
      }
      case d::ServerHandshake::Verdict::Refuse: {
        const std::vector<std::uint8_t> p = OnlyFrame(step, d::FrameKind::Error);
        Check(!step.logReason.empty(), "a refusal without a reason for the log");
        if (awaitingProof && !rightProof) {
          Check(std::string(p.begin(), p.end()) == d::kNotAllowed,
                "a peer without the proof heard more than \"not allowed\"");
        }
        over = true;
        break;
      }
    }
  }
}

// A server as the client's handshake sees it: what the client writes is kept, and what it reads
// are the input's frames, each made when the client first reads into it, so that a right
// challenge can be made over the hello the client has sent by then.
class ScriptedServer final : public vorq::detail::Socket {
 public:
  ScriptedServer(bool tcp, const std::uint8_t* data, std::size_t size)
      : tcp_(tcp), data_(data), size_(size) {}

  void WriteAll(Piece first, Piece second) override {
    std::vector<std::uint8_t> frame(first.data, first.data + first.size);
    frame.insert(frame.end(), second.data, second.data + second.size);
    const vorq::detail::FrameHeader header =
        vorq::detail::DecodeHeader(frame.data(), frame.size(), UINT32_MAX).header;
    written_.push_back({header, std::vector<std::uint8_t>(
                                    frame.begin() + vorq::detail::kFrameHeaderSize, frame.end())});
  }
  ReadStatus ReadSome(std::uint8_t* out, std::size_t n, const vorq::detail::Deadline&,
                      std::size_t& got) override {
    if (served_ == current_.size() && !NextFrame()) {
      got = 0;
      return ReadStatus::End;
    }
    got = std::min(n, current_.size() - served_);
    std::memcpy(out, current_.data() + served_, got);
    served_ += got;
    return ReadStatus::Data;
  }
  void Shutdown() override {}
  bool IsUnix() const override { return !tcp_; }
  std::optional<std::uint32_t> PeerUserId() const override { return std::nullopt; }
  std::string Describe() const override { return "scripted server"; }

  struct Written {
    vorq::detail::FrameHeader header;
    std::vector<std::uint8_t> payload;
  };
  const std::vector<Written>& WrittenFrames() const { return written_; }
  // Whether the right challenge went out, and what the last SharedMemory frame carried.
  bool ProvedTheSecret() const { return proved_; }
  const std::vector<std::uint8_t>& SharedMemoryPayload() const { return sharedMemory_; }

 private:
  // The input's next frame as bytes (a broken rest of the input as it is); false at its end.
  bool NextFrame() {
    namespace d = vorq::detail;
    if (pos_ >= size_) return false;
    served_ = 0;
    const d::FrameResult frame = d::DecodeFrame(data_ + pos_, size_ - pos_, UINT32_MAX);
    if (frame.status != d::DecodeStatus::Complete) {
      current_.assign(data_ + pos_, data_ + size_);
      pos_ = size_;
      return true;
    }
    pos_ += frame.consumed;
    std::vector<std::uint8_t> payload(frame.payload, frame.payload + frame.header.length);
    if (frame.header.kind == d::FrameKind::Challenge && payload.empty() && !written_.empty()) {
      const d::HelloResult hello =
          d::DecodeHello(written_.front().payload.data(), written_.front().payload.size());
      Check(hello.status == d::DecodeStatus::Complete, "the client sent a bad hello");
      d::Challenge challenge;
      challenge.nonce.fill(0x5a);
      challenge.proof =
          d::ServerProof(kSecret, hello.hello.nonce, challenge.nonce, hello.hello.service);
      payload = d::EncodeChallenge(challenge);
      proved_ = true;
    }
    if (frame.header.kind == d::FrameKind::SharedMemory) sharedMemory_ = payload;
    d::FrameHeader header = frame.header;
    header.length = static_cast<std::uint32_t>(payload.size());
    current_.assign(d::kFrameHeaderSize, 0);
    d::EncodeHeader(header, current_.data());
    current_.insert(current_.end(), payload.begin(), payload.end());
    return true;
  }

  const bool tcp_;
  const std::uint8_t* data_;
  const std::size_t size_;
  std::size_t pos_ = 0;
  std::vector<std::uint8_t> current_;
  std::size_t served_ = 0;
  std::vector<Written> written_;
  bool proved_ = false;
  std::vector<std::uint8_t> sharedMemory_;
};

void FuzzClientHandshake(const std::uint8_t* data, std::size_t size) {
  namespace d = vorq::detail;
  using namespace std::chrono_literals;
  if (size < 1) return;
  const bool tcp = (data[0] & 1) != 0;
  const bool holdsSecret = (data[0] & 2) != 0;
  const std::uint32_t offered = (data[0] & 4) != 0 ? d::kLinkSharedMemory : 0;
  ScriptedServer server(tcp, data + 1, size - 1);
  d::Hello hello;
  hello.service = "DATETIME";
  hello.modules = {"datetime"};
  hello.links = offered;
  std::optional<d::HelloAck> ack;
  try {
    ack = d::ClientHandshake(server, hello, holdsSecret ? kSecret : std::string(), 10s, "DATETIME",
                             "the scripted server");
  } catch (const vorq::ConnectionError& e) {
    Check(std::string(e.what()).rfind("service DATETIME at the scripted server ", 0) == 0,
          "a failed handshake does not say which service and where");
  }
  const auto& written = server.WrittenFrames();
  Check(!written.empty() && written.front().header.kind == d::FrameKind::Hello,
        "the client did not start with its hello");
  // Over TCP nothing follows the hello but the proof, and that only to a server that proved the
  // secret first.
  for (std::size_t i = 1; i < written.size(); ++i) {
    Check(tcp && i == 1 && written[i].header.kind == d::FrameKind::Proof,
          "the client sent more than its hello and one proof");
    Check(server.ProvedTheSecret(), "the client proved its secret to a server that did not");
  }
  if (!ack) return;
  Check(ack->version == d::kProtocolVersion, "an ack of another version was taken");
  if (tcp) {
    Check(holdsSecret && server.ProvedTheSecret() && written.size() == 2,
          "a TCP client went on with a server that did not prove the secret");
  }
  // The hello offers the rings over TCP only with the secret; a grant of what was not offered
  // is not taken.
  const std::uint32_t reallyOffered = tcp && !holdsSecret ? 0 : offered;
  Check((written.front().header.requestId & ~reallyOffered) == 0, "the hello offered too much");
  Check((ack->links & ~reallyOffered) == 0, "a link that was not offered was taken");
  if (tcp && (ack->links & d::kLinkSharedMemory) != 0) {
    Check(ack->sharedMemory == server.SharedMemoryPayload(),
          "the shared-memory set-up is not what the server sent");
  } else {
    Check(ack->sharedMemory.empty(), "a shared-memory set-up came from nowhere");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t* data = input + 1;
  const std::size_t rest = size - 1;
  switch (input[0] % 8) {
    case 0:
      FuzzHello(data, rest);
      break;
    case 1:
      FuzzHelloAck(data, rest);
      break;
    case 2:
      FuzzChallenge(data, rest);
      break;
    case 3:
      FuzzProof(data, rest);
      break;
    case 4:
      FuzzServerFirstFrame(data, rest);
      break;
    case 5:
      FuzzServerHandshake(data, rest);
      break;
    case 6:
      FuzzStatusReport(data, rest);
      break;
    default:
      FuzzClientHandshake(data, rest);
      break;
  }
  return 0;
}
