#include "socket/servicelistener.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <asio.hpp>

#include "log.hpp"
#include "os/socket_platform.hpp"
#include "socket/handoff.hpp"
#include "socket/handshake.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// How long accepting pauses after it failed (no descriptor left, say) before it tries again.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// Room for the handler that carries an accepted socket to its thread.
constexpr std::size_t kHandOffBlock = 256;

// An accepted socket in an object of the calling thread, described there, so that nothing the
// connection keeps lives in the accepting thread's memory.
std::unique_ptr<AcceptedStream> MadeHere(Generic::socket socket, bool isUnix) {
  auto here = std::make_unique<AcceptedStream>(std::move(socket));
  here->isUnix = isUnix;
  here->description = DescribeAccepted(here->socket, isUnix);
  return here;
}

}  // namespace

struct ServiceListener::State {
  State(std::unique_ptr<Listener> l, std::shared_ptr<Registration> r,
        std::shared_ptr<ServerConnections> c)
      : listener(std::move(l)),
        registration(std::move(r)),
        connections(std::move(c)),
        retry(connections->Context()->Get()) {}

  std::unique_ptr<Listener> listener;
  std::shared_ptr<Registration> registration;
  std::shared_ptr<ServerConnections> connections;
  std::atomic<bool> stopped{false};
  asio::steady_timer retry;  // used by the one accept handler that runs
  LogLimiter failedLog;
  // What carries the accepted sockets to their threads is made in these blocks.
  const std::shared_ptr<HandOffBlocks> handOff = std::make_shared<HandOffBlocks>(kHandOffBlock);
};

ServiceListener::ServiceListener(std::unique_ptr<Listener> listener,
                                 std::shared_ptr<Registration> registration,
                                 std::shared_ptr<ServerConnections> connections)
    : bound_(listener->Bound()),
      state_(std::make_shared<State>(std::move(listener), std::move(registration),
                                     std::move(connections))) {
  AcceptNext(state_);
}

ServiceListener::~ServiceListener() {
  Stop();
}

void ServiceListener::Stop() {
  state_->registration->Withdraw();
  state_->stopped = true;
  state_->listener->Close();
  state_->connections->EndHungUp();
}

void ServiceListener::AcceptNext(const std::shared_ptr<State>& state) {
  state->listener->AcceptAsync(
      [state](AcceptedStream* accepted, const std::string& why, bool noDescriptor) {
        if (state->stopped) return;  // what was accepted meanwhile is closed unread
        if (accepted) {
          HandOver(state, *accepted);
          AcceptNext(state);
        } else if (!why.empty()) {  // empty: closed
          AcceptFailed(state, why, noDescriptor);
        }
      },
      state->connections->NextContext());
}

void ServiceListener::AcceptFailed(const std::shared_ptr<State>& state, const std::string& why,
                                   bool noDescriptor) {
  // No descriptor for it: the client is told so at once, through the listener's spare
  // descriptor, rather than left waiting in the queue until it gives up.
  if (noDescriptor &&
      state->listener->RefuseWaiting(ServerHandshake::RefusalFrame(
          "the server has no descriptor left for another connection (" + why + ")"))) {
    VORQ_WARNING_LIMITED(state->failedLog, "connection to " + state->registration->service +
                                               " refused: no descriptor left (" + why + ")");
    AcceptNext(state);
    return;
  }
  // Nothing to refuse it with, or no memory: this connection waits, and the next accept is tried
  // after a pause rather than in a loop that spins as fast as accept fails.
  VORQ_WARNING_LIMITED(state->failedLog, "accepting a connection to " +
                                             state->registration->service + " failed: " + why);
  state->retry.expires_after(kAcceptRetry);
  state->retry.async_wait([state](const asio::error_code&) { AcceptNext(state); });
}

// The connection is taken in on the thread that is to serve it, so that what it holds while open
// comes from that thread's allocator. The accepting thread keeps what asio keeps of every
// descriptor it has seen (reused, never freed), and nothing else: memory it made for a
// connection, freed later by another thread, would leave holes between those records that the
// system cannot take back. So the socket travels in the handler itself, and the handler in a
// block that is reused once its thread has taken it.
void ServiceListener::HandOver(const std::shared_ptr<State>& state, AcceptedStream& accepted) {
  auto& serving = static_cast<asio::io_context&>(
      asio::query(accepted.socket.get_executor(), asio::execution::context));
  auto takeIn = [weak = std::weak_ptr<State>(state), isUnix = accepted.isUnix,
                 socket = std::move(accepted.socket)]() mutable {
    const std::shared_ptr<State> listening = weak.lock();
    if (!listening || listening->stopped) return;  // closed unread
    try {
      listening->connections->Adopt(MadeHere(std::move(socket), isUnix), listening->registration);
    } catch (const std::exception& e) {
      VORQ_WARNING_LIMITED(
          listening->failedLog,
          "connection to " + listening->registration->service + " refused: " + e.what());
    }
  };
  asio::post(serving,
             asio::bind_allocator(HandOffAllocator<void>(state->handOff), std::move(takeIn)));
}

}  // namespace kov::proglibs::vorq::detail
