#include "socket/serverconnection.hpp"

#include <utility>

#include "log.hpp"
#include "socket/handshake.hpp"
#include "wire/outcome.hpp"

namespace kov::proglibs::vorq::detail {

ServerConnection::ServerConnection(std::shared_ptr<Loop> loop,
                                   std::unique_ptr<AcceptedStream> accepted,
                                   std::shared_ptr<Registration> registration)
    : loop_(std::move(loop)),
      deadline_(Clock::now() + kHandshakeTimeout),
      socket_(std::move(accepted), holder_, &loop_->partialFrames),
      session_(*this, holder_, loop_, std::move(registration), socket_.Description()),
      loopCarrier_(*this, socket_, session_, loop_->settings.traceFrames),
      ownCarrier_(*this, socket_, session_) {
  holder_.HoldBy(loopCarrier_);
}

void ServerConnection::Start() {
  const bool isUnix = socket_.IsUnix();
  std::optional<std::uint32_t> uid;
  if (isUnix) {
    if (const auto cred = UnixPeerCredentials(socket_.Socket().native_handle())) uid = cred->uid;
  }
  const Result<> allowed = PeerAllowed(isUnix, uid);
  if (!allowed) {
    // The peer learns its own user id and the one the server admits, no more than the socket
    // file's owner tells it anyway.
    loopCarrier_.TrySend({ServerHandshake::RefusalFrame(allowed.Reason())});
    session_.Refuse(loopCarrier_, loop_->refusedLog, allowed.Reason());
    return;
  }
  // On TCP the handshake grants it only to a peer that proved it knows the secret.
  const bool shm =
      loop_->settings.link == LinkKind::SharedMemory && SharedMemoryLinkAvailable(isUnix);
  session_.BeginHandshake(!isUnix, shm ? kLinkSharedMemory : 0);
  loopCarrier_.Read(false);
}

void ServerConnection::Shutdown() {
  if (!socket_.Shutdown()) return;
  // Not every system ends a pending read when its socket is shut down (Windows may not):
  // cancelling it on its own thread does, between that thread's handlers.
  // Weakly: a queued handler that holds its connection would keep the loop alive.
  asio::post(socket_.Home(), [weak = weak_from_this()] {
    if (const std::shared_ptr<ServerConnection> self = weak.lock()) self->socket_.CancelRead();
  });
}

bool ServerConnection::OnThisThread() const {
  return holder_.HeldBy(loopCarrier_) && IsLoopThreadOf(socket_.HomeContext());
}

void ServerConnection::Finish(const ServerCarrier& by) {
  if (finished_) return;
  finished_ = true;
  if (shm_) shm_->Close();
  const std::shared_ptr<Connector> owner = session_.End(by);
  socket_.Close();
  loop_->Finished(*this);
}

bool ServerConnection::TakeOwnThread() {
  if (!loopCarrier_.Busy() || !session_.Serving(loopCarrier_) || holder_.Joined() ||
      !PlainSocketCallsAvailable() || !loop_->own.MayRun()) {
    return false;
  }
  holder_.HandOff(loopCarrier_, ownCarrier_);
  if (loop_->own.TryRun([self = shared_from_this()] { self->ownCarrier_.Serve(); })) return true;
  holder_.HandOff(ownCarrier_, loopCarrier_);
  return false;
}

void ServerConnection::ReturnToLoop(bool idle) {
  std::shared_ptr<ServerConnection> self = shared_from_this();
  holder_.HandOff(ownCarrier_, loopCarrier_);
  asio::post(socket_.Home(), [self = std::move(self), idle] {
    if (self->finished_) return;  // ended by the loop meanwhile (CloseAll)
    self->loopCarrier_.Resume(idle);
  });
}

bool ServerConnection::MakeSharedMemory() {
  Result<std::unique_ptr<ShmServerEnd>> made = MakeShmServerEnd(
      socket_.HomeContext(), loop_->PollerOf(socket_.HomeContext()), loop_->settings.maxFrameBytes);
  if (!made) {
    VORQ_WARNING_LIMITED(loop_->shmLog, "connection from " + Peer() +
                                            " stays on the socket: no shared memory (" +
                                            made.Reason() + ")");
    loop_->GaveBack(*this, kShmSetUpDescriptors - kSocketDescriptors);
    return false;
  }
  shm_ = std::move(*made);
  return true;
}

FrameSink::Next ServerConnection::AckWithSharedMemory(std::vector<std::uint8_t> ack) {
  std::vector<std::uint8_t> setUp = shm_->SetUpPayload();
  if (!setUp.empty()) {
    StartSharedMemory();
    return loopCarrier_.SendWhole({std::move(ack), SharedMemoryFrame(setUp)});
  }
  asio::error_code ec;
  const std::size_t sent = loopCarrier_.SendPassing(ack, shm_->PassedDescriptors(), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    session_.OnLost(loopCarrier_, ec.message());
    return FrameSink::Next::End;
  }
  if (sent == 0) {
    // Not even the first byte, which the descriptors go with: the socket's buffer is full
    // before the first frame of ours, which a peer that only said hello cannot have done.
    session_.OnCutShort(loopCarrier_, "it takes no bytes of the ack");
    return FrameSink::Next::End;
  }
  shm_->Passed();
  loop_->GaveBack(*this, kShmSetUpDescriptors - kShmDescriptors);  // the mapping's
  StartSharedMemory();
  if (sent == ack.size()) return FrameSink::Next::More;
  // The descriptors went with the first byte; the rest of the ack follows on its own.
  loopCarrier_.WriteLater(
      std::vector<std::uint8_t>(ack.begin() + static_cast<std::ptrdiff_t>(sent), ack.end()));
  return FrameSink::Next::Wait;
}

void ServerConnection::StartSharedMemory() {
  shm_->SetStreamSource(session_.StreamSource(loopCarrier_));
  shm_->SetBudget(&loop_->partialFrames);
  holder_.Join(loopCarrier_, *shm_);
  shm_->Start(shared_from_this(), session_);
}

}  // namespace kov::proglibs::vorq::detail
