#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "connection.hpp"
#include "log.hpp"
#include "os/platform.hpp"
#include "os/socket_platform.hpp"
#include "shm/link.hpp"
#include "socket/handshake.hpp"
#include "socket/serverloop.hpp"
#include "vorq/connector.hpp"
#include "vorq/errors.hpp"
#include "vorq/status.hpp"
#include "wire/frame.hpp"
#include "wire/framedump.hpp"
#include "wire/framereader.hpp"

namespace kov::proglibs::vorq::detail {

// An error text longer than this is cut: it is for a human, and the client may have a small limit.
inline constexpr std::size_t kMaxErrorText = 4096;
// Frames up to this payload size are copied behind their header and written as one buffer: one
// contiguous send costs the kernel measurably less than a gathered one.
inline constexpr std::size_t kSmallFrame = 256;
// A connection whose requests have come this many times in a row, each this soon after the one
// before, is busy, and is given a thread of its own while one is free. More than the few
// requests with which a client sets a connection up, so that opening connections moves none.
inline constexpr std::chrono::milliseconds kBusyGap{1};
inline constexpr int kBusyRequests = 8;
// A connection on a thread of its own that brings no request for this long (no bytes, or bytes
// that make no whole request) goes back to the loop, and its thread to the next busy connection.
inline constexpr std::chrono::milliseconds kOwnThreadIdle{50};

class ServerConnection;

// The server end's link: the server never sends requests, and closing it shuts the socket, which
// ends the connection on its loop.
class ServerLink final : public Link {
 public:
  ServerLink(std::weak_ptr<ServerConnection> connection, std::string description)
      : connection_(std::move(connection)), description_(std::move(description)) {}

  void Close() override;
  std::string Describe() const override { return description_; }

 private:
  std::weak_ptr<ServerConnection> connection_;
  const std::string description_;
};

// One accepted socket, from its handshake to its end. Its handlers run on the loop's threads, one
// at a time: it always has at most one read or write outstanding, and arms the next one only
// when it is done with what the last one brought.
class ServerConnection final : public std::enable_shared_from_this<ServerConnection> {
 public:
  using Loop = ServerConnections::Loop;

  ServerConnection(std::shared_ptr<Loop> loop, std::unique_ptr<AcceptedStream> accepted,
                   std::shared_ptr<Registration> registration)
      : loop_(std::move(loop)),
        stream_(std::move(accepted)),
        registration_(std::move(registration)),
        peer_(stream_->description),
        trace_(loop_->settings.traceFrames),
        maxFrameBytes_(loop_->settings.maxFrameBytes),
        deadline_(Clock::now() + kHandshakeTimeout) {
    reader_.SetBudget(&loop_->partialFrames);
  }

  // Checks who the peer is, before a byte of theirs is read, and starts reading.
  void Start() {
    std::string why;
    const bool isUnix = stream_->isUnix;
    std::optional<std::uint32_t> uid;
    if (isUnix) {
      if (const auto cred = UnixPeerCredentials(stream_->socket.native_handle())) uid = cred->uid;
    }
    if (!PeerAllowed(isUnix, uid, why)) {
      // The peer learns its own user id and the one the server admits, no more than the socket
      // file's owner tells it anyway.
      TrySend({ServerHandshake::RefusalFrame(why)});
      Refuse(loop_->refusedLog, why);
      return;
    }
    // On TCP the handshake grants it only to a peer that proved it knows the secret.
    const bool shm =
        loop_->settings.link == LinkKind::SharedMemory && SharedMemoryLinkAvailable(isUnix);
    handshake_.emplace(registration_, !isUnix, shm ? kLinkSharedMemory : 0);
    Read();
  }

  // Any thread: makes the connection end on its loop (its pending read sees the end).
  void Shutdown() EXCLUDES(socketMutex_) {
    {
      common::MutexLock lock(socketMutex_);
      if (!socketOpen_) return;
      ShutdownSocketHandle(HandleNow());
    }
    // Not every system ends a pending read when its socket is shut down (Windows may not):
    // cancelling it on its own thread does, between that thread's handlers.
    // Weakly: a queued handler that holds its connection would keep the loop alive.
    asio::post(home_, [weak = weak_from_this()] {
      const std::shared_ptr<ServerConnection> self = weak.lock();
      if (!self) return;
      // Under the socket's lock, not after a look at finished_: the connection may be on a
      // thread of its own, which this one must not race.
      common::MutexLock lock(self->socketMutex_);
      if (!self->socketOpen_) return;
      asio::error_code ec;
      self->stream_->socket.cancel(ec);
    });
  }

