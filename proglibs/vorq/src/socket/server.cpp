#include "socket/server.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "log.hpp"
#include "socket/endpoint.hpp"
#include "socket/frame.hpp"
#include "socket/handshake.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// How long the accept thread sleeps in poll before it looks at its stop flag.
constexpr std::chrono::milliseconds kAcceptPoll{100};
// An error text longer than this is cut: it is for a human, and the client may have a small limit.
constexpr std::size_t kMaxErrorText = 4096;

// The server end's link: the server never sends requests, and closing it wakes the connection's
// thread out of its read.
class SocketServerLink final : public Link {
 public:
  SocketServerLink(std::shared_ptr<Socket> socket, std::string description)
      : socket_(std::move(socket)), description_(std::move(description)) {}

  std::shared_ptr<ByteStream> Call(std::shared_ptr<ByteStream> /*request*/) override {
    throw ConnectionError("the server end of a connection sends no requests");
  }
  void Close() override { socket_->Shutdown(); }
  std::string Describe() const override { return description_; }

 private:
  std::shared_ptr<Socket> socket_;
  const std::string description_;
};

void WriteFrame(Socket& socket, FrameKind kind, std::uint32_t id, const std::uint8_t* data,
                std::size_t size) {
  FrameHeader header;
  header.kind = kind;
  header.requestId = id;
  header.length = static_cast<std::uint32_t>(size);
  socket.WriteFrame(header, data);
}

void WriteError(Socket& socket, std::uint32_t id, std::string text) {
  if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
  WriteFrame(socket, FrameKind::Error, id, reinterpret_cast<const std::uint8_t*>(text.data()),
             text.size());
}

void Refuse(Socket& socket, const std::string& peer, const Registration& registration,
            const std::string& why) {
  VORQ_WARNING("connection from " + peer + " to " + registration.service + " refused: " + why);
  socket.Shutdown();
}

// The server's end of the handshake, up to the ack: who the peer is, then its frames through
// ServerHandshake within kHandshakeTimeout in all. The peer's hello, or empty when the peer was
// refused (told why, and its socket shut) or left.
std::optional<Hello> Handshake(Socket& socket, FrameReader& reader,
                               const std::shared_ptr<Registration>& registration,
                               const std::string& peer) {
  std::string why;
  if (!PeerAllowed(socket, why)) {
    Refuse(socket, peer, *registration, why);
    return std::nullopt;
  }
  ServerHandshake handshake(registration, !socket.IsUnix());
  const Deadline deadline = Clock::now() + kHandshakeTimeout;
  for (bool first = true;; first = false) {
    FrameReader::Frame frame;
    const FrameReader::Status status =
        reader.Next(socket, kMaxHandshakeBytes, deadline, frame, why);
    if (status == FrameReader::Status::End) {
      // A liveness probe or a client that gave up: nothing to report but a trace.
      VORQ_TRACE("connection from " + peer + " closed " + (first ? "before" : "during") +
                 " its handshake");
      socket.Shutdown();
      return std::nullopt;
    }
    if (status == FrameReader::Status::Timeout) {
      why = "no handshake within " + std::to_string(kHandshakeTimeout.count()) + " s";
    }
    if (status != FrameReader::Status::Frame) {
      Refuse(socket, peer, *registration, why);
      return std::nullopt;
    }
    ServerHandshake::Step step =
        handshake.OnFrame(frame.header, frame.payload->Data(), frame.payload->Size());
    // The ack goes out once the connection is set up (Establish).
    if (step.verdict == ServerHandshake::Verdict::Accept) return handshake.ClientHello();
    for (const std::vector<std::uint8_t>& bytes : step.send) {
      const HeaderResult header = DecodeHeader(bytes.data(), bytes.size(), kMaxHandshakeBytes);
      socket.WriteFrame(header.header, bytes.data() + kFrameHeaderSize);
    }
    if (step.verdict == ServerHandshake::Verdict::Refuse) {
      Refuse(socket, peer, *registration, step.logReason);
      return std::nullopt;
    }
  }
}

