/*
 * Runs both ends of the exchange that opens a socket connection, and turns its messages into frame
 * payloads and back. The client writes its hello and then reads the answers under one deadline; on
 * TCP it checks the server's challenge and sends its own proof before it reads the ack. The
 * server's end moves from AwaitHello, by way of AwaitProof on TCP, to Done, and hands back frames
 * for its caller to write. Link bits travel in the frame header's request id, not in the payloads.
 * A payload that does not decode becomes a ConnectionError on the client's side and a refusal on
 * the server's.
 */
#include "socket/handshake.hpp"

#include <algorithm>
#include <utility>

#include "connection.hpp"
#include "littleendian.hpp"
#include "os/platform.hpp"
#include "registration.hpp"
#include "socket/runtimedir.hpp"
#include "vorq/errors.hpp"
#include "wire/frame.hpp"
#include "wire/framewriter.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// Builds a payload by appending fields in call order. Nothing in the bytes tags a field, so the
// order of the calls is the format: a change in an encoder needs the same change in its decoder,
// and a new version number for the peers that still read the old layout.
class Writer {
 public:
  void U16(std::uint16_t v) {
    std::uint8_t b[2];
    StoreLittleEndian16(v, b);
    bytes_.insert(bytes_.end(), b, b + 2);
  }
  void U32(std::uint32_t v) {
    std::uint8_t b[4];
    StoreLittleEndian32(v, b);
    bytes_.insert(bytes_.end(), b, b + 4);
  }
  // The low half goes first, which keeps the whole value little endian: 0x0000000100000002 is
  // written as 02 00 00 00 01 00 00 00. Reader::U64 puts the halves together in the same order.
  void U64(std::uint64_t v) {
    U32(static_cast<std::uint32_t>(v));
    U32(static_cast<std::uint32_t>(v >> 32));
  }
  // The length goes ahead of the bytes, with no terminator: "ab" becomes 02 00 00 00 61 62, and an
  // empty text is four zero bytes.
  void Text(const std::string& s) {
    U32(static_cast<std::uint32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
  }
  // Writes no length, so it suits only fields whose size the reader knows beforehand (magic,
  // nonce, proof) or bytes that another Writer has already laid out.
  void Raw(const std::uint8_t* p, std::size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
  std::size_t Size() const { return bytes_.size(); }
  // Moves the bytes out, so it comes last: Size() says nothing useful about the payload
  // afterwards.
  std::vector<std::uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads fields with every length checked against what is left; the first failure sticks.
class Reader {
 public:
  // Keeps only the pointer, so the payload must outlive the Reader. The decoders copy what they
  // return, and their results do not depend on it.
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Magic() {
    if (!Have(kHelloMagic.size())) return false;
    if (!std::equal(kHelloMagic.begin(), kHelloMagic.end(), data_ + pos_)) {
      return Fail("not a vorq handshake (wrong magic)");
    }
    pos_ += kHelloMagic.size();
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (!Have(2)) return false;
    v = LoadLittleEndian16(data_ + pos_);
    pos_ += 2;
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (!Have(4)) return false;
    v = LoadLittleEndian32(data_ + pos_);
    pos_ += 4;
    return true;
  }
  bool U64(std::uint64_t& v) {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    // If the high half is missing, the low one has been consumed already. That does no harm,
    // because the error now set makes every later read fail too.
    if (!U32(low) || !U32(high)) return false;
    v = (std::uint64_t{high} << 32) | low;
    return true;
  }
  bool Text(std::string& s) {
    std::uint32_t n = 0;
    // The announced length is compared with the bytes left before the string is made, so a length
    // of 0xFFFFFFFF with ten bytes behind it fails here and allocates nothing.
    if (!U32(n) || !Have(n)) return false;
    s.assign(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return true;
  }
  template <std::size_t N>
  bool Fixed(std::array<std::uint8_t, N>& out) {
    if (!Have(N)) return false;
    std::copy(data_ + pos_, data_ + pos_ + N, out.begin());
    pos_ += N;
    return true;
  }
  // Has to be the last call of a decoder. It fails for an error kept from any earlier read as well
  // as for leftover bytes, so a decoder may ignore single results on the way as long as it ends
  // here.
  bool End() {
    if (!error_.empty()) return false;
    if (pos_ != size_) return Fail("trailing bytes after the handshake");
    return true;
  }
  // Keeps the first reason, since later failures only follow from it. It returns false so that a
  // check can return it directly. The reason must not be empty: an empty error_ is what stands for
  // "no failure yet".
  bool Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  const std::string& Error() const { return error_; }

 private:
  bool Have(std::size_t n) {
    if (!error_.empty()) return false;
    // pos_ never passes size_, so the subtraction cannot wrap, whereas pos_ + n could for a large
    // n where std::size_t has 32 bits. With size_ 10 and pos_ 6, n may be at most 4.
    if (n > size_ - pos_) return Fail("handshake field runs past the end");
    return true;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::string error_;
};

// Gives header and payload as one block of bytes, for the server's end, which does no I/O. The
// request id has no request to name during the handshake and takes the link bits instead.
std::vector<std::uint8_t> MakeFrame(FrameKind kind, const std::vector<std::uint8_t>& payload,
                                    std::uint32_t links = 0) {
  std::vector<std::uint8_t> frame(kFrameHeaderSize);
  FrameHeader header;
  header.kind = kind;
  header.requestId = links;
  header.length = static_cast<std::uint32_t>(payload.size());
  EncodeHeader(header, frame.data());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// The same frame as MakeFrame builds, but written straight to a socket; the header fields of the
// two have to stay alike.
void WriteHandshakeFrame(Socket& socket, FrameKind kind, const std::vector<std::uint8_t>& payload,
                         std::uint32_t links = 0) {
  FrameHeader header;
  header.kind = kind;
  header.requestId = links;
  header.length = static_cast<std::uint32_t>(payload.size());
  WriteFrame(socket, header, payload.data());
}

// What the server's error frame says, made fit for a message of ours: it comes from whoever
// answered, so it is cut short and keeps no control characters.
std::string PeerText(const std::uint8_t* data, std::size_t size) {
  // Cut before the copy, so a long text costs no more than a short one. The dots appear only when
  // more than kMaxRefusalText bytes came: a reason that RefusalFrame has already cut to exactly
  // 1024 bytes shows none.
  std::string text(reinterpret_cast<const char*>(data), std::min(size, kMaxRefusalText));
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (size > kMaxRefusalText) text += "...";
  return text.empty() ? std::string("no reason given") : text;
}

// Worded from the server's side, for the client and the log alike: a client of version 1 reads
// "protocol version 1, this server speaks 2".
std::string VersionMismatch(std::uint16_t theirs) {
  return "protocol version " + std::to_string(theirs) + ", this server speaks " +
         std::to_string(kProtocolVersion);
}

}  // namespace

Result<> PeerAllowed(bool isUnix, const std::optional<std::uint32_t>& peerUserId) {
  if (!isUnix) return {};  // TCP peers prove themselves in the handshake
  const auto admitted = AdmittedPeerUserId();
  // Without an admitted user there is nothing to compare with, and the peer's credentials are not
  // looked at.
  if (!admitted) return {};
  // Once a user is required, credentials that could not be had count as a refusal, not as a match.
  if (!peerUserId) return Failure{"peer credentials unavailable"};
  if (*peerUserId != *admitted) {
    return Failure{"peer runs as uid " + std::to_string(*peerUserId) + ", only uid " +
                   std::to_string(*admitted) + " may connect"};
  }
  return {};
}

// hello.links is not written here: the caller has to pass it on as the request id of the frame.
// For service "abc", one module "m" and a 32-byte nonce the payload is 4 + 2 + 7 + 4 + 5 + 32 = 54
// bytes.
std::vector<std::uint8_t> EncodeHello(const Hello& hello) {
  Writer w;
  w.Raw(kHelloMagic.data(), kHelloMagic.size());
  w.U16(hello.version);
  w.Text(hello.service);
  w.U32(static_cast<std::uint32_t>(hello.modules.size()));
  for (const std::string& m : hello.modules) w.Text(m);
  w.Raw(hello.nonce.data(), hello.nonce.size());
  return w.Take();
}

std::vector<std::uint8_t> EncodeChallenge(const Challenge& challenge) {
  Writer w;
  w.Raw(challenge.nonce.data(), challenge.nonce.size());
  w.Raw(challenge.proof.data(), challenge.proof.size());
  return w.Take();
}

// The proof is the whole payload, without a length; DecodeProof accepts exactly that many bytes.
std::vector<std::uint8_t> EncodeProof(const Mac& proof) {
  return std::vector<std::uint8_t>(proof.begin(), proof.end());
}

std::vector<std::uint8_t> EncodeHelloAck(const HelloAck& ack) {
  Writer w;
  w.Raw(kHelloMagic.data(), kHelloMagic.size());
  w.U16(ack.version);
  w.Text(ack.checksum);
  return w.Take();
}

HelloResult DecodeHello(const std::uint8_t* data, std::size_t size) {
  Reader r(data, size);
  Hello hello;
  std::uint32_t count = 0;
  if (r.Magic() && r.U16(hello.version) && r.Text(hello.service) && r.U32(count)) {
    // Checked before the resize below, because the count is the peer's word and would otherwise
    // decide how many strings are allocated.
    if (count > kMaxModules) {
      r.Fail("too many modules (" + std::to_string(count) + ")");
    } else {
      hello.modules.resize(count);
      for (std::string& m : hello.modules) {
        // Leaving the loop is enough: the error sticks, so Fixed and End below fail and the
        // half-read hello is dropped.
        if (!r.Text(m)) break;
      }
      if (r.Fixed(hello.nonce) && r.End()) {
        return HelloResult{DecodeStatus::Complete, std::move(hello), {}};
      }
    }
  }
  return HelloResult{DecodeStatus::Invalid, {}, r.Error()};
}

ChallengeResult DecodeChallenge(const std::uint8_t* data, std::size_t size) {
  Reader r(data, size);
  Challenge challenge;
  if (r.Fixed(challenge.nonce) && r.Fixed(challenge.proof) && r.End()) {
    return ChallengeResult{DecodeStatus::Complete, challenge, {}};
  }
  return ChallengeResult{DecodeStatus::Invalid, {}, r.Error()};
}

ProofResult DecodeProof(const std::uint8_t* data, std::size_t size) {
  Reader r(data, size);
  Mac proof{};
  if (r.Fixed(proof) && r.End()) return ProofResult{DecodeStatus::Complete, proof, {}};
  return ProofResult{DecodeStatus::Invalid, {}, r.Error()};
}

HelloAckResult DecodeHelloAck(const std::uint8_t* data, std::size_t size) {
  Reader r(data, size);
  HelloAck ack;
  if (r.Magic() && r.U16(ack.version) && r.Text(ack.checksum) && r.End()) {
    return HelloAckResult{DecodeStatus::Complete, std::move(ack), {}};
  }
  return HelloAckResult{DecodeStatus::Invalid, {}, r.Error()};
}

std::vector<std::uint8_t> EncodeStatus(const ServerStatus& status) {
  // The format version comes first, so that a reader can tell a foreign layout before it
  // interprets anything else.
  Writer w;
  w.U16(kStatusFormatVersion);
  w.Text(status.service);
  w.Text(status.endpoint);
  // Links past kMaxStatusLinks are left out, since DecodeStatusReport rejects a report with more:
  // of 10 links the first 8 are sent.
  const std::size_t links = std::min<std::size_t>(status.links.size(), kMaxStatusLinks);
  w.U32(static_cast<std::uint32_t>(links));
  for (std::size_t i = 0; i < links; ++i) w.Text(status.links[i]);
  w.U32(status.processId);
  w.U64(status.uptimeMs);
  w.U32(status.clientCount);
  // The clients that fit: each is encoded apart first, so that the report stays whole.
  std::vector<std::vector<std::uint8_t>> clients;
  // The 4 bytes are for the count of listed clients, written only after the loop has settled it.
  // If the fields so far take 100 bytes, size starts at 104, and 4194304 - 104 = 4194200 bytes
  // remain for clients.
  std::size_t size = w.Size() + 4;
  for (const ClientStatus& client : status.clients) {
    Writer c;
    c.Text(client.peer);
    c.Text(client.link);
    c.U64(client.connectedMs);
    c.U64(client.callsAnswered);
    c.U32(client.callsInFlight);
    c.U32(client.stubs);
    c.U32(client.proxies);
    // Stops at the first client that does not fit, even if a later, smaller one would, so the list
    // is an unbroken run from the start. A report of exactly kMaxStatusBytes still passes.
    if (size + c.Size() > kMaxStatusBytes) break;
    size += c.Size();
    clients.push_back(c.Take());
  }
  // This is the number listed, while clientCount above is the server's own total. The decoder
  // rejects a report that lists more than clientCount, so whoever fills ServerStatus must keep
  // that at least as large as the list.
  w.U32(static_cast<std::uint32_t>(clients.size()));
  for (const auto& client : clients) w.Raw(client.data(), client.size());
  return w.Take();
}

StatusResult DecodeStatusReport(const std::uint8_t* data, std::size_t size) {
  Reader r(data, size);
  ServerStatus report;
  std::uint16_t version = 0;
  std::uint32_t links = 0;
  std::uint32_t listed = 0;
  // No early return is needed after a failure: the error sticks, the reads below return false
  // without touching the data, and the loops test it before each round.
  if (r.U16(version) && version != kStatusFormatVersion) {
    r.Fail("a status report of format " + std::to_string(version) + ", not " +
           std::to_string(kStatusFormatVersion));
  }
  if (r.Text(report.service) && r.Text(report.endpoint) && r.U32(links) &&
      links > kMaxStatusLinks) {
    r.Fail("a status report with " + std::to_string(links) + " links");
  }
  for (std::uint32_t i = 0; i < links && r.Error().empty(); ++i) {
    std::string link;
    if (r.Text(link)) report.links.push_back(std::move(link));
  }
  if (r.U32(report.processId) && r.U64(report.uptimeMs) && r.U32(report.clientCount) &&
      r.U32(listed) && listed > report.clientCount) {
    r.Fail("a status report that lists more clients than it counts");
  }
  // Not reserved: each client takes bytes of the payload, so a count that lies runs past its end.
  for (std::uint32_t i = 0; i < listed && r.Error().empty(); ++i) {
    ClientStatus client;
    if (r.Text(client.peer) && r.Text(client.link) && r.U64(client.connectedMs) &&
        r.U64(client.callsAnswered) && r.U32(client.callsInFlight) && r.U32(client.stubs) &&
        r.U32(client.proxies)) {
      report.clients.push_back(std::move(client));
    }
  }
  if (r.End()) return StatusResult{DecodeStatus::Complete, std::move(report), {}};
  return StatusResult{DecodeStatus::Invalid, {}, r.Error()};
}

// Reads just the first six bytes (magic and version) and never calls End, so that a hello or ack
// laid out differently by another version still gives up its number.
std::optional<std::uint16_t> HandshakeVersion(const std::uint8_t* data, std::size_t size) {
  Reader r(data, size);
  std::uint16_t version = 0;
  if (r.Magic() && r.U16(version)) return version;
  return std::nullopt;
}

namespace {

// The client's reads of the server's answers, all under one deadline.
class ClientSide {
 public:
  // The deadline is fixed here and shared by all reads, so a server cannot stretch the wait by
  // sending its frames one at a time. ClientHandshake builds this after writing the hello, and the
  // time starts then.
  ClientSide(Socket& socket, std::chrono::milliseconds timeout, const std::string& service,
             const std::string& where)
      : socket_(socket),
        deadline_(Clock::now() + timeout),
        prefix_("service " + service + " at " + where + " ") {}

  // The server's next frame. An error frame, a close or a timeout throw here, with the reason the
  // server gave, if any.
  FrameReader::Frame Next(std::uint32_t maxBytes = kMaxHandshakeBytes) {
    FrameReader::Frame frame;
    FrameReader::Outcome read{FrameReader::Status::End, {}};
    try {
      read = reader_.Next(socket_, maxBytes, deadline_, frame);
    } catch (const ConnectionError&) {
      // A read that breaks is treated as a close, so that the caller gets the message with the
      // service and place in it instead of a bare socket error.
      read.status = FrameReader::Status::End;
    }
    const FrameReader::Status status = read.status;
    if (status == FrameReader::Status::End) {
      // A server of this protocol says why it refuses; one that hangs up without a word speaks
      // an older one (it cannot read this hello) or failed.
      Fail(
          "closed the connection without answering the handshake: it speaks an older protocol "
          "than version " +
          std::to_string(kProtocolVersion) + ", or it failed");
    }
    if (status == FrameReader::Status::Timeout) Fail("did not answer the handshake");
    if (status == FrameReader::Status::Invalid) {
      Fail("answered with a bad handshake: " + read.reason);
    }
    // Looked at for every frame, so a refusal that comes in place of a challenge, an ack or a
    // later payload is reported with the server's reason, not as a frame of the wrong kind.
    if (frame.header.kind == FrameKind::Error) {
      Fail("refused the connection: " + PeerText(frame.payload->Data(), frame.payload->Size()));
    }
    return frame;
  }

  // The payload of the server's next frame, which must be of `kind`: the one that follows what
  // the server `granted` in its ack, and holds `what`.
  std::vector<std::uint8_t> NextPayload(FrameKind kind, const std::string& granted,
                                        const std::string& what,
                                        std::uint32_t maxBytes = kMaxHandshakeBytes) {
    const FrameReader::Frame frame = Next(maxBytes);
    if (frame.header.kind != kind) {
      Fail("granted " + granted + ", then sent a frame of kind " +
           std::to_string(static_cast<int>(frame.header.kind)) + " where " + what + " belongs");
    }
    return std::vector<std::uint8_t>(frame.payload->Data(),
                                     frame.payload->Data() + frame.payload->Size());
  }

  [[noreturn]] void Fail(const std::string& what) const { throw ConnectionError(prefix_ + what); }

 private:
  Socket& socket_;
  FrameReader reader_;
  const Deadline deadline_;
  const std::string prefix_;
};

// TCP: `frame`, the server's answer to the hello, must be its challenge with the proof that it
// knows the published secret; then the client's own proof goes out.
void ProveBothWays(Socket& socket, const ClientSide& side, const FrameReader::Frame& frame,
                   const Hello& hello, const std::string& secret) {
  if (frame.header.kind != FrameKind::Challenge) {
    // An ack without a challenge comes from a server that never asked for the secret: not the
    // one that published it.
    side.Fail("answered without proving that it knows the published secret");
  }
  const ChallengeResult challenge = DecodeChallenge(frame.payload->Data(), frame.payload->Size());
  if (challenge.status != DecodeStatus::Complete) {
    side.Fail("answered with a bad handshake: " + challenge.error);
  }
  if (secret.empty()) {
    side.Fail(
        "asks for the proof of a secret this client has not got (only a server on this "
        "machine at the port it published gets the proof)");
  }
  // Nothing more goes out before the server has proven that it is ours: whoever else holds the
  // port has had a fresh random nonce and learns nothing from this connection.
  const Mac expected = ServerProof(secret, hello.nonce, challenge.challenge.nonce, hello.service);
  if (!MacsEqual(expected, challenge.challenge.proof)) {
    side.Fail(
        "failed to prove that it knows the published secret: it is not the server that "
        "published it (that one may have died, and another program holds its port)");
  }
  WriteHandshakeFrame(
      socket, FrameKind::Proof,
      EncodeProof(ClientProof(secret, hello.nonce, challenge.challenge.nonce, hello.service)));
}

// The ack in `frame`, with the links it grants among those `offered`.
HelloAck ReadAck(const ClientSide& side, const FrameReader::Frame& frame, std::uint32_t offered) {
  if (frame.header.kind != FrameKind::HelloAck) {
    side.Fail("answered with a bad handshake: a frame of kind " +
              std::to_string(static_cast<int>(frame.header.kind)) + " where the ack belongs");
  }
  const std::uint8_t* payload = frame.payload->Data();
  const std::size_t size = frame.payload->Size();
  // Read ahead of the full decode, so that a server of another version is reported as older or
  // newer and not as malformed. A payload without magic and version gives no number and gets its
  // error from DecodeHelloAck.
  const std::optional<std::uint16_t> version = HandshakeVersion(payload, size);
  if (version && *version != kProtocolVersion) {
    side.Fail("speaks protocol version " + std::to_string(*version) +
              (*version < kProtocolVersion ? ", older than" : ", newer than") + " this client's " +
              std::to_string(kProtocolVersion));
  }
  HelloAckResult answer = DecodeHelloAck(payload, size);
  if (answer.status != DecodeStatus::Complete) {
    side.Fail("answered with a bad handshake: " + answer.error);
  }
  // A link granted that was never offered is not taken: the socket link goes on.
  answer.ack.links = frame.header.requestId & offered;
  // A member of a local is not moved by a plain return; without std::move the ack and its checksum
  // would be copied.
  return std::move(answer.ack);
}

}  // namespace

HelloAck ClientHandshake(Socket& socket, Hello hello, const std::string& secret,
                         std::chrono::milliseconds timeout, const std::string& service,
                         const std::string& where) {
  const bool tcp = !socket.IsUnix();
  // Version and nonce are set here whatever the caller put in the hello.
  hello.version = kProtocolVersion;
  hello.nonce = tcp ? RandomNonce() : Nonce{};
  // On TCP only the server that published the secret may learn of the rings, and only once it has
  // proven it: a client without the secret offers none.
  if (tcp && secret.empty()) hello.links = 0;
  // Has to happen before the first read, because on a Unix socket the descriptors for the rings
  // arrive together with the ack.
  if (!tcp && (hello.links & kLinkSharedMemory) != 0) socket.KeepPassedDescriptors();
  try {
    WriteHandshakeFrame(socket, FrameKind::Hello, EncodeHello(hello), hello.links);
  } catch (const ConnectionError&) {
    // A server that refuses before it reads anything (a peer of another user, no descriptor
    // left) may have closed before the hello was out: why it refused is still there to read.
  }
  ClientSide side(socket, timeout, service, where);

  FrameReader::Frame frame = side.Next();
  // On TCP the first frame is the challenge and the second the ack; on a Unix socket the first is
  // the ack already.
  if (tcp) {
    ProveBothWays(socket, side, frame, hello, secret);
    frame = side.Next();
  }
  HelloAck ack = ReadAck(side, frame, hello.links);
  if (tcp && (ack.links & kLinkSharedMemory) != 0) {
    ack.sharedMemory = side.NextPayload(FrameKind::SharedMemory, "shared memory", "its set-up");
  }
  // The granted bits decide, not the request: a server that does not know kAskStatus sends no
  // Status frame, and waiting for one would only use up the deadline. ack.status then stays empty,
  // which tells the caller.
  if ((ack.links & kAskStatus) != 0) {
    ack.status =
        side.NextPayload(FrameKind::Status, "a status request", "the status", kMaxStatusBytes);
  }
  return ack;
}

ServerHandshake::ServerHandshake(std::shared_ptr<Registration> registration, bool tcp,
                                 std::uint32_t links)
    : registration_(std::move(registration)), tcp_(tcp), links_(links) {}

std::vector<std::uint8_t> HelloAckFrame(const HelloAck& ack) {
  return MakeFrame(FrameKind::HelloAck, EncodeHelloAck(ack), ack.links);
}

std::vector<std::uint8_t> SharedMemoryFrame(const std::vector<std::uint8_t>& payload) {
  return MakeFrame(FrameKind::SharedMemory, payload);
}

const Hello& ServerHandshake::ClientHello() const {
  return hello_;
}

std::vector<std::uint8_t> ServerHandshake::RefusalFrame(const std::string& reason) {
  const std::size_t size = std::min(reason.size(), kMaxRefusalText);
  return MakeFrame(FrameKind::Error,
                   std::vector<std::uint8_t>(reason.begin(),
                                             reason.begin() + static_cast<std::ptrdiff_t>(size)));
}

// The state only moves forward. After Accept, Status or Refuse it is Done, and one more frame fed
// in gives a Refuse, so the caller must stop feeding frames here once it has a verdict other than
// Continue.
ServerHandshake::Step ServerHandshake::OnFrame(const FrameHeader& header,
                                               const std::uint8_t* payload, std::size_t size) {
  switch (state_) {
    case State::AwaitHello:
      return OnHello(header, payload, size);
    case State::AwaitProof:
      return OnProof(header, payload, size);
    case State::Done:
      break;
  }
  return Refuse("the handshake is over", "a frame after the end of the handshake");
}

// Two reasons on purpose: toClient goes out in the error frame, toLog stays in the step for the
// server's own log and may say more.
ServerHandshake::Step ServerHandshake::Refuse(const std::string& toClient, std::string toLog) {
  state_ = State::Done;
  Step step;
  step.verdict = Verdict::Refuse;
  step.send.push_back(RefusalFrame(toClient));
  step.logReason = std::move(toLog);
  return step;
}

ServerHandshake::Step ServerHandshake::OnHello(const FrameHeader& header,
                                               const std::uint8_t* payload, std::size_t size) {
  if (header.kind != FrameKind::Hello) {
    return Refuse("not a vorq handshake", "first frame is not a handshake");
  }
  const std::optional<std::uint16_t> version = HandshakeVersion(payload, size);
  if (!version) return Refuse("not a vorq handshake", "not a vorq handshake (wrong magic)");
  // Checked before the rest is read: another version may lay its hello out differently.
  if (*version != kProtocolVersion) {
    return Refuse(VersionMismatch(*version), VersionMismatch(*version));
  }
  HelloResult decoded = DecodeHello(payload, size);
  if (decoded.status != DecodeStatus::Complete) return Refuse(decoded.error, decoded.error);
  hello_ = std::move(decoded.hello);
  // The links are not part of the payload that was decoded, so they are taken from the header.
  // They are only an offer until Admit decides.
  hello_.links = header.requestId;
  if (!tcp_) return Admit();

  if (registration_->secret.empty()) {
    // Nothing to prove against: on TCP that would let anybody in.
    return Refuse(kNotAllowed, "a TCP peer, and no secret to check it against");
  }
  Challenge challenge;
  challenge.nonce = RandomNonce();
  challenge.proof =
      ServerProof(registration_->secret, hello_.nonce, challenge.nonce, hello_.service);
  // Worked out now, while the challenge's nonce is at hand, so that OnProof needs neither the
  // nonce nor the secret again.
  expectedProof_ =
      ClientProof(registration_->secret, hello_.nonce, challenge.nonce, hello_.service);
  state_ = State::AwaitProof;
  Step step;
  step.send.push_back(MakeFrame(FrameKind::Challenge, EncodeChallenge(challenge)));
  return step;
}

ServerHandshake::Step ServerHandshake::OnProof(const FrameHeader& header,
                                               const std::uint8_t* payload, std::size_t size) {
  // Whatever is wrong with a proof, the peer hears only that it is not allowed in.
  if (header.kind != FrameKind::Proof) {
    return Refuse(kNotAllowed, "no proof of the secret (a frame of kind " +
                                   std::to_string(static_cast<int>(header.kind)) +
                                   " where the proof belongs)");
  }
  const ProofResult proof = DecodeProof(payload, size);
  if (proof.status != DecodeStatus::Complete) {
    return Refuse(kNotAllowed, "bad proof of the secret: " + proof.error);
  }
  if (!MacsEqual(proof.proof, expectedProof_)) {
    return Refuse(kNotAllowed, "wrong proof of the secret");
  }
  return Admit();
}

ServerHandshake::Step ServerHandshake::Admit() {
  const Registration& registration = *registration_;
  // Reached on TCP only after the proof matched, so a peer without the secret does not learn the
  // service's name or its modules from these reasons.
  if (hello_.service != registration.service) {
    const std::string why =
        "asked for service \"" + hello_.service + "\", this is " + registration.service;
    return Refuse(why, why);
  }
  // A hello that names no module passes, and a module named twice is simply looked up twice.
  for (const std::string& module : hello_.modules) {
    if (std::find(registration.modules.begin(), registration.modules.end(), module) ==
        registration.modules.end()) {
      const std::string why =
          "asked for module \"" + module + "\", which this server does not offer";
      return Refuse(why, why);
    }
  }
  state_ = State::Done;
  Step step;
  if ((hello_.links & kAskStatus) != 0) {
    // The same checks as for a connection are behind it: the peer's user or its proof, the
    // service. It offers no link, and gets none.
    granted_ = kAskStatus;
    step.verdict = Verdict::Status;
    step.send.push_back(HelloAckFrame(HelloAck{kProtocolVersion, registration.checksum, granted_}));
    return step;
  }
  // A link needs all three: offered by the client, allowed by links_, and known here. An offer of
  // 3 against links_ of 1 grants 1; against links_ of 0 it grants 0, and the connection stays on
  // the socket.
  granted_ = hello_.links & links_ & kLinkSharedMemory;
  step.verdict = Verdict::Accept;
  step.send.push_back(HelloAckFrame(HelloAck{kProtocolVersion, registration.checksum, granted_}));
  return step;
}

// The ack's links keep their default of 0, so this form tells the client that it has the socket
// and nothing beyond it. An ack that grants a link has to come from HelloAckFrame.
void SendHelloAck(Socket& socket, const std::string& checksum) {
  WriteHandshakeFrame(socket, FrameKind::HelloAck,
                      EncodeHelloAck(HelloAck{kProtocolVersion, checksum}));
}

}  // namespace kov::proglibs::vorq::detail
