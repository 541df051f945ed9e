#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "os/socket.hpp"
#include "wire/frame.hpp"
#include "wire/framereader.hpp"

namespace kov::proglibs::vorq::detail {

// What carries a client connection's frames: the socket itself, or a shared-memory ring beside it.
// The client link (link.hpp) keeps the calls' order and their waiters; a channel only moves whole
// frames. One thread writes at a time and one reads at a time; Shutdown may come from any thread.
class FrameChannel {
 public:
  virtual ~FrameChannel() = default;

  // Where the payload streams of frames read come from (see FrameReader::SetStreamSource).
  virtual void SetStreamSource(FrameReader::StreamSource source) = 0;
  // Writes one whole frame, or throws ConnectionError (after which the channel is out of step and
  // the connection is closed). `deadline` bounds a wait for room where the channel has to wait.
  virtual void Write(const FrameHeader& header, const std::uint8_t* payload,
                     const Deadline& deadline) = 0;
  // The next frame: Frame, End (the peer is gone; `error` may say more), Timeout or Invalid
  // (`error` says why). May throw ConnectionError, which the caller takes as End.
  virtual FrameReader::Status Read(std::uint32_t maxPayload, const Deadline& deadline,
                                   FrameReader::Frame& out, std::string& error) = 0;
  // Wakes a thread blocked in Read (it sees End) and makes later writes fail. Any thread, more
  // than once.
  virtual void Shutdown() = 0;
};

// Frames over the socket, read through a FrameReader.
class SocketChannel final : public FrameChannel {
 public:
  explicit SocketChannel(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}

  void SetStreamSource(FrameReader::StreamSource source) override {
    reader_.SetStreamSource(std::move(source));
  }
  void Write(const FrameHeader& header, const std::uint8_t* payload,
             const Deadline& /*deadline*/) override {
    // A blocking write: the kernel's buffer is the room, and a server that stops reading is
    // noticed by the reading side's timeout.
    socket_->WriteFrame(header, payload);
  }
  FrameReader::Status Read(std::uint32_t maxPayload, const Deadline& deadline,
                           FrameReader::Frame& out, std::string& error) override {
    return reader_.Next(*socket_, maxPayload, deadline, out, error);
  }
  void Shutdown() override { socket_->Shutdown(); }

 private:
  const std::unique_ptr<Socket> socket_;
  FrameReader reader_;  // used only by the thread in Read
};

}  // namespace kov::proglibs::vorq::detail
