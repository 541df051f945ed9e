#include "socket/framereader.hpp"

#include <algorithm>
#include <utility>

namespace kov::proglibs::vorq::detail {

namespace {
// How much of a payload is allocated ahead of its bytes.
constexpr std::size_t kPayloadStep = std::size_t{64} * 1024;
}  // namespace

FrameReader::FrameReader() : buffer_(kInitialBuffer) {}

FrameReader::Status FrameReader::Parse(std::uint32_t maxPayload, Frame& out, std::string& error) {
  if (!pending_.payload) {
    if (end_ - begin_ < kFrameHeaderSize) return Status::More;
    const HeaderResult header = DecodeHeader(buffer_.data() + begin_, end_ - begin_, maxPayload);
    if (header.status == DecodeStatus::Invalid) {
      error = header.error;
      return Status::Invalid;
    }
    begin_ += kFrameHeaderSize;
    pending_.header = header.header;
    // Asked for no more than the first step, so that a pooled stream obeys the same rule.
    pending_.payload = source_ ? source_(std::min<std::size_t>(header.header.length, kPayloadStep))
                               : std::make_shared<ByteStream>();
    filled_ = std::min<std::size_t>(header.header.length, end_ - begin_);
    std::vector<std::uint8_t>& bytes = pending_.payload->Bytes();
    const std::uint8_t* from = buffer_.data() + begin_;
    if (filled_ == header.header.length) {
      bytes.assign(from, from + filled_);  // all here: no zeroing ahead of the copy
    } else {
      bytes.resize(std::min<std::size_t>(header.header.length, std::max(filled_, kPayloadStep)));
      std::copy_n(from, filled_, bytes.data());
    }
    begin_ += filled_;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // A frame whose header has arrived is kept across timeouts and reads, so a slow peer does not
  // put the stream out of step.
  if (filled_ < pending_.header.length) return Status::More;
  out = std::move(pending_);
  pending_ = Frame{};
  filled_ = 0;
  return Status::Frame;
}

FrameReader::Space FrameReader::ReadSpace() {
  if (pending_.payload) {
    std::vector<std::uint8_t>& bytes = pending_.payload->Bytes();
    const std::size_t length = pending_.header.length;
    if (bytes.size() == filled_) {
      // The payload grows as its bytes arrive, doubling, rather than to the announced length at
      // once: a 9-byte header announcing 16 MiB must not cost 16 MiB until the bytes are there.
      bytes.resize(std::min<std::size_t>(length, filled_ + std::max(filled_, kPayloadStep)));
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

FrameReader::Status FrameReader::Closed(std::string& error) const {
  if (pending_.payload) {
    error =
        "connection closed inside a frame of " + std::to_string(pending_.header.length) + " bytes";
    return Status::Invalid;
  }
  if (begin_ == end_) return Status::End;
  error = "connection closed inside a frame header";
  return Status::Invalid;
}

FrameReader::Status FrameReader::Next(Socket& socket, std::uint32_t maxPayload,
                                      const Deadline& deadline, Frame& out, std::string& error) {
  for (;;) {
    const Status parsed = Parse(maxPayload, out, error);
    if (parsed != Status::More) return parsed;
    const Space space = ReadSpace();
    std::size_t got = 0;
    const Socket::ReadStatus status = socket.ReadSome(space.data, space.size, deadline, got);
    if (status == Socket::ReadStatus::Timeout) return Status::Timeout;
    if (status == Socket::ReadStatus::End || got == 0) return Closed(error);
    Commit(got);
  }
}

}  // namespace kov::proglibs::vorq::detail
