#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "socket/socketcarrier.hpp"

namespace kov::proglibs::vorq::detail {

// The socket on its server's event loop: its handlers run on the loop's thread, one at a time,
// with at most one read or write outstanding, and the next read armed only once the session is
// done with what the last one brought. A connection's requests so run one at a time in arrival
// order while connections run in parallel. Tells a busy connection from the gaps between its
// requests.
class LoopCarrier final : public SocketCarrier {
 public:
  LoopCarrier(ServerConnection& host, ServerSocket& socket, ServerSession& session, bool trace)
      : SocketCarrier(host, socket, session), trace_(trace) {}

  // Arms the next read. `drained`: the last read took all there was.
  void Read(bool drained);
  // Carries the connection again after a thread of its own did (`idle`: because it fell quiet):
  // writes the rest of a reply, or reads on.
  void Resume(bool idle);
  // Whether the connection's requests have come close enough together for long enough that it
  // is worth a thread of its own.
  bool Busy() const;

  Outcome<Sent> SendReply(const FrameHeader& header, const std::uint8_t* payload) override {
    socket_.holder.AssertHeldBy(*this);
    return SendFrame(header, payload);
  }
  // Whole frames of the handshake, in order; what the socket does not take now goes out
  // asynchronously (Wait), and a failure ends the connection (End).
  FrameSink::Next SendWhole(std::vector<std::vector<std::uint8_t>> frames);
  // Best effort, for a peer about to be closed: what the socket takes now, nothing more.
  void TrySend(const std::vector<std::vector<std::uint8_t>>& frames);
  // One whole frame with `descriptors` passed along with its first byte: how much of it went.
  std::size_t SendPassing(const std::vector<std::uint8_t>& frame,
                          const std::vector<int>& descriptors, asio::error_code& ec);
  // Writes `rest` asynchronously, and takes frames again once it is out.
  void WriteLater(std::vector<std::uint8_t> rest);

 private:
  void WaitThenRead();
  // A read is done: `got` bytes of at most `room`.
  void Arrived(const asio::error_code& ec, std::size_t got, std::size_t room)
      REQUIRES(socket_.holder);
  // Delivers what arrived, then reads on: on a thread of its own when the connection is busy
  // and one is free, here otherwise.
  void Process(bool drained) REQUIRES(socket_.holder);
  void WriteBacklog() REQUIRES(socket_.holder);
  void Trace(const std::vector<std::uint8_t>& frame) const;

  void CountRequest() override;
  std::size_t SendNow(const asio::const_buffer* buffers, std::size_t count,
                      asio::error_code& ec) override;
  void KeepRest(std::vector<std::uint8_t> rest) REQUIRES(socket_.holder) override {
    WriteLater(std::move(rest));
  }

  const bool trace_;
  // When the last request came, and how many in a row came soon after the one before.
  Clock::time_point lastRequest_{};
  int quickRequests_ = 0;
};

}  // namespace kov::proglibs::vorq::detail