  // Whether the calling thread is the one that runs this connection's handlers.
  bool OnThisThread() const {
    return !ownThread_.load(std::memory_order_acquire) && IsLoopThreadOf(homeContext_);
  }

  // Whether the calling thread is running a request of this connection, so that CloseAll called
  // from inside one does not wait for it.
  bool RunsOnThisThread() const {
    return runningOn_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  // On its own thread, between its handlers: ends it at once.
  void FinishHere() { Finish(); }

  // Any thread: whether the peer has hung up, without reading (false where the system cannot
  // tell).
  bool PeerHungUp() EXCLUDES(socketMutex_) {
    common::MutexLock lock(socketMutex_);
    return socketOpen_ && detail::PeerHungUp(HandleNow());
  }

  // Any thread: the connection as a status report shows it, or nothing before it is established.
  std::optional<ClientStatus> Report(Clock::time_point now) const EXCLUDES(reportMutex_) {
    ClientStatus report;
    std::shared_ptr<Connection> connection;
    {
      common::MutexLock lock(reportMutex_);
      if (!reported_) return std::nullopt;
      connection = reported_;
      report.link = reportedLink_;
      report.connectedMs = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - established_).count());
    }
    report.peer = peer_;
    report.callsAnswered = answered_.load(std::memory_order_relaxed);
    report.callsInFlight = runningOn_.load(std::memory_order_relaxed) == std::thread::id() ? 0 : 1;
    const Connection::TableSizes sizes = connection->Sizes();
    report.stubs = static_cast<std::uint32_t>(sizes.stubs);
    report.proxies = static_cast<std::uint32_t>(sizes.proxies);
    return report;
  }

  Clock::time_point Deadline() const { return deadline_; }
  const std::string& Peer() const { return peer_; }
  const std::string& Service() const { return registration_->service; }

  // Where the loop keeps it, and the descriptors it holds while open; touched under the loop's
  // mutex only.
  std::list<std::shared_ptr<ServerConnection>>::iterator place;
  enum class Where { Nowhere, Pending, Open } where = Where::Nowhere;
  std::size_t descriptors = 0;

 private:
  void Read() {
    if (drainedJustNow_ && PlainSocketCallsAvailable()) {
      WaitThenRead();
      return;
    }
    const FrameReader::Space space = reader_.ReadSpace();
    stream_->socket.async_read_some(
        asio::buffer(space.data, space.size),
        [self = shared_from_this(), room = space.size](
            const asio::error_code& ec, std::size_t got) { self->Arrived(ec, got, room); });
  }

