/*
 * Turns the frames a carrier reads into handshake steps or request dispatches, and answers each
 * with whether to go on, wait or end. connection_ switches between the two phases: while it is
 * null, OnFrame feeds handshake_, and an accepted hello passes through Admit to Establish, which
 * sets it; from then on a request takes the path Answer, Run, Reply. When the session itself ends
 * the connection, it calls host_.Finish; End closes the Connection and tells its owner. The holder
 * guards this state, except for two atomics and the fields under reportMutex_, from which Report
 * works on other threads even while a request runs.
 */
#include "socket/serversession.hpp"

#include <exception>
#include <utility>

#include "socket/serverconnection.hpp"
#include "wire/framedump.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// An error text longer than this is cut: it is for a human, and the client may have a small limit.
constexpr std::size_t kMaxErrorText = 4096;

// The header of the reply to `request`: the reply's, or the error's (`failure`) when there is
// none.
FrameHeader ReplyHeader(const FrameHeader& request, const std::shared_ptr<ByteStream>& reply,
                        const std::string& failure) {
  FrameHeader header;
  header.requestId = request.requestId;
  header.kind = reply ? FrameKind::Reply : FrameKind::Error;
  // The narrowing loses nothing for what Run returns: a reply has passed its check against
  // maxFrameBytes_, itself 32 bits wide, and a failure is cut to kMaxErrorText.
  header.length = static_cast<std::uint32_t>(reply ? reply->Size() : failure.size());
  return header;
}

