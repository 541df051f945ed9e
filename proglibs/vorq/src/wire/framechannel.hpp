#pragma once

#include <atomic>
#include <cstdint>

#include "os/bytesource.hpp"
#include "wire/frame.hpp"
#include "wire/framereader.hpp"

namespace kov::proglibs::vorq::detail {

// What carries a client connection's frames: the socket itself (socket/socketchannel.hpp), or a
// shared-memory ring beside it (shm/clientchannel.hpp). The client session (clientsession.hpp)
// keeps the calls' order and their waiters; a channel only moves whole frames. One thread reads at
// a time; one thread writes at a time, unless the channel takes concurrent writes; Shutdown may
// come from any thread.
//
// Failures follow the runtime's rule (outcome.hpp): what the peer did (it went away, sent a bad
// frame, did not answer in time) is the outcome of Read; what only ends the connection (the
// system failed a read or a write, the peer broke or stalled while we wrote) is ConnectionError,
// which the session passes on after breaking the link.
class FrameChannel {
 public:
  virtual ~FrameChannel() = default;

  // Where the payload streams of frames read come from (see FrameReader::SetStreamSource).
  virtual void SetStreamSource(FrameReader::StreamSource source) = 0;
  // Writes one whole frame, or throws ConnectionError (after which the channel is out of step and
  // the connection is closed). `deadline` bounds a wait for room where the channel has to wait.
  virtual void Write(const FrameHeader& header, const std::uint8_t* payload,
                     const Deadline& deadline) = 0;
  // The next frame: Frame, End (the peer is gone; the reason may say more), Timeout or Invalid
  // (the reason says why). Throws ConnectionError when the system fails the read.
  virtual FrameReader::Outcome Read(std::uint32_t maxPayload, const Deadline& deadline,
                                    FrameReader::Frame& out) = 0;
  // Wakes a thread blocked in Read (it sees End) and makes later writes fail. Any thread, more
  // than once.
  virtual void Shutdown() = 0;

  // Whether Write may be called by several threads at once, each frame still going out whole.
  // Where not, the session writes one frame at a time.
  virtual bool TakesConcurrentWrites() const { return false; }
  // How a caller whose reply another thread will take off the channel spins on its word before it
  // sleeps: while `word` holds `seen` and spinning is worth it over this channel. Returns at once
  // by default: over a socket a reply takes longer than a sleep and a wake-up.
  virtual void SpinForReply(const std::atomic<std::uint32_t>& /*word*/, std::uint32_t /*seen*/) {}
};

}  // namespace kov::proglibs::vorq::detail