  // After a read that took all there was, the next bytes come with a wake-up of their own: wait
  // for it and read then. asio's read would first try the socket at once, and on a connection
  // that makes calls one at a time always find it empty, a system call wasted on every call.
  // Not after anything else: a wake-up that came while no read was waiting is not seen again.
  void WaitThenRead() {
    stream_->socket.async_wait(
        asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
          if (ec) {
            self->OnRead(ec, 0);
            return;
          }
          const FrameReader::Space space = self->reader_.ReadSpace();
          asio::error_code error;
          const std::size_t got =
              self->stream_->socket.read_some(asio::buffer(space.data, space.size), error);
          if (error == asio::error::would_block || error == asio::error::try_again) {
            self->WaitThenRead();  // woken for nothing, and still empty
            return;
          }
          self->Arrived(error, got, space.size);
        });
  }

  // A read of the loop is done: `got` bytes of at most `room`.
  void Arrived(const asio::error_code& ec, std::size_t got, std::size_t room) {
    drainedJustNow_ = !ec && got > 0 && got < room;
    OnRead(ec, got);
    drainedJustNow_ = false;
  }

  void OnRead(const asio::error_code& ec, std::size_t got) {
    if (ec || got == 0) {
      const FrameReader::Outcome closed = reader_.Closed();
      if (ec && ec != asio::error::eof && ec != asio::error::operation_aborted &&
          ec != asio::error::shut_down) {
        VORQ_TRACE("connection from " + peer_ + " lost: " + ec.message());
      } else if (closed.status == FrameReader::Status::Invalid) {
        VORQ_WARNING_LIMITED(loop_->brokenLog,
                             "connection from " + peer_ + " closed: " + closed.reason);
      } else if (statusAnswered_) {
        VORQ_TRACE("status request from " + peer_ + " answered");
      } else if (!connection_) {
        VORQ_TRACE("connection from " + peer_ + " closed before its handshake");
      } else {
        VORQ_TRACE("client " + peer_ + " left " + registration_->service);
      }
      Finish();
      return;
    }
    reader_.Commit(got);
    Process();
  }

  // Runs the frames that have arrived, then reads on: on a thread of its own when the connection
  // is busy and one is free, in the loop otherwise.
  void Process() {
    if (!RunArrived()) return;
    if (!TakeOwnThread()) Read();
  }

  // Runs the frames that have arrived. True when the next one needs more bytes; false when a
  // reply waits for room (the rest goes out asynchronously, which goes on from there) or the
  // connection ended.
  bool RunArrived() {
    for (;;) {
      FrameReader::Frame frame;
      FrameReader::Outcome parsed =
          reader_.Parse(connection_ ? maxFrameBytes_ : kMaxHandshakeBytes, frame);
      const FrameReader::Status status = parsed.status;
      const std::string& why = parsed.reason;
      if (status == FrameReader::Status::More) return true;
      if (status == FrameReader::Status::Refused && connection_ &&
          frame.header.kind == FrameKind::Request) {
        if (!AnswerRefused(frame.header, why)) return false;
        continue;
      }
      if (status != FrameReader::Status::Frame) {
        if (connection_) {
          VORQ_WARNING_LIMITED(loop_->brokenLog, "connection from " + peer_ + " closed: " + why);
          Finish();
        } else {
          Refuse(loop_->refusedLog, why);
        }
        return false;
      }
      const std::uint8_t* data = frame.payload->Data();
      const std::size_t size = frame.payload->Size();
      if (trace_) TraceFrame(peer_, FrameDirection::Received, frame.header, data, size);
      bool wrote = true;
      if (!connection_) {
        if (!OnHandshakeFrame(frame, wrote)) return false;
      } else if (frame.header.kind != FrameKind::Request) {
        VORQ_WARNING_LIMITED(loop_->brokenLog,
                             "connection from " + peer_ + " closed: frame of kind " +
                                 std::to_string(static_cast<int>(frame.header.kind)) +
                                 " where a request belongs");
        Finish();
        return false;
      } else {
        if (ownThread_.load(std::memory_order_relaxed)) {
          ++ownThreadRequests_;  // busy already: counted, not timed (see ServeOnOwnThread)
        } else {
          const Clock::time_point now = Clock::now();
          quickRequests_ = now - lastRequest_ < kBusyGap ? quickRequests_ + 1 : 0;
          lastRequest_ = now;
        }
        wrote = Answer(frame);
      }
      if (!wrote) return false;
    }
  }

  // A busy connection of the socket link moves to a thread of its own, if one is free: there its
  // thread blocks in the socket's read, which the system wakes straight from the client's write,
  // where a loop's wait for events costs a hand-over of its own on every call. Its requests still
  // run one at a time, on that thread now. False when it stays on the loop.
  bool TakeOwnThread() {
    if (quickRequests_ < kBusyRequests || !connection_ || shm_ || !PlainSocketCallsAvailable() ||
        !loop_->own.MayRun()) {
      return false;
    }
    ownThread_.store(true, std::memory_order_release);
    if (loop_->own.TryRun([self = shared_from_this()] { self->ServeOnOwnThread(); })) return true;
    ownThread_.store(false, std::memory_order_release);
    return false;
  }

  // On the connection's own thread, until it ends, a reply waits for room or no request came for
  // a while; then it goes back to its loop.
  void ServeOnOwnThread() {
    asio::error_code ec;
    // Blocking here; its loop makes it non-blocking again (ReturnToLoop).
    if (DetachSocket(ec)) SetReadIdleTimeout(*ownHandle_, kOwnThreadIdle, ec);
    if (ec) {
      ReturnToLoop();
      return;
    }
    const NativeHandle handle = *ownHandle_;
    // Since when reads have brought bytes but no request (a peer that trickles them in).
    bool quiet = false;
    Clock::time_point quietSince{};
    for (;;) {
      const FrameReader::Space space = reader_.ReadSpace();
      const std::size_t got = ReceiveBlocking(handle, space.data, space.size, ec);
      const std::uint64_t answeredBefore = ownThreadRequests_;
      // The read timed out: no bytes for the whole idle time.
      bool idle = ec == asio::error::would_block || ec == asio::error::try_again;
      if (!idle) {
        if (ec || got == 0) {
          OnRead(ec, got);  // ends it
          return;
        }
        reader_.Commit(got);
        if (!RunArrived()) {
          if (!finished_) ReturnToLoop();  // with a reply to finish writing
          return;
        }
        if (ownThreadRequests_ != answeredBefore) {
          quiet = false;
          continue;
        }
        // Bytes without a request: once that has gone on for the idle time, the rest is read on
        // the loop.
        const Clock::time_point now = Clock::now();
        if (!quiet) {
          quiet = true;
          quietSince = now;
        }
        idle = now - quietSince >= kOwnThreadIdle;
      }
      if (idle) {
        quickRequests_ = 0;
        lastRequest_ = Clock::now();
        ReturnToLoop();
        return;
      }
    }
  }

  // Hands the connection back to its loop, which reads on, or first writes the rest of a reply.
  // The calling thread touches it no more.
  void ReturnToLoop() {
    std::shared_ptr<ServerConnection> self = shared_from_this();
    ownThread_.store(false, std::memory_order_release);
    asio::post(home_, [self = std::move(self)] {
      if (self->finished_) return;  // ended by the loop meanwhile (CloseAll)
      asio::error_code ec;
      if (self->ReattachSocket(ec)) self->stream_->socket.non_blocking(true, ec);
      if (ec) {
        VORQ_TRACE("connection from " + self->peer_ + " lost: " + ec.message());
        self->Finish();
        return;
      }
      if (self->backlog_.empty()) {
        self->Read();
      } else {
        self->WriteBacklog();
      }
    });
  }

  // False when the connection ended (or was handed to the loop otherwise).
  bool OnHandshakeFrame(const FrameReader::Frame& frame, bool& wrote) {
    ServerHandshake::Step step =
        handshake_->OnFrame(frame.header, frame.payload->Data(), frame.payload->Size());
    if (step.verdict == ServerHandshake::Verdict::Refuse) {
      TrySend(step.send);
      Refuse(loop_->refusedLog, step.logReason);
      return false;
    }
    if (step.verdict == ServerHandshake::Verdict::Continue) {
      wrote = Send(std::move(step.send));
      return true;
    }
    if (step.verdict == ServerHandshake::Verdict::Status) {
      // Answered here, by the runtime: no connection, no stub, nothing for the owner. The peer
      // closes once it has read the report; until then it stays among the pending handshakes,
      // whose deadline closes one that never does.
      statusAnswered_ = true;
      step.send.push_back(MakeStatusFrame(EncodeStatus(loop_->Status(*registration_))));
      wrote = Send(std::move(step.send));
      return true;
    }
    const bool shmAsked = (handshake_->GrantedLinks() & kLinkSharedMemory) != 0;
    std::string why;
    const Loop::Admission admission = loop_->Open(*this, shmAsked, why);
    if (admission == Loop::Admission::Refused) {
      TrySend({ServerHandshake::RefusalFrame(why)});
      Refuse(loop_->limitLog, why);
      return false;
    }
    // The rings are made before the connection, so that it is named after its link.
    if (admission == Loop::Admission::SharedMemory) {
      MakeSharedMemory();
      if (!shm_) loop_->GaveBack(*this, kShmSetUpDescriptors - kSocketDescriptors);
    } else if (shmAsked) {
      VORQ_WARNING_LIMITED(loop_->shmLog,
                           "connection from " + peer_ + " stays on the socket: " + why);
    }
    if (!Establish(why)) {
      TrySend({ServerHandshake::RefusalFrame(why)});
      Refuse(loop_->limitLog, why);
      return false;
    }
    if (shm_) {
      wrote = AckWithSharedMemory(std::move(step.send.front()));
      if (finished_) return false;
    } else if (shmAsked) {
      // The ack grants no link, and the connection goes on over the socket.
      wrote = Send({HelloAckFrame(HelloAck{kProtocolVersion, registration_->checksum, 0})});
    } else {
      wrote = Send(std::move(step.send));
    }
    VORQ_TRACE("client " + peer_ + " connected to " + registration_->service +
               (shm_ ? " over shared memory" : ""));
    return true;
  }

  // The rings and the doorbell of a client that asked for shared memory, or none when the system
  // refuses them.
  void MakeSharedMemory() {
    std::string error;
    shm_ = MakeShmServerEnd(homeContext_, maxFrameBytes_, error);
    if (!shm_) {
      VORQ_WARNING_LIMITED(
          loop_->shmLog,
          "connection from " + peer_ + " stays on the socket: no shared memory (" + error + ")");
    }
  }

  // The ack that grants shared memory carries the mapping and the doorbell, or is followed by a
  // frame that names them; the requests come through the rings from then on (and any that come
  // over the socket are served too).
  bool AckWithSharedMemory(std::vector<std::uint8_t> ack) {
    std::vector<std::uint8_t> setUp = shm_->SetUpPayload();
    if (!setUp.empty()) {
      StartSharedMemory();
      return Send({std::move(ack), SharedMemoryFrame(setUp)});
    }
    if (trace_) {
      const HeaderResult header = DecodeHeader(ack.data(), ack.size(), UINT32_MAX);
      TraceFrame(peer_, FrameDirection::Sent, header.header, ack.data() + kFrameHeaderSize,
                 ack.size() - kFrameHeaderSize);
    }
    asio::error_code ec;
    const std::size_t sent = SendWithDescriptors(stream_->socket.native_handle(), ack.data(),
                                                 ack.size(), shm_->PassedDescriptors(), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      VORQ_TRACE("connection from " + peer_ + " lost: " + ec.message());
      Finish();
      return false;
    }
    if (sent == 0) {
      // Not even the first byte, which the descriptors go with: the socket's buffer is full
      // before the first frame of ours, which a peer that only said hello cannot have done.
      VORQ_WARNING_LIMITED(loop_->brokenLog,
                           "connection from " + peer_ + " closed: it takes no bytes of the ack");
      Finish();
      return false;
    }
    shm_->Passed();
    loop_->GaveBack(*this, kShmSetUpDescriptors - kShmDescriptors);  // the mapping's
    StartSharedMemory();
    if (sent == ack.size()) return true;
    // The descriptors went with the first byte; the rest of the ack follows on its own.
    WriteLater(
        std::vector<std::uint8_t>(ack.begin() + static_cast<std::ptrdiff_t>(sent), ack.end()));
    return false;
  }

  // Starts taking requests from the rings (the ack may still be on its way: the client writes
  // none before it has it).
  void StartSharedMemory() {
    Connection* raw = connection_.get();
    shm_->SetStreamSource(
        [raw](std::size_t size) { return raw->Allocate(static_cast<int>(size)); });
    shm_->SetBudget(&loop_->partialFrames);
    ShmServerEnd::Callbacks callbacks;
    callbacks.onRequest = [this](FrameReader::Frame& request) { return AnswerShared(request); };
    callbacks.onRefused = [this](const FrameHeader& request, const std::string& why) {
      VORQ_WARNING_LIMITED(loop_->partialFrames.Log(), "connection from " + peer_ + ": " + why);
      const FrameHeader header = ReplyHeader(request, nullptr, why);
      std::string error;
      if (shm_->WriteReply(header, reinterpret_cast<const std::uint8_t*>(why.data()), error)) {
        return true;
      }
      VORQ_WARNING_LIMITED(loop_->brokenLog, "connection from " + peer_ + " closed: " + error);
      Finish();
      return false;
    };
    callbacks.onBroken = [this](const std::string& reason) {
      VORQ_WARNING_LIMITED(loop_->brokenLog, "connection from " + peer_ + " closed: " + reason);
      Finish();
    };
    shm_->Start(shared_from_this(), std::move(callbacks));
  }

  // One request that came through the rings; its reply goes back the same way (what finds no room
  // now waits in the server end, and the connection with it). False when the connection ended.
  bool AnswerShared(FrameReader::Frame& request) {
    if (trace_) {
      TraceFrame(peer_, FrameDirection::Received, request.header, request.payload->Data(),
                 request.payload->Size());
    }
    std::string failure;
    std::shared_ptr<ByteStream> reply = Run(request, failure);
    const FrameHeader header = ReplyHeader(request.header, reply, failure);
    const std::uint8_t* payload =
        reply ? reply->Data() : reinterpret_cast<const std::uint8_t*>(failure.data());
    if (trace_) TraceFrame(peer_, FrameDirection::Sent, header, payload, header.length);
    std::string error;
    const bool written = shm_->WriteReply(header, payload, error);
    if (reply) connection_->Free(std::move(reply));
    if (!written) {
      VORQ_WARNING_LIMITED(loop_->brokenLog, "connection from " + peer_ + " closed: " + error);
      Finish();
    }
    return written;
  }

  // Takes the socket out of its loop's context, for a thread of its own, and makes it blocking.
  // Held by no asio object meanwhile: a socket registered with a context's wait for events, even
  // one that no thread runs, costs every request's wake-up a visit of that wait. False when the
  // socket is closed or could not be taken out (it is still held, by the context or as detached,
  // and ReturnToLoop puts it back).
  bool DetachSocket(asio::error_code& ec) EXCLUDES(socketMutex_) {
    common::MutexLock lock(socketMutex_);
    if (!socketOpen_) {
      ec = asio::error::bad_descriptor;
      return false;
    }
    Generic::socket& socket = stream_->socket;
    protocol_ = socket.local_endpoint(ec).protocol();
    if (ec) return false;
    const NativeHandle handle = socket.release(ec);
    if (ec) return false;
    detached_ = handle;
    ownHandle_ = handle;
    SetBlocking(handle, true, ec);
    return !ec;
  }

  // Back into its loop's context. False when the socket is closed or could not be put back (then
  // it is closed).
  bool ReattachSocket(asio::error_code& ec) EXCLUDES(socketMutex_) {
    common::MutexLock lock(socketMutex_);
    if (!socketOpen_) {
      ec = asio::error::bad_descriptor;
      return false;
    }
    if (!detached_) return true;
    const NativeHandle handle = *detached_;
    detached_.reset();
    Generic::socket socket(homeContext_);
    socket.assign(protocol_, handle, ec);
    if (ec) {
      CloseSocketHandle(handle);
      return false;
    }
    stream_->socket = std::move(socket);
    return true;
  }

  NativeHandle HandleNow() REQUIRES(socketMutex_) {
    return detached_ ? *detached_ : stream_->socket.native_handle();
  }

  // Makes the connection of an admitted client, and its stub.
  bool Establish(std::string& why) {
    const Hello& hello = handshake_->ClientHello();
    // Made without an owner: a connection that fails here was never announced, so its close must
    // not tell the owner of a client that left. Finish tells it about the ones it was told of.
    auto connection = std::make_shared<Connection>(Connection::Role::Server, hello.modules,
                                                   std::weak_ptr<Connector>());
    connection->SetServiceName(registration_->service);
    connection->SetServerEnd(std::make_unique<ServerLink>(
        weak_from_this(), shm_ ? peer_ + " over shared memory" : peer_));
    Registration::StubOutcome outcome = Registration::StubOutcome::NoStub;
    try {
      outcome = registration_->AddObjectZeroStub(connection);
    } catch (const std::exception& e) {
      why = std::string("making the stub failed: ") + e.what();
      connection->Close();
      return false;
    }
    if (outcome != Registration::StubOutcome::Added) {
      why = outcome == Registration::StubOutcome::Withdrawn
                ? "the service is no longer offered"
                : "the server made no stub for the connection";
      connection->Close();
      return false;
    }
    connection_ = std::move(connection);
    handshake_.reset();
    // Requests arrive in streams of the connection's pool: the stub hands each back with Free,
    // and the next request reuses it instead of allocating.
    Connection* raw = connection_.get();
    reader_.SetStreamSource(
        [raw](std::size_t size) { return raw->Allocate(static_cast<int>(size)); });
    {
      common::MutexLock lock(reportMutex_);
      reported_ = connection_;
      reportedLink_ = shm_ ? "shared memory" : stream_->isUnix ? "unix" : "tcp";
      established_ = Clock::now();
    }
    if (std::shared_ptr<Connector> owner = registration_->owner.lock()) {
      announcedTo_ = owner;
      owner->ClientConnected(connection_);
    }
    return true;
  }

  static std::vector<std::uint8_t> MakeStatusFrame(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> frame(kFrameHeaderSize);
    FrameHeader header;
    header.kind = FrameKind::Status;
    header.length = static_cast<std::uint32_t>(payload.size());
    EncodeHeader(header, frame.data());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
  }

  // Runs one request and writes its reply, or an error reply when it failed. False when the
  // reply is still being written.
  bool Answer(FrameReader::Frame& request) {
    std::string failure;
    std::shared_ptr<ByteStream> reply = Run(request, failure);
    const FrameHeader header = ReplyHeader(request.header, reply, failure);
    if (reply) {
      const bool done = SendFrame(header, reply->Data());
      connection_->Free(std::move(reply));
      return done;
    }
    return SendFrame(header, reinterpret_cast<const std::uint8_t*>(failure.data()));
  }

  // A request whose payload does not fit into the budget (its bytes are dropped as they come):
  // an error reply says why, at once, and the connection goes on. False when the reply is still
  // being written.
  bool AnswerRefused(const FrameHeader& request, const std::string& why) {
    VORQ_WARNING_LIMITED(loop_->partialFrames.Log(), "connection from " + peer_ + ": " + why);
    return SendFrame(ReplyHeader(request, nullptr, why),
                     reinterpret_cast<const std::uint8_t*>(why.data()));
  }

  // Runs one request: its reply, or null with `failure` saying why it failed (cut to a length
  // any client takes).
  std::shared_ptr<ByteStream> Run(FrameReader::Frame& request, std::string& failure) {
    std::shared_ptr<ByteStream> reply;
    runningOn_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    try {
      reply = connection_->Dispatch(std::move(request.payload));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "the request failed with an exception of unknown type";
    }
    runningOn_.store(std::thread::id(), std::memory_order_relaxed);
    // One writer at a time (the requests of a connection run one after another), so no
    // read-modify-write is needed; status reports read it from other threads.
    answered_.store(answered_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (reply && reply->Size() > maxFrameBytes_) {
      failure = "reply of " + std::to_string(reply->Size()) + " bytes exceeds the limit of " +
                std::to_string(maxFrameBytes_);
      connection_->Free(std::exchange(reply, nullptr));
    }
    if (failure.empty()) return reply;
    if (failure.size() > kMaxErrorText) failure.resize(kMaxErrorText);
    return nullptr;
  }

  // The header of the reply to `request`: the reply's, or the error's when there is none.
  static FrameHeader ReplyHeader(const FrameHeader& request,
                                 const std::shared_ptr<ByteStream>& reply,
                                 const std::string& failure) {
    FrameHeader header;
    header.requestId = request.requestId;
    header.kind = reply ? FrameKind::Reply : FrameKind::Error;
    header.length = static_cast<std::uint32_t>(reply ? reply->Size() : failure.size());
    return header;
  }

  // Writes one frame without blocking; what the socket does not take now is kept and written
  // asynchronously, and the connection reads no further request until it is out. True when all
  // went out now.
  bool SendFrame(const FrameHeader& header, const std::uint8_t* payload) {
    if (trace_) TraceFrame(peer_, FrameDirection::Sent, header, payload, header.length);
    std::size_t sent = 0;
    asio::error_code ec;
    const std::size_t total = kFrameHeaderSize + header.length;
    std::array<std::uint8_t, kFrameHeaderSize + kSmallFrame> small;
    EncodeHeader(header, small.data());
    if (header.length <= kSmallFrame) {
      if (header.length != 0) std::memcpy(small.data() + kFrameHeaderSize, payload, header.length);
      sent = SendNow(std::array<asio::const_buffer, 1>{asio::buffer(small.data(), total)}, ec);
    } else {
      sent = SendNow(std::array<asio::const_buffer, 2>{asio::buffer(small.data(), kFrameHeaderSize),
                                                       asio::buffer(payload, header.length)},
                     ec);
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      VORQ_TRACE("connection from " + peer_ + " lost: " + ec.message());
      Finish();
      return false;
    }
    if (sent == total) return true;
    // Kept as one buffer: the reply stream goes back to the pool at once.
    std::vector<std::uint8_t> rest(total - sent);
    for (std::size_t i = sent; i < total; ++i) {
      rest[i - sent] = i < kFrameHeaderSize ? small[i] : payload[i - kFrameHeaderSize];
    }
    if (ownThread_.load(std::memory_order_relaxed)) {
      backlog_ = std::move(rest);  // its loop writes it (ReturnToLoop)
    } else {
      WriteLater(std::move(rest));
    }
    return false;
  }

  // What the socket takes of `buffers` now. On a thread of its own the socket blocks, and the send
  // must not.
  template <std::size_t N>
  std::size_t SendNow(const std::array<asio::const_buffer, N>& buffers, asio::error_code& ec) {
    if (ownThread_.load(std::memory_order_relaxed)) {
      return SendWithoutBlocking(*ownHandle_, buffers.data(), N, ec);
    }
    // One buffer as such: asio sends a sequence of buffers with sendmsg, one with send.
    if constexpr (N == 1) {
      return stream_->socket.send(buffers[0], 0, ec);
    } else {
      return stream_->socket.send(buffers, 0, ec);
    }
  }

  // Handshake frames are whole frames already.
  bool Send(std::vector<std::vector<std::uint8_t>> frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::vector<std::uint8_t>& frame = frames[i];
      const HeaderResult header = DecodeHeader(frame.data(), frame.size(), UINT32_MAX);
      if (trace_) {
        TraceFrame(peer_, FrameDirection::Sent, header.header, frame.data() + kFrameHeaderSize,
                   frame.size() - kFrameHeaderSize);
      }
      asio::error_code ec;
      const std::size_t sent = stream_->socket.send(asio::buffer(frame), 0, ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        Finish();
        return false;
      }
      if (sent < frame.size()) {
        std::vector<std::uint8_t> rest(frame.begin() + static_cast<std::ptrdiff_t>(sent),
                                       frame.end());
        for (std::size_t j = i + 1; j < frames.size(); ++j) {
          rest.insert(rest.end(), frames[j].begin(), frames[j].end());
        }
        WriteLater(std::move(rest));
        return false;
      }
    }
    return true;
  }

  void WriteLater(std::vector<std::uint8_t> rest) {
    backlog_ = std::move(rest);
    WriteBacklog();
  }

  void WriteBacklog() {
    asio::async_write(stream_->socket, asio::buffer(backlog_),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                        self->backlog_ = {};
                        if (ec) {
                          self->Finish();
                          return;
                        }
                        self->Process();
                      });
  }

  // Best effort, for a peer about to be closed: what the socket takes now, nothing more.
  void TrySend(const std::vector<std::vector<std::uint8_t>>& frames) {
    for (const auto& frame : frames) {
      if (trace_) {
        const HeaderResult header = DecodeHeader(frame.data(), frame.size(), UINT32_MAX);
        TraceFrame(peer_, FrameDirection::Sent, header.header, frame.data() + kFrameHeaderSize,
                   frame.size() - kFrameHeaderSize);
      }
      asio::error_code ec;
      const std::size_t sent = stream_->socket.send(asio::buffer(frame), 0, ec);
      if (ec || sent < frame.size()) return;
    }
  }

  void Refuse(LogLimiter& limiter, const std::string& why) {
    VORQ_WARNING_LIMITED(
        limiter, "connection from " + peer_ + " to " + registration_->service + " refused: " + why);
    Finish();
  }

  // Gives everything back: the stubs (which releases what they hold), the owner's news of it, the
  // socket, and this object once the loop lets go of it.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    if (shm_) shm_->Stop();
    // Let go of only once the loop has let go of this connection: this may be the owner's last
    // reference, and its end closes every connection of its server and waits for them to finish,
    // this one too.
    std::shared_ptr<Connector> owner;
    if (connection_) {
      connection_->Close();
      owner = announcedTo_.lock();
      if (owner) {
        try {
          owner->Disconnected(connection_);
        } catch (...) {
          // The owner's reaction cannot undo the close, and must not end the loop's thread.
        }
      }
    }
    {
      common::MutexLock lock(socketMutex_);
      socketOpen_ = false;
      asio::error_code ec;
      stream_->socket.close(ec);
      if (detached_) CloseSocketHandle(*std::exchange(detached_, std::nullopt));
    }
    loop_->Finished(*this);
  }

  const std::shared_ptr<Loop> loop_;
  std::unique_ptr<AcceptedStream> stream_;
  const std::shared_ptr<Registration> registration_;
  const std::string peer_;
  const bool trace_;
  const std::uint32_t maxFrameBytes_;
  const Clock::time_point deadline_;
  // Its loop, where its handlers run (its socket is registered elsewhere while a thread of its
  // own serves it).
  const Generic::socket::executor_type home_ = stream_->socket.get_executor();
  asio::io_context& homeContext_ =
      static_cast<asio::io_context&>(asio::query(home_, asio::execution::context));
  // Touched by the handler that runs, one at a time.
  FrameReader reader_;
  std::optional<ServerHandshake> handshake_;
  std::shared_ptr<Connection> connection_;
  std::unique_ptr<ShmServerEnd> shm_;  // once the client took the shared-memory link
  // The owner that was told of the connection (ClientConnected), and only it, hears of its end.
  std::weak_ptr<Connector> announcedTo_;
  std::vector<std::uint8_t> backlog_;
  bool finished_ = false;
  // While the bytes of a read that left the socket empty are handled: a read started then may
  // wait for the socket's next wake-up (WaitThenRead).
  bool drainedJustNow_ = false;
  // When the last request came, and how many in a row came soon after the one before.
  Clock::time_point lastRequest_{};
  int quickRequests_ = 0;
  // While the connection's own thread serves it, its requests are counted here rather than
  // timed: that spares each of them a read of the clock.
  std::uint64_t ownThreadRequests_ = 0;
  // The thread running a request of this connection, none between requests. Kept here rather
  // than in a thread_local, which a shared library reaches through a call into the dynamic linker
  // on every request.
  std::atomic<std::thread::id> runningOn_{};
  // Set while a thread of its own serves it: the loop's thread must then leave it alone.
  std::atomic<bool> ownThread_{false};
  // Requests run, for status reports.
  std::atomic<std::uint64_t> answered_{0};
  // A status request was answered: the peer is expected to close.
  bool statusAnswered_ = false;
  // What status reports read from other threads, set once the connection is established.
  mutable common::Mutex reportMutex_;
  std::shared_ptr<Connection> reported_ GUARDED_BY(reportMutex_);
  const char* reportedLink_ GUARDED_BY(reportMutex_) = "";
  Clock::time_point established_ GUARDED_BY(reportMutex_){};

  common::Mutex socketMutex_;
  bool socketOpen_ GUARDED_BY(socketMutex_) = true;
  // The socket while a thread of its own serves it, taken out of every asio context; what it was
  // made with, to put it back.
  std::optional<NativeHandle> detached_ GUARDED_BY(socketMutex_);
  Generic::socket::protocol_type protocol_{AF_UNIX, 0};
  // The same socket for the thread of its own, which alone uses it there and alone sets it.
  std::optional<NativeHandle> ownHandle_;
};

inline void ServerLink::Close() {
  if (std::shared_ptr<ServerConnection> connection = connection_.lock()) connection->Shutdown();
}

}  // namespace kov::proglibs::vorq::detail