// The length counts the payload alone: 100 bytes of payload make a frame of kFrameHeaderSize + 100
// bytes whose header says 100. The header is encoded before the insert, which may move the buffer.
std::vector<std::uint8_t> MakeStatusFrame(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> frame(kFrameHeaderSize);
  FrameHeader header;
  header.kind = FrameKind::Status;
  header.length = static_cast<std::uint32_t>(payload.size());
  EncodeHeader(header, frame.data());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace

// The settings are read through loop_, not through the parameter, which has been moved from by
// then; this relies on loop_ being declared before trace_ and maxFrameBytes_.
ServerSession::ServerSession(ServerConnection& host, SessionHolder& holder,
                             std::shared_ptr<Loop> loop, std::shared_ptr<Registration> registration,
                             std::string peer)
    : host_(host),
      holder_(holder),
      loop_(std::move(loop)),
      registration_(std::move(registration)),
      peer_(std::move(peer)),
      trace_(loop_->settings.traceFrames),
      maxFrameBytes_(loop_->settings.maxFrameBytes) {}

// Before any carrier runs it: nothing else touches it yet.
void ServerSession::BeginHandshake(bool tcp, std::uint32_t links) NO_THREAD_SAFETY_ANALYSIS {
  // OnHandshakeFrame uses handshake_ without checking it, so it has to be filled before a frame
  // can arrive.
  handshake_.emplace(registration_, tcp, links);
}

std::uint32_t ServerSession::MaxPayload(const ServerCarrier& carrier) const {
  holder_.AssertHeldBy(carrier);
  // The limit changes the moment Establish sets connection_, so a carrier has to ask again for
  // each frame instead of keeping the first answer.
  return connection_ ? maxFrameBytes_ : kMaxHandshakeBytes;
}

bool ServerSession::Serving(const ServerCarrier& carrier) const {
  holder_.AssertHeldBy(carrier);
  return connection_ != nullptr;
}

FrameSink::Next ServerSession::OnFrame(ServerCarrier& carrier, FrameReader::Frame& frame) {
  holder_.AssertHeldBy(carrier);
  if (trace_) {
    TraceFrame(peer_, FrameDirection::Received, frame.header, frame.payload->Data(),
               frame.payload->Size());
  }
  if (!connection_) return OnHandshakeFrame(frame);
  if (frame.header.kind != FrameKind::Request) {
    VORQ_WARNING_LIMITED(loop_->brokenLog, "connection from " + peer_ + " closed: frame of kind " +
                                               std::to_string(static_cast<int>(frame.header.kind)) +
                                               " where a request belongs");
    // A frame of the wrong kind gets no error reply; the connection just ends.
    host_.Finish(carrier);
    return Next::End;
  }
  return Answer(carrier, frame);
}

FrameSink::Next ServerSession::OnRefused(ServerCarrier& carrier, const FrameHeader& request,
                                         const std::string& why) {
  holder_.AssertHeldBy(carrier);
  if (!connection_) {
    // During the handshake there is no request to answer with an error, so a refused frame ends
    // the connection there. Once established, only the one request fails and the connection goes
    // on.
    OnBroken(carrier, why);
    return Next::End;
  }
  VORQ_WARNING_LIMITED(loop_->partialFrames.Log(), "connection from " + peer_ + ": " + why);
  return Reply(carrier, ReplyHeader(request, nullptr, why),
               reinterpret_cast<const std::uint8_t*>(why.data()));
}

void ServerSession::OnBroken(ServerCarrier& carrier, const std::string& reason) {
  holder_.AssertHeldBy(carrier);
  if (!connection_) {
    Refuse(carrier, loop_->refusedLog, reason);
    return;
  }
  VORQ_WARNING_LIMITED(loop_->brokenLog, "connection from " + peer_ + " closed: " + reason);
  host_.Finish(carrier);
}

void ServerSession::OnLost(ServerCarrier& carrier, const std::string& why) {
  VORQ_TRACE("connection from " + peer_ + " lost: " + why);
  host_.Finish(carrier);
}

void ServerSession::OnCutShort(ServerCarrier& carrier, const std::string& why) {
  VORQ_WARNING_LIMITED(loop_->brokenLog, "connection from " + peer_ + " closed: " + why);
  host_.Finish(carrier);
}

void ServerSession::OnPeerClosed(ServerCarrier& carrier) {
  holder_.AssertHeldBy(carrier);
  // This has to be tested first: a status request never sets connection_, so the next branch would
  // log an answered one as closed before its handshake.
  if (statusAnswered_) {
    VORQ_TRACE("status request from " + peer_ + " answered");
  } else if (!connection_) {
    VORQ_TRACE("connection from " + peer_ + " closed before its handshake");
  } else {
    VORQ_TRACE("client " + peer_ + " left " + registration_->service);
  }
  host_.Finish(carrier);
}

void ServerSession::Refuse(ServerCarrier& carrier, LogLimiter& limiter, const std::string& why) {
  VORQ_WARNING_LIMITED(
      limiter, "connection from " + peer_ + " to " + registration_->service + " refused: " + why);
  host_.Finish(carrier);
}

FrameSink::Next ServerSession::OnHandshakeFrame(const FrameReader::Frame& frame) {
  ServerHandshake::Step step =
      handshake_->OnFrame(frame.header, frame.payload->Data(), frame.payload->Size());
  // Handshake answers leave through the host's own handshake carrier, which is why OnFrame does
  // not pass its carrier on.
  ServerCarrier& carrier = host_.HandshakeCarrier();
  switch (step.verdict) {
    case ServerHandshake::Verdict::Refuse:
      // The result is not looked at, because the connection ends whether or not the peer gets to
      // read the refusal.
      host_.TrySend(step.send);
      Refuse(carrier, loop_->refusedLog, step.logReason);
      return Next::End;
    case ServerHandshake::Verdict::Continue:
      return host_.SendHandshake(std::move(step.send));
    case ServerHandshake::Verdict::Status:
      // Answered here, by the runtime: no connection, no stub, nothing for the owner. The peer
      // closes once it has read the report; until then it stays among the pending handshakes,
      // whose deadline closes one that never does.
      statusAnswered_ = true;
      // Status lists open connections only, and this one is still pending, so the report does not
      // include the peer that asked for it.
      step.send.push_back(MakeStatusFrame(EncodeStatus(loop_->Status(*registration_))));
      return host_.SendHandshake(std::move(step.send));
    case ServerHandshake::Verdict::Accept:
      break;
  }
  return Admit(std::move(step));
}

FrameSink::Next ServerSession::Admit(ServerHandshake::Step step) {
  ServerCarrier& carrier = host_.HandshakeCarrier();
  // Read now, because Establish destroys handshake_ when it succeeds, and the choice of ack
  // further down still needs the answer.
  const bool shmAsked = (handshake_->GrantedLinks() & kLinkSharedMemory) != 0;
  // Open reserves the descriptors before any ring is made. If shared memory is asked for with 2
  // descriptors left, the 3 for setting up rings do not fit but the 1 for a socket does, so the
  // status is Socket, with a reason to log.
  const Outcome<Loop::Admission> admission = loop_->Open(host_, shmAsked);
  if (admission.status == Loop::Admission::Refused) {
    host_.TrySend({ServerHandshake::RefusalFrame(admission.reason)});
    Refuse(carrier, loop_->limitLog, admission.reason);
    return Next::End;
  }
  // The rings are made before the connection, so that it is named after its link.
  bool shm = false;
  if (admission.status == Loop::Admission::SharedMemory) {
    // When this returns false the client is not refused: shm stays false, and the ack below is the
    // one that grants no link.
    shm = host_.MakeSharedMemory();
  } else if (shmAsked) {
    VORQ_WARNING_LIMITED(loop_->shmLog,
                         "connection from " + peer_ + " stays on the socket: " + admission.reason);
  }
  const char* link = shm ? "shared memory" : host_.IsUnix() ? "unix" : "tcp";
  const Result<> established = Establish(shm, link);
  if (!established) {
    host_.TrySend({ServerHandshake::RefusalFrame(established.Reason())});
    Refuse(carrier, loop_->limitLog, established.Reason());
    return Next::End;
  }
  Next next = Next::More;
  if (shm) {
    // An End here is passed straight on, before the trace that calls the client connected.
    next = host_.AckWithSharedMemory(std::move(step.send.front()));
    if (next == Next::End) return next;
  } else if (shmAsked) {
    // The ack grants no link, and the connection goes on over the socket.
    next = host_.SendHandshake(
        {HelloAckFrame(HelloAck{kProtocolVersion, registration_->checksum, 0})});
  } else {
    next = host_.SendHandshake(std::move(step.send));
  }
  VORQ_TRACE("client " + peer_ + " connected to " + registration_->service +
             (shm ? " over shared memory" : ""));
  return next;
}

Result<> ServerSession::Establish(bool overSharedMemory, const char* link) {
  const Hello& hello = handshake_->ClientHello();
  // Made without an owner: a connection that fails here was never announced, so its close must
  // not tell the owner of a client that left. End tells it about the ones it was told of.
  auto connection = std::make_shared<Connection>(Connection::Role::Server, hello.modules,
                                                 std::weak_ptr<Connector>());
  connection->SetServiceName(registration_->service);
  // The link gets only a weak reference to the host, so passing it does not by itself make the
  // Connection an owner of the ServerConnection.
  connection->SetServerEnd(std::make_unique<ServerLink>(
      host_.weak_from_this(), overSharedMemory ? peer_ + " over shared memory" : peer_));
  Registration::StubOutcome outcome = Registration::StubOutcome::NoStub;
  try {
    outcome = registration_->AddObjectZeroStub(connection);
  } catch (const std::exception& e) {
    connection->Close();
    return Failure{std::string("making the stub failed: ") + e.what()};
  }
  // On these failures connection_ stays null, so the session still counts as being in its
  // handshake: Admit can send a refusal frame, and End will have nothing to close or announce.
  if (outcome != Registration::StubOutcome::Added) {
    connection->Close();
    return Failure{outcome == Registration::StubOutcome::Withdrawn
                       ? "the service is no longer offered"
                       : "the server made no stub for the connection"};
  }
  connection_ = std::move(connection);
  // Nothing after this may read hello, which can refer into the handshake destroyed here.
  handshake_.reset();
  host_.Established();
  {
    // The three fields are set under one lock, so a report sees either none of them or a
    // connection together with its link and start time.
    common::MutexLock lock(reportMutex_);
    reported_ = connection_;
    reportedLink_ = link;
    established_ = Clock::now();
  }
  if (std::shared_ptr<Connector> owner = registration_->owner.lock()) {
    // Held weakly, so that a session does not keep its owner alive. This runs before the ack is
    // sent: if sending fails, End still finds the owner here and tells it that the client is gone.
    announcedTo_ = owner;
    owner->ClientConnected(connection_);
  }
  return {};
}

FrameReader::StreamSource ServerSession::StreamSource(const ServerCarrier& carrier) const {
  holder_.AssertHeldBy(carrier);
  // Requests arrive in streams of the connection's pool: the stub hands each back with Free,
  // and the next request reuses it instead of allocating.
  Connection* raw = connection_.get();
  // The source captures a bare pointer, so it may be asked for only once Serving is true, and must
  // not be used after the session has let go of the connection.
  return [raw](std::size_t size) { return raw->Allocate(static_cast<int>(size)); };
}

FrameSink::Next ServerSession::Answer(ServerCarrier& carrier, FrameReader::Frame& request) {
  Result<std::shared_ptr<ByteStream>> reply = Run(request);
  if (!reply) {
    const std::string& failure = reply.Reason();
    return Reply(carrier, ReplyHeader(request.header, nullptr, failure),
                 reinterpret_cast<const std::uint8_t*>(failure.data()));
  }
  const Next next = Reply(carrier, ReplyHeader(request.header, *reply, {}), (*reply)->Data());
  // The stream returns to the pool as soon as Reply does, even when the answer is Wait, so a
  // carrier that sends the rest later must not go on reading from the payload pointer.
  connection_->Free(std::move(*reply));
  return next;
}

FrameSink::Next ServerSession::Reply(ServerCarrier& carrier, const FrameHeader& header,
                                     const std::uint8_t* payload) {
  if (trace_) TraceFrame(peer_, FrameDirection::Sent, header, payload, header.length);
  const Outcome<ServerCarrier::Sent> sent = carrier.SendReply(header, payload);
  switch (sent.status) {
    case ServerCarrier::Sent::Whole:
      return Next::More;
    case ServerCarrier::Sent::Later:
      return Next::Wait;
    case ServerCarrier::Sent::Lost:
      OnLost(carrier, sent.reason);
      return Next::End;
    case ServerCarrier::Sent::Broken:
      // Leaves the switch for the cut-short ending below, which logs a limited warning, whereas a
      // lost peer is only traced.
      break;
  }
  OnCutShort(carrier, sent.reason);
  return Next::End;
}

Result<std::shared_ptr<ByteStream>> ServerSession::Run(FrameReader::Frame& request) {
  std::shared_ptr<ByteStream> reply;
  std::string failure;
  // RunsOnThisThread compares against this mark. Relaxed order is enough for that: a thread can
  // find its own id here only if it stored it itself.
  runningOn_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  try {
    // Only the payload is moved out; Answer still reads the request's header afterwards for the id
    // of the reply.
    reply = connection_->Dispatch(std::move(request.payload));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the request failed with an exception of unknown type";
  }
  // Reached after a throw as well, since both handlers above fall through to it. A mark left
  // behind would make the connection look busy to Report and to RunsOnThisThread.
  runningOn_.store(std::thread::id(), std::memory_order_relaxed);
  // One writer at a time (the requests of a connection run one after another), so no
  // read-modify-write is needed; status reports read it from other threads.
  answered_.store(answered_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (reply && reply->Size() > maxFrameBytes_) {
    failure = "reply of " + std::to_string(reply->Size()) + " bytes exceeds the limit of " +
              std::to_string(maxFrameBytes_);
    // The oversized reply goes back to the pool here, because Answer frees only replies it has
    // sent. The client gets the error text instead, and the connection stays open.
    connection_->Free(std::exchange(reply, nullptr));
  }
  if (failure.empty()) return reply;
  // A text of 5000 bytes, for instance, is sent as its first 4096.
  if (failure.size() > kMaxErrorText) failure.resize(kMaxErrorText);
  return Failure{std::move(failure)};
}

std::shared_ptr<Connector> ServerSession::End(const ServerCarrier& carrier) {
  holder_.AssertHeldBy(carrier);
  if (!connection_) return nullptr;
  // Closed before the owner is told, so Disconnected receives a connection that is already shut.
  // connection_ stays set, and a second call would close and announce it again.
  connection_->Close();
  std::shared_ptr<Connector> owner = announcedTo_.lock();
  if (owner) {
    try {
      owner->Disconnected(connection_);
    } catch (...) {
      // The owner's reaction cannot undo the close, and must not end the loop's thread.
    }
  }
  return owner;
}

std::optional<ClientStatus> ServerSession::Report(Clock::time_point now) const {
  ClientStatus report;
  std::shared_ptr<Connection> connection;
  {
    common::MutexLock lock(reportMutex_);
    if (!reported_) return std::nullopt;
    // The copy keeps the Connection alive after the lock is released, so its table sizes can be
    // read below without holding reportMutex_. connection_ itself is off limits here, as the
    // caller does not hold the session.
    connection = reported_;
    report.link = reportedLink_;
    report.connectedMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - established_).count());
  }
  report.peer = peer_;
  report.callsAnswered = answered_.load(std::memory_order_relaxed);
  // Requests of a connection run one at a time, so this is 0 or 1: the default thread id stands
  // for none running.
  report.callsInFlight = runningOn_.load(std::memory_order_relaxed) == std::thread::id() ? 0 : 1;
  const Connection::TableSizes sizes = connection->Sizes();
  report.stubs = static_cast<std::uint32_t>(sizes.stubs);
  report.proxies = static_cast<std::uint32_t>(sizes.proxies);
  return report;
}

}  // namespace kov::proglibs::vorq::detail
