#include "shmpingpong.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "pinning.hpp"
#include "rawpingpong.hpp"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Both frames are far smaller; a ring this size never fills in a ping-pong.
constexpr std::uint32_t kRingBytes = 4096;
// How long one futex sleep lasts before the sleeper looks whether it should give up.
constexpr std::chrono::milliseconds kSleepSlice{100};
// How long a call waits for its reply before it decides the server is gone.
constexpr std::chrono::seconds kCallTimeout{10};
// How long the server process may take to get ready, and to exit once told to.
constexpr std::chrono::seconds kServerTimeout{10};

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Shared futexes (no FUTEX_PRIVATE_FLAG): the two sides are different processes.
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kSleepSlice).count();
  timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, expected, &timeout,
            nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

}  // namespace

static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "the futex words are plain 32-bit words in the mapping");

struct ShmPingPong::Ring {
  // The producer's line: bytes written so far, and whether the consumer sleeps on `head`.
  alignas(128) std::atomic<std::uint32_t> head{0};
  std::atomic<std::uint32_t> sleeping{0};
  // The consumer's line: bytes read so far.
  alignas(128) std::atomic<std::uint32_t> tail{0};
  alignas(128) std::uint8_t bytes[kRingBytes];

  void Send(const std::uint8_t* data, std::uint32_t n) {
    // Only this side writes head.
    const std::uint32_t at = head.load(std::memory_order_relaxed);
    while (kRingBytes - (at - tail.load(std::memory_order_acquire)) < n) Pause();
    const std::uint32_t offset = at % kRingBytes;
    const std::uint32_t first = std::min(n, kRingBytes - offset);
    std::memcpy(bytes + offset, data, first);
    std::memcpy(bytes, data + first, n - first);
    // seq_cst against the consumer's announcement that it sleeps: of "publish, then look whether
    // it sleeps" and "announce, then look whether anything came", one sees the other.
    head.store(at + n, std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_seq_cst) != 0 && sleeping.exchange(0) != 0) {
      FutexWake(head);
    }
  }

  // False when `giveUp` says so while nothing arrives.
  template <typename GiveUp>
  bool Receive(std::uint8_t* out, std::uint32_t n, std::chrono::nanoseconds spin, GiveUp giveUp) {
    const std::uint32_t at = tail.load(std::memory_order_relaxed);
    const auto arrived = [&] { return head.load(std::memory_order_acquire) - at >= n; };
    if (spin.count() > 0 && !arrived()) {
      const auto spinEnd = Clock::now() + spin;
      // The clock is read once every few dozen looks.
      for (bool got = false; !got && Clock::now() < spinEnd;) {
        for (int i = 0; i < 64 && !(got = arrived()); ++i) Pause();
      }
    }
    while (!arrived()) {
      sleeping.store(1, std::memory_order_seq_cst);
      const std::uint32_t seen = head.load(std::memory_order_seq_cst);
      if (seen - at < n) FutexWait(head, seen);
      sleeping.store(0, std::memory_order_relaxed);
      if (!arrived() && giveUp()) return false;
    }
    const std::uint32_t offset = at % kRingBytes;
    const std::uint32_t first = std::min(n, kRingBytes - offset);
    std::memcpy(out, bytes + offset, first);
    std::memcpy(out + first, bytes, n - first);
    tail.store(at + n, std::memory_order_release);
    return true;
  }
};

struct ShmPingPong::Shared {
  Ring request;
  Ring reply;
  alignas(128) std::atomic<std::uint32_t> stop{0};
  std::atomic<std::uint64_t> calls{0};
};

ShmPingPong::ShmPingPong() : size_(sizeof(Shared)) {
  const int fd = ::memfd_create("bench-shm-pingpong", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
  void* memory = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(size_)) == 0) {
    memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  const int error = errno;
  // The mapping keeps the memory; a forked child inherits the mapping itself.
  ::close(fd);
  if (memory == MAP_FAILED) throw std::runtime_error(std::string("mmap: ") + std::strerror(error));
  shared_ = static_cast<Shared*>(memory);
  std::uninitialized_value_construct_n(shared_, 1);
}

ShmPingPong::~ShmPingPong() {
  std::destroy_at(shared_);
  ::munmap(shared_, size_);
}

void ShmPingPong::Serve(pid_t client, std::chrono::nanoseconds spin) {
  std::uint8_t request[kRequestFrame.size()];
  const auto giveUp = [&] {
    return shared_->stop.load() != 0 || (::kill(client, 0) != 0 && errno == ESRCH);
  };
  while (shared_->request.Receive(request, sizeof request, spin, giveUp)) {
    shared_->calls.fetch_add(1, std::memory_order_relaxed);
    shared_->reply.Send(kReplyFrame.data(), kReplyFrame.size());
  }
}

void ShmPingPong::Call(std::chrono::nanoseconds spin) {
  shared_->request.Send(kRequestFrame.data(), kRequestFrame.size());
  std::uint8_t reply[kReplyFrame.size()];
  const auto deadline = Clock::now() + kCallTimeout;
  if (!shared_->reply.Receive(reply, sizeof reply, spin,
                              [&] { return Clock::now() >= deadline; })) {
    throw std::runtime_error("shared-memory server gone");
  }
}

void ShmPingPong::Stop() {
  shared_->stop.store(1);
  FutexWake(shared_->request.head);
}

std::uint64_t ShmPingPong::Calls() const {
  return shared_->calls.load(std::memory_order_relaxed);
}

ShmPingPongServer::ShmPingPongServer(ShmPingPong& link, const std::string& rawEndpoint,
                                     std::chrono::nanoseconds spin)
    : link_(link) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(ready[0]);
    // Gone with the benchmark, whatever happens to it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    int rc = 0;
    try {
      std::optional<RawServer> raw;
      if (!rawEndpoint.empty()) raw.emplace(rawEndpoint);
      if (::write(ready[1], "r", 1) != 1) ::_exit(1);
      link.Serve(parent, spin);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shm ping-pong server: %s\n", e.what());
      rc = 1;
    }
    // No atexit handlers or buffers of the parent's: they belong to the parent.
    ::_exit(rc);
  }
  ::close(ready[1]);
  pollfd pfd{ready[0], POLLIN, 0};
  char c = 0;
  const bool ok = ::poll(&pfd, 1, static_cast<int>(kServerTimeout.count() * 1000)) == 1 &&
                  ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!ok) {
    Stop();
    throw std::runtime_error("the server process did not get ready");
  }
}

void ShmPingPongServer::Pin(int cpu) {
  if (!BindToCpu(pid_, cpu)) {
    throw std::runtime_error("cannot bind the server process to CPU " + std::to_string(cpu));
  }
}

void ShmPingPongServer::Stop() {
  if (pid_ <= 0) return;
  link_.Stop();
  const auto deadline = Clock::now() + kServerTimeout;
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    ::usleep(1000);
  }
  pid_ = -1;
}

}  // namespace bench
