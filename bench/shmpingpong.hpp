#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// The floor of a shared-memory link: the bytes of one dummyMethod call and its reply (the frames
// of rawpingpong.hpp) through a bare byte ring per direction in one memfd mapping shared by two
// processes. The waiting side spins for a while, then sleeps on a futex; the writing side wakes
// it only when it said it sleeps. Nothing is checked: this is what such a link costs before the
// runtime's checks of an untrusted peer, its dispatch and its bookkeeping.
namespace bench {

// How long a waiting side spins before it sleeps: long enough to catch nearly every reply of a
// peer that spins too, and most replies of a peer that had to be woken first, as
// `bench-shm --survey` measures them (the runtime's shared-memory ring spins as long).
inline constexpr std::chrono::nanoseconds kShmPingPongSpin = std::chrono::microseconds(10);

class ShmPingPong {
 public:
  // Maps a new memfd holding both rings. Make it before forking the server process, so that both
  // processes share the mapping. Throws std::runtime_error saying why it cannot.
  ShmPingPong();
  ~ShmPingPong();
  ShmPingPong(const ShmPingPong&) = delete;
  ShmPingPong& operator=(const ShmPingPong&) = delete;

  // The server's side, in the other process: answers every request frame with the reply frame
  // until Stop() is called or the process `client` is gone. `spin`: how long it spins for a request
  // before it sleeps.
  void Serve(pid_t client, std::chrono::nanoseconds spin = kShmPingPongSpin);
  // The client's side: one request frame out, one reply frame back.
  void Call(std::chrono::nanoseconds spin = kShmPingPongSpin);
  // Ends Serve().
  void Stop();

  // Requests answered so far.
  std::uint64_t Calls() const;

 private:
  struct Ring;
  struct Shared;

  Shared* shared_ = nullptr;
  std::size_t size_ = 0;
};

// The server process of a ShmPingPong: forked, so that it shares the mapping. It answers
// shared-memory requests on its main thread and, given an endpoint, raw socket requests on the
// RawServer's threads.
class ShmPingPongServer {
 public:
  // Returns once the server process is ready; throws std::runtime_error when it does not get
  // ready.
  ShmPingPongServer(ShmPingPong& link, const std::string& rawEndpoint,
                    std::chrono::nanoseconds spin = kShmPingPongSpin);
  ~ShmPingPongServer() { Stop(); }
  ShmPingPongServer(const ShmPingPongServer&) = delete;
  ShmPingPongServer& operator=(const ShmPingPongServer&) = delete;

  // Binds the server process (one thread) to `cpu`, or to every CPU for -1. Throws
  // std::runtime_error when it cannot.
  void Pin(int cpu);

 private:
  void Stop();

  ShmPingPong& link_;
  pid_t pid_ = -1;
};

}  // namespace bench