// Makes `connection`, the server end for an accepted hello, ready to serve: its link, the stub
// that answers object id 0, then the owner and the client are told. False when the peer was
// refused instead; the caller closes the connection whatever happens, also when this throws.
bool Establish(const std::shared_ptr<Connection>& connection, const std::shared_ptr<Socket>& socket,
               Registration& registration, const std::string& peer,
               std::atomic<bool>& established) {
  connection->SetServiceName(registration.service);
  connection->SetLink(std::make_unique<SocketServerLink>(socket, peer));
  const Registration::StubOutcome outcome = registration.AddObjectZeroStub(connection);
  if (outcome == Registration::StubOutcome::Withdrawn) {
    Refuse(*socket, peer, registration, "the service is no longer offered");
    return false;
  }
  if (outcome == Registration::StubOutcome::NoStub) {
    Refuse(*socket, peer, registration, "the server made no stub for the connection");
    return false;
  }
  established = true;
  if (std::shared_ptr<Connector> owner = registration.owner.lock()) {
    owner->ClientConnected(connection);
  }
  SendHelloAck(*socket, registration.checksum);
  VORQ_TRACE("client " + peer + " connected to " + registration.service);
  return true;
}

// Runs one request and writes its reply, or an error reply when it failed.
void Answer(Socket& socket, Connection& connection, FrameReader::Frame& request,
            std::uint32_t maxFrameBytes) {
  std::shared_ptr<ByteStream> reply;
  std::string failure;
  try {
    reply = connection.Dispatch(std::move(request.payload));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the request failed with an exception of unknown type";
  }
  if (reply && reply->Size() > maxFrameBytes) {
    failure = "reply of " + std::to_string(reply->Size()) + " bytes exceeds the limit of " +
              std::to_string(maxFrameBytes);
  }
  if (failure.empty()) {
    WriteFrame(socket, FrameKind::Reply, request.header.requestId, reply->Data(), reply->Size());
    connection.Free(std::move(reply));
  } else {
    WriteError(socket, request.header.requestId, failure);
  }
}

// The request loop of an established connection, until the client leaves or sends what no
// client may.
void ServeRequests(Socket& socket, FrameReader& reader, Connection& connection,
                   const Registration& registration, const std::string& peer,
                   std::uint32_t maxFrameBytes) {
  FrameReader::Frame frame;
  std::string why;
  for (;;) {
    const FrameReader::Status status = reader.Next(socket, maxFrameBytes, Deadline(), frame, why);
    if (status == FrameReader::Status::End) {
      VORQ_TRACE("client " + peer + " left " + registration.service);
      return;
    }
    if (status == FrameReader::Status::Invalid) {
      VORQ_WARNING("connection from " + peer + " closed: " + why);
      return;
    }
    if (frame.header.kind != FrameKind::Request) {
      VORQ_WARNING("connection from " + peer + " closed: frame of kind " +
                   std::to_string(static_cast<int>(frame.header.kind)) +
                   " where a request belongs");
      return;
    }
    Answer(socket, connection, frame, maxFrameBytes);
  }
}

}  // namespace

ServerConnections::ServerConnections(const Settings& settings) : settings_(settings) {}

ServerConnections::~ServerConnections() {
  CloseAll();
}

