#include "socket/framereader.hpp"

#include <algorithm>
#include <utility>

namespace kov::proglibs::vorq::detail {

namespace {
// How much of a payload is allocated ahead of its bytes.
constexpr std::size_t kPayloadStep = 64 * 1024;
}  // namespace

FrameReader::FrameReader() : buffer_(64 * 1024) {}

FrameReader::Status FrameReader::Next(Socket& socket, std::uint32_t maxPayload,
                                      const Deadline& deadline, Frame& out, std::string& error) {
  // A frame whose header has arrived is kept across timeouts, so a slow peer does not put the
  // stream out of step.
  if (!pending_.payload) {
    for (;;) {
      if (end_ - begin_ >= kFrameHeaderSize) {
        const HeaderResult header =
            DecodeHeader(buffer_.data() + begin_, end_ - begin_, maxPayload);
        if (header.status == DecodeStatus::Invalid) {
          error = header.error;
          return Status::Invalid;
        }
        begin_ += kFrameHeaderSize;
        pending_.header = header.header;
        // Asked for no more than the first step, so that a pooled stream obeys the same rule.
        pending_.payload = source_
                               ? source_(std::min<std::size_t>(header.header.length, kPayloadStep))
                               : std::make_shared<ByteStream>();
        filled_ = std::min<std::size_t>(header.header.length, end_ - begin_);
        pending_.payload->Bytes().resize(
            std::min<std::size_t>(header.header.length, std::max(filled_, kPayloadStep)));
        std::copy_n(buffer_.data() + begin_, filled_, pending_.payload->Bytes().data());
        begin_ += filled_;
        break;
      }
      if (begin_ == end_) {
        begin_ = end_ = 0;
      } else if (buffer_.size() - end_ < kFrameHeaderSize) {
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
        end_ -= begin_;
        begin_ = 0;
      }
      std::size_t got = 0;
      const Socket::ReadStatus status =
          socket.ReadSome(buffer_.data() + end_, buffer_.size() - end_, deadline, got);
      if (status == Socket::ReadStatus::Timeout) return Status::Timeout;
      if (status == Socket::ReadStatus::End || got == 0) {
        if (begin_ == end_) return Status::End;
        error = "connection closed inside a frame header";
        return Status::Invalid;
      }
      end_ += got;
    }
  }
  const std::size_t length = pending_.header.length;
  while (filled_ < length) {
    std::vector<std::uint8_t>& bytes = pending_.payload->Bytes();
    if (bytes.size() == filled_) {
      // The payload grows as its bytes arrive, doubling, rather than to the announced length at
      // once: a 9-byte header announcing 16 MiB must not cost 16 MiB until the bytes are there.
      bytes.resize(std::min<std::size_t>(length, filled_ + std::max(filled_, kPayloadStep)));
    }
    std::size_t got = 0;
    const Socket::ReadStatus status =
        socket.ReadSome(bytes.data() + filled_, bytes.size() - filled_, deadline, got);
    if (status == Socket::ReadStatus::Timeout) return Status::Timeout;
    if (status == Socket::ReadStatus::End || got == 0) {
      error = "connection closed inside a frame of " + std::to_string(length) + " bytes";
      return Status::Invalid;
    }
    filled_ += got;
  }
  out = std::move(pending_);
  pending_ = Frame{};
  filled_ = 0;
  return Status::Frame;
}

}  // namespace kov::proglibs::vorq::detail
