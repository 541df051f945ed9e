#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "os/socket.hpp"
#include "wire/framechannel.hpp"
#include "wire/framereader.hpp"
#include "wire/framewriter.hpp"

namespace kov::proglibs::vorq::detail {

// A client connection's frames over the socket itself, read through a FrameReader.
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
    WriteFrame(*socket_, header, payload);
  }
  FrameReader::Outcome Read(std::uint32_t maxPayload, const Deadline& deadline,
                            FrameReader::Frame& out) override {
    return reader_.Next(*socket_, maxPayload, deadline, out);
  }
  void Shutdown() override { socket_->Shutdown(); }

 private:
  const std::unique_ptr<Socket> socket_;
  FrameReader reader_;  // used only by the thread in Read
};

}  // namespace kov::proglibs::vorq::detail