void ServerConnections::ReapLocked(std::vector<std::thread>& done) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->finished) {
      done.push_back(std::move((*it)->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ServerConnections::Adopt(std::unique_ptr<Socket> socket,
                              std::shared_ptr<Registration> registration) {
  std::shared_ptr<Socket> shared(std::move(socket));
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ReapLocked(done);
    const auto handshaking = static_cast<std::size_t>(std::count_if(
        workers_.begin(), workers_.end(), [](const auto& w) { return !w->established; }));
    const std::size_t open = workers_.size() - handshaking;
    if (closing_) {
      shared->Shutdown();
    } else if (open >= settings_.maxConnections) {
      VORQ_WARNING("connection from " + shared->Describe() + " to " + registration->service +
                   " refused: " + std::to_string(open) + " connections open, the limit is " +
                   std::to_string(settings_.maxConnections));
      shared->Shutdown();
    } else if (handshaking >= kMaxHandshakingConnections) {
      VORQ_WARNING("connection from " + shared->Describe() + " to " + registration->service +
                   " refused: " + std::to_string(handshaking) +
                   " connections still in their handshake");
      shared->Shutdown();
    } else {
      auto worker = std::make_shared<Worker>();
      worker->socket = shared;
      workers_.push_back(worker);
      try {
        worker->thread = std::thread(&ServerConnections::Serve, worker, shared, registration,
                                     settings_.maxFrameBytes);
      } catch (const std::exception& e) {
        workers_.pop_back();
        VORQ_WARNING("connection from " + shared->Describe() + " refused: no thread (" + e.what() +
                     ")");
        shared->Shutdown();
      }
    }
  }
  for (auto& thread : done) thread.join();
}

void ServerConnections::CloseAll() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    for (auto& worker : workers_) worker->socket->Shutdown();
    for (auto& worker : workers_) threads.push_back(std::move(worker->thread));
    workers_.clear();
  }
  for (auto& thread : threads) {
    if (!thread.joinable()) continue;
    // Closing from inside one of our own connections (a stub that tore the server down) cannot
    // wait for itself; that thread ends on its own once its socket is shut.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  closing_ = false;
}

void ServerConnections::Serve(std::shared_ptr<Worker> worker, std::shared_ptr<Socket> socket,
                              std::shared_ptr<Registration> registration,
                              std::uint32_t maxFrameBytes) {
  const std::string peer = socket->Describe();
  std::shared_ptr<Connection> connection;
  try {
    FrameReader reader;
    const std::optional<Hello> hello = Handshake(*socket, reader, registration, peer);
    if (hello) {
      connection = std::make_shared<Connection>(Connection::Role::Server, hello->modules,
                                                registration->owner);
      if (!Establish(connection, socket, *registration, peer, worker->established)) {
        connection->Close();
        connection.reset();
      }
    }
    if (connection) {
      // Requests arrive in streams of the connection's pool: the stub hands each back with Free,
      // and the next request reuses it instead of allocating.
      reader.SetStreamSource(
          [&connection](std::size_t size) { return connection->Allocate(static_cast<int>(size)); });
      ServeRequests(*socket, reader, *connection, *registration, peer, maxFrameBytes);
    }
  } catch (const ConnectionError& e) {
    VORQ_TRACE("connection from " + peer + " lost: " + e.what());
  } catch (const std::exception& e) {
    VORQ_WARNING("connection from " + peer + " closed: " + e.what());
  } catch (...) {
    VORQ_WARNING("connection from " + peer + " closed: unknown exception");
  }
  // Drops the connection's stubs now, which releases what they hold, and tells the owner.
  if (connection) connection->Close();
  socket->Shutdown();
  connection.reset();
  worker->finished = true;
}

ServiceListener::ServiceListener(std::unique_ptr<Listener> listener,
                                 std::shared_ptr<Registration> registration,
                                 std::shared_ptr<ServerConnections> connections)
    : listener_(std::move(listener)),
      bound_(listener_->Bound()),
      registration_(std::move(registration)),
      connections_(std::move(connections)),
      thread_(&ServiceListener::Run, this) {}

ServiceListener::~ServiceListener() {
  Stop();
}

void ServiceListener::Stop() {
  registration_->Withdraw();
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  listener_->Close();
}

void ServiceListener::Run() {
  while (!stop_.load()) {
    // Nothing may end this thread but Stop: a failure to take one connection in (no memory, no
    // descriptor) costs that connection only, and the next is tried after a pause.
    try {
      std::unique_ptr<Socket> socket = listener_->Accept(kAcceptPoll);
      if (socket && !stop_.load()) connections_->Adopt(std::move(socket), registration_);
    } catch (...) {
      std::this_thread::sleep_for(kAcceptPoll);
    }
  }
}

}  // namespace kov::proglibs::vorq::detail
