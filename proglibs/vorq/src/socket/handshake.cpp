#include "socket/handshake.hpp"

#include <algorithm>
#include <utility>

#include "connection.hpp"
#include "littleendian.hpp"
#include "registration.hpp"
#include "socket/endpoint.hpp"
#include "socket/frame.hpp"
#include "socket/platform.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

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
  void Text(const std::string& s) {
    U32(static_cast<std::uint32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
  }
  void Raw(const std::uint8_t* p, std::size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
  std::vector<std::uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads fields with every length checked against what is left; the first failure sticks.
class Reader {
 public:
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
  bool Text(std::string& s) {
    std::uint32_t n = 0;
    if (!U32(n) || !Have(n)) return false;
    s.assign(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return true;
  }
  bool End() {
    if (!error_.empty()) return false;
    if (pos_ != size_) return Fail("trailing bytes after the handshake");
    return true;
  }
  bool Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  const std::string& Error() const { return error_; }

 private:
  bool Have(std::size_t n) {
    if (!error_.empty()) return false;
    if (n > size_ - pos_) return Fail("handshake field runs past the end");
    return true;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::string error_;
};

void WriteHandshakeFrame(Socket& socket, FrameKind kind, const std::vector<std::uint8_t>& payload) {
  FrameHeader header;
  header.kind = kind;
  header.length = static_cast<std::uint32_t>(payload.size());
  socket.WriteFrame(header, payload.data());
}

// Checks the client's hello; an empty result means it may go on.
std::string CheckHello(const Hello& hello, const Registration& registration) {
  if (hello.version != kProtocolVersion) {
    return "protocol version " + std::to_string(hello.version) + ", this server speaks " +
           std::to_string(kProtocolVersion);
  }
  if (!registration.secret.empty() && !SecretsEqual(hello.secret, registration.secret)) {
    return "wrong or missing secret";  // never say more about a secret
  }
  if (hello.service != registration.service) {
    return "asked for service \"" + hello.service + "\", this is " + registration.service;
  }
  for (const std::string& module : hello.modules) {
    if (std::find(registration.modules.begin(), registration.modules.end(), module) ==
        registration.modules.end()) {
      return "asked for module \"" + module + "\", which this server does not offer";
    }
  }
  return {};
}

}  // namespace

std::vector<std::uint8_t> EncodeHello(const Hello& hello) {
  Writer w;
  w.Raw(kHelloMagic.data(), kHelloMagic.size());
  w.U16(hello.version);
  w.Text(hello.service);
  w.U32(static_cast<std::uint32_t>(hello.modules.size()));
  for (const std::string& m : hello.modules) w.Text(m);
  w.Text(hello.secret);
  return w.Take();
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
    if (count > kMaxModules) {
      r.Fail("too many modules (" + std::to_string(count) + ")");
    } else {
      hello.modules.resize(count);
      for (std::string& m : hello.modules) {
        if (!r.Text(m)) break;
      }
      if (r.Text(hello.secret) && r.End()) {
        return HelloResult{DecodeStatus::Complete, std::move(hello), {}};
      }
    }
  }
  return HelloResult{DecodeStatus::Invalid, {}, r.Error()};
}

HelloAckResult DecodeHelloAck(const std::uint8_t* data, std::size_t size) {
  Reader r(data, size);
  HelloAck ack;
  if (r.Magic() && r.U16(ack.version) && r.Text(ack.checksum) && r.End()) {
    return HelloAckResult{DecodeStatus::Complete, std::move(ack), {}};
  }
  return HelloAckResult{DecodeStatus::Invalid, {}, r.Error()};
}

HelloAck ClientHandshake(Socket& socket, const Hello& hello, std::chrono::milliseconds timeout,
                         const std::string& service, const std::string& where) {
  WriteHandshakeFrame(socket, FrameKind::Hello, EncodeHello(hello));

  FrameReader reader;
  FrameReader::Frame frame;
  std::string error;
  FrameReader::Status status = FrameReader::Status::End;
  try {
    status = reader.Next(socket, kMaxHandshakeBytes, Clock::now() + timeout, frame, error);
  } catch (const ConnectionError&) {
    status = FrameReader::Status::End;
  }
  if (status == FrameReader::Status::End) {
    // The server says no reason on purpose; its own log has it.
    throw ConnectionError("service " + service + " at " + where + " refused the connection");
  }
  if (status == FrameReader::Status::Timeout) {
    throw ConnectionError("service " + service + " at " + where + " did not answer the handshake");
  }
  HelloAckResult answer;  // Invalid, and without a reason for a frame of another kind
  if (status == FrameReader::Status::Invalid) {
    answer.error = error;
  } else if (frame.header.kind == FrameKind::HelloAck) {
    answer = DecodeHelloAck(frame.payload->Data(), frame.payload->Size());
  }
  if (answer.status != DecodeStatus::Complete) {
    throw ConnectionError("service " + service + " at " + where + " answered with a bad handshake" +
                          (answer.error.empty() ? std::string() : ": " + answer.error));
  }
  if (answer.ack.version != kProtocolVersion) {
    throw ConnectionError("service " + service + " at " + where + " speaks protocol version " +
                          std::to_string(answer.ack.version) + ", this client " +
                          std::to_string(kProtocolVersion));
  }
  return std::move(answer.ack);
}

bool PeerAllowed(bool isUnix, const std::optional<std::uint32_t>& peerUserId, std::string& why) {
  if (!isUnix) return true;  // TCP peers prove themselves with the secret
  const auto admitted = AdmittedPeerUserId();
  if (!admitted) return true;
  if (!peerUserId) {
    why = "peer credentials unavailable";
    return false;
  }
  if (*peerUserId != *admitted) {
    why = "peer runs as uid " + std::to_string(*peerUserId) + ", only uid " +
          std::to_string(*admitted) + " may connect";
    return false;
  }
  return true;
}

PeerHello ReceiveHello(Socket& socket, FrameReader& reader, const Registration& registration) {
  PeerHello result;
  if (!PeerAllowed(socket.IsUnix(), socket.IsUnix() ? socket.PeerUserId() : std::nullopt,
                   result.error)) {
    return result;
  }
  FrameReader::Frame frame;
  const FrameReader::Status status = reader.Next(
      socket, kMaxHandshakeBytes, Clock::now() + kHandshakeTimeout, frame, result.error);
  if (status == FrameReader::Status::End) {
    result.status = PeerHello::Status::Closed;
    return result;
  }
  if (status == FrameReader::Status::Timeout) {
    result.error = "no handshake within " + std::to_string(kHandshakeTimeout.count()) + " s";
    return result;
  }
  if (status == FrameReader::Status::Invalid) return result;
  if (frame.header.kind != FrameKind::Hello) {
    result.error = "first frame is not a handshake";
    return result;
  }
  HelloResult decoded = DecodeHello(frame.payload->Data(), frame.payload->Size());
  if (decoded.status != DecodeStatus::Complete) {
    result.error = std::move(decoded.error);
    return result;
  }
  result.error = CheckHello(decoded.hello, registration);
  if (!result.error.empty()) return result;
  result.status = PeerHello::Status::Accepted;
  result.hello = std::move(decoded.hello);
  return result;
}

void SendHelloAck(Socket& socket, const std::string& checksum) {
  WriteHandshakeFrame(socket, FrameKind::HelloAck,
                      EncodeHelloAck(HelloAck{kProtocolVersion, checksum}));
}

namespace {

std::vector<std::uint8_t> WholeFrame(FrameKind kind, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame(kFrameHeaderSize + payload.size());
  FrameHeader header;
  header.kind = kind;
  header.length = static_cast<std::uint32_t>(payload.size());
  EncodeHeader(header, frame.data());
  std::copy(payload.begin(), payload.end(), frame.begin() + kFrameHeaderSize);
  return frame;
}

}  // namespace

ServerHandshake::ServerHandshake(std::shared_ptr<Registration> registration, bool tcp)
    : registration_(std::move(registration)), tcp_(tcp) {}

// This version of the protocol tells a refused peer nothing: it closes the connection, and the
// reason goes to the server's log only (clients of version 1 read any frame but the ack as a bad
// handshake).
ServerHandshake::Step ServerHandshake::Refused(std::string forLog) {
  done_ = true;
  Step step;
  step.verdict = Verdict::Refuse;
  step.logReason = std::move(forLog);
  return step;
}

ServerHandshake::Step ServerHandshake::OnFrame(const FrameHeader& header,
                                               const std::uint8_t* payload, std::size_t size) {
  if (done_) return Refused("frame after the handshake was decided");
  if (header.kind != FrameKind::Hello) return Refused("first frame is not a handshake");
  HelloResult decoded = DecodeHello(payload, size);
  if (decoded.status != DecodeStatus::Complete) return Refused(decoded.error);
  // The registration holds a secret on TCP only, which CheckHello asks for.
  std::string why = CheckHello(decoded.hello, *registration_);
  if (!why.empty()) return Refused(why);
  done_ = true;
  hello_ = std::move(decoded.hello);
  Step step;
  step.verdict = Verdict::Accept;
  step.send.push_back(WholeFrame(
      FrameKind::HelloAck, EncodeHelloAck(HelloAck{kProtocolVersion, registration_->checksum})));
  return step;
}

const Hello& ServerHandshake::ClientHello() const {
  return hello_;
}

std::vector<std::uint8_t> ServerHandshake::RefusalFrame(const std::string& reason) {
  return WholeFrame(FrameKind::Error, std::vector<std::uint8_t>(reason.begin(), reason.end()));
}

}  // namespace kov::proglibs::vorq::detail
