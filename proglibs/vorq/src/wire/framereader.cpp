#include "wire/framereader.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace kov::proglibs::vorq::detail {

namespace {
// How much of a payload is allocated ahead of its bytes.
constexpr std::size_t kPayloadStep = std::size_t{64} * 1024;
// How much of a big payload one read may fill. Its capacity doubles as its bytes arrive (so that
// it is copied a few times at most), but only this much of it ahead of them is ever written, so
// that the memory the system gives a frame still arriving follows what has arrived.
constexpr std::size_t kReadStep = std::size_t{256} * 1024;
}  // namespace

FrameReader::FrameReader() : buffer_(kInitialBuffer) {}

bool FrameReader::Reserve(ByteStream::Buffer& bytes, std::size_t capacity) {
  if (!share_.HoldUpTo(std::max(capacity, bytes.capacity()))) return false;
  bytes.reserve(capacity);
  return true;
}

void FrameReader::Refuse() {
  share_.Refuse(pending_.header, filled_);
  pending_ = Frame{};
  filled_ = 0;
}

FrameReader::Outcome FrameReader::Parse(std::uint32_t maxPayload, Frame& out) {
  if (std::optional<BudgetShare::Refusal> refused = share_.TakeRefused()) {
    out.header = refused->header;
    out.payload = nullptr;
    return {Status::Refused, std::move(refused->why)};
  }
  if (share_.Dropping()) {
    begin_ += share_.Drop(end_ - begin_);
    if (begin_ == end_) begin_ = end_ = 0;
    if (share_.Dropping()) return {Status::More, {}};
  }
  if (!pending_.payload) {
    if (end_ - begin_ < kFrameHeaderSize) return {Status::More, {}};
    const HeaderResult header = DecodeHeader(buffer_.data() + begin_, end_ - begin_, maxPayload);
    if (header.status == DecodeStatus::Invalid) return {Status::Invalid, header.error};
    begin_ += kFrameHeaderSize;
    const std::size_t length = header.header.length;
    const std::size_t here = std::min(length, end_ - begin_);
    // Asked for no more than the first step, so that a pooled stream obeys the same rule.
    std::shared_ptr<ByteStream> payload =
        source_ ? source_(std::min(length, kPayloadStep)) : std::make_shared<ByteStream>();
    const std::uint8_t* from = buffer_.data() + begin_;
    if (here == length) {
      // All here: handed out at once (no zeroing ahead of the copy), never a frame in waiting.
      payload->Bytes().assign(from, from + here);
      begin_ += here;
      if (begin_ == end_) begin_ = end_ = 0;
      out = Frame{header.header, std::move(payload)};
      return {Status::Frame, {}};
    }
    pending_ = Frame{header.header, std::move(payload)};
    ByteStream::Buffer& bytes = pending_.payload->Bytes();
    if (!Reserve(bytes, std::min(length, std::max(here, kPayloadStep)))) {
      Refuse();  // the bytes here are dropped with the rest
      return Parse(maxPayload, out);
    }
    bytes.assign(from, from + here);
    filled_ = here;
    begin_ += here;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // A frame whose header has arrived is kept across timeouts and reads, so a slow peer does not
  // put the stream out of step.
  if (filled_ < pending_.header.length) return {Status::More, {}};
  out = std::move(pending_);
  pending_ = Frame{};
  filled_ = 0;
  share_.Release();
  return {Status::Frame, {}};
}

FrameReader::Space FrameReader::ReadSpace() {
  if (pending_.payload) {
    ByteStream::Buffer& bytes = pending_.payload->Bytes();
    const std::size_t length = pending_.header.length;
    if (bytes.size() == filled_) {
      // The payload grows as its bytes arrive, its capacity doubling, rather than to the
      // announced length at once: a 9-byte header announcing 16 MiB must not cost 16 MiB until
      // the bytes are there.
      if (filled_ == bytes.capacity() && !Reserve(bytes, std::min(length, 2 * filled_))) {
        Refuse();
        return ReadSpace();  // the rest of the frame goes through the buffer, to be dropped
      }
      bytes.resize(std::min({length, filled_ + kReadStep, bytes.capacity()}));
    }
    spaceWasWhole_ = false;
    return Space{bytes.data() + filled_, bytes.size() - filled_};
  }
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (buffer_.size() - end_ < kFrameHeaderSize) {
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  spaceWasWhole_ = true;
  return Space{buffer_.data() + end_, buffer_.size() - end_};
}

void FrameReader::Commit(std::size_t got) {
  if (pending_.payload) {
    filled_ += got;
    return;
  }
  end_ += got;
  if (spaceWasWhole_ && end_ == buffer_.size() && buffer_.size() < kMaxBuffer) {
    // The peer sent at least as much as the buffer holds in one go: give the next reads more
    // room, so that a stream of frames bigger than the first guess is not read in slivers.
    buffer_.resize(std::min(kMaxBuffer, buffer_.size() * 2));
  }
  spaceWasWhole_ = false;
}

FrameReader::Outcome FrameReader::Closed() const {
  if (pending_.payload || share_.Dropping()) {
    const std::uint32_t length =
        pending_.payload ? pending_.header.length : share_.DroppingLength();
    return {Status::Invalid,
            "connection closed inside a frame of " + std::to_string(length) + " bytes"};
  }
  if (begin_ == end_) return {Status::End, {}};
  return {Status::Invalid, "connection closed inside a frame header"};
}

FrameReader::Outcome FrameReader::Next(ByteSource& source, std::uint32_t maxPayload,
                                       const Deadline& deadline, Frame& out) {
  for (;;) {
    Outcome parsed = Parse(maxPayload, out);
    if (parsed.status != Status::More) return parsed;
    const Space space = ReadSpace();
    std::size_t got = 0;
    const ByteSource::ReadStatus status = source.ReadSome(space.data, space.size, deadline, got);
    if (status == ByteSource::ReadStatus::Timeout) return {Status::Timeout, {}};
    if (status == ByteSource::ReadStatus::End || got == 0) return Closed();
    Commit(got);
  }
}

}  // namespace kov::proglibs::vorq::detail
