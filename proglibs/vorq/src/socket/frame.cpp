/*
 * Encodes and decodes frame headers, whole frames and the two handshake payloads, keeping no state
 * between calls. DecodeFrame builds on DecodeHeader and then requires the payload to be present.
 * The handshake encoders append fields through Writer, and the decoders take them back through
 * Reader in the same order, so a change to one side needs the same change on the other. A decoded
 * handshake reaches the caller's object only after its last byte has been accounted for.
 */
#include "socket/frame.hpp"

#include <algorithm>
#include <cstring>

#include "littleendian.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// Relies on the kinds being numbered without gaps from Request to HelloAck: 0 and 6 are refused. A
// kind added after HelloAck needs the upper bound moved.
bool IsKnownKind(std::uint8_t kind) {
  return kind >= static_cast<std::uint8_t>(FrameKind::Request) &&
         kind <= static_cast<std::uint8_t>(FrameKind::HelloAck);
}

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
  // A text is its length followed by its bytes, with no terminator: "ab" becomes 02 00 00 00 61
  // 62.
  void Text(const std::string& s) {
    U32(static_cast<std::uint32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
  }
  void Raw(const std::uint8_t* p, std::size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
  // Moves the bytes out, so it is the last call on a Writer.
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
    // The announced length is checked before assign, so a false one cannot cause an allocation
    // beyond the input's size.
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
    // Keeps the first reason, which is the real cause; later failures merely follow from it.
    if (error_.empty()) error_ = std::move(why);
    return false;
  }
  const std::string& Error() const { return error_; }

 private:
  bool Have(std::size_t n) {
    if (!error_.empty()) return false;
    // pos_ never passes size_, so the subtraction cannot wrap, whereas pos_ + n might. With size
    // 10 and position 6, a field of 5 fails against the 4 left.
    if (n > size_ - pos_) return Fail("handshake field runs past the end");
    return true;
  }

  // Borrowed from the caller; the input must outlive the Reader.
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

HeaderResult DecodeHeader(const std::uint8_t* data, std::size_t size, std::uint32_t maxPayload) {
  HeaderResult result;
  // The default status is Incomplete, so returning here asks for more bytes.
  if (size < kFrameHeaderSize) return result;
  result.header.length = LoadLittleEndian32(data);
  result.header.requestId = LoadLittleEndian32(data + 4);
  const std::uint8_t kind = data[8];
  // The length and request id are already filled in when the kind is refused, while header.kind
  // keeps its default.
  if (!IsKnownKind(kind)) {
    result.status = DecodeStatus::Invalid;
    result.error = "unknown frame kind " + std::to_string(kind);
    return result;
  }
  result.header.kind = static_cast<FrameKind>(kind);
  // Judged from the header alone, before any payload has to arrive. A length equal to maxPayload
  // passes.
  if (result.header.length > maxPayload) {
    result.status = DecodeStatus::Invalid;
    result.error = "frame of " + std::to_string(result.header.length) +
                   " bytes exceeds the limit of " + std::to_string(maxPayload);
    return result;
  }
  result.status = DecodeStatus::Complete;
  return result;
}

void EncodeHeader(const FrameHeader& header, std::uint8_t* out) {
  StoreLittleEndian32(header.length, out);
  StoreLittleEndian32(header.requestId, out + 4);
  out[8] = static_cast<std::uint8_t>(header.kind);
}

FrameResult DecodeFrame(const std::uint8_t* data, std::size_t size, std::uint32_t maxPayload) {
  FrameResult result;
  HeaderResult header = DecodeHeader(data, size, maxPayload);
  result.status = header.status;
  result.header = header.header;
  result.error = std::move(header.error);
  if (header.status != DecodeStatus::Complete) return result;
  // Complete guarantees at least kFrameHeaderSize bytes, so this cannot wrap. Of 20 bytes, 11 are
  // payload: a length of 12 is Incomplete, with the header still reported.
  if (size - kFrameHeaderSize < header.header.length) {
    result.status = DecodeStatus::Incomplete;
    return result;
  }
  result.payload = data + kFrameHeaderSize;
  // Bytes after this frame are not an error; the caller continues at data + consumed.
  result.consumed = kFrameHeaderSize + header.header.length;
  return result;
}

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

std::string DecodeHello(const std::uint8_t* data, std::size_t size, Hello& out) {
  Reader r(data, size);
  Hello hello;
  std::uint32_t count = 0;
  if (r.Magic() && r.U16(hello.version) && r.Text(hello.service) && r.U32(count)) {
    // The count comes from the peer, so it is bounded before resize allocates that many strings.
    if (count > kMaxModules) {
      r.Fail("too many modules (" + std::to_string(count) + ")");
    } else {
      hello.modules.resize(count);
      for (std::string& m : hello.modules) {
        // The break leaves only the loop. The reader's error sticks, so reading the secret below
        // fails too and a partial list never reaches out.
        if (!r.Text(m)) break;
      }
      if (r.Text(hello.secret) && r.End()) {
        out = std::move(hello);
        return {};
      }
    }
  }
  // Getting here means that a read or the module limit failed, so the text is not empty and cannot
  // be taken for success.
  return r.Error();
}

std::string DecodeHelloAck(const std::uint8_t* data, std::size_t size, HelloAck& out) {
  Reader r(data, size);
  HelloAck ack;
  if (r.Magic() && r.U16(ack.version) && r.Text(ack.checksum) && r.End()) {
    out = std::move(ack);
    return {};
  }
  return r.Error();
}

}  // namespace kov::proglibs::vorq::detail
