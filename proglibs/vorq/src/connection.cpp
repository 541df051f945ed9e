#include "connection.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "common/threadsafety.hpp"
#include "littleendian.hpp"
#include "log.hpp"
#include "runtimestats.hpp"
#include "streampool.hpp"
#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {
namespace {

// A request that a stub (the implementation behind it, mostly) failed, as a warning: a few in
// full, then one a second, for an implementation that fails every call or a client that sends
// nothing but broken requests must not flood the log.
void ReportFailedRequest(const Connection& connection, int objectId, const std::string& what) {
  static LogLimiter limiter;
  VORQ_WARNING_LIMITED(limiter, "a request to object " + std::to_string(objectId) + " of " +
                                    connection.Describe() + " failed: " + what);
}

// The thread that runs a factory of a connection, with the connection's table lock held. A
// factory that called back into the same table would deadlock; this turns that into an error
// instead. Only one factory of a connection runs at a time, under that lock.
using FactoryThread = std::atomic<std::thread::id>;

class FactoryScope {
 public:
  explicit FactoryScope(FactoryThread& thread) : thread_(thread) {
    thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  ~FactoryScope() { thread_.store(std::thread::id(), std::memory_order_relaxed); }
  FactoryScope(const FactoryScope&) = delete;
  FactoryScope& operator=(const FactoryScope&) = delete;

 private:
  FactoryThread& thread_;
};

// Relaxed is enough: the only value that can match is one this thread stored itself.
void CheckNotInFactory(const FactoryThread& thread) {
  if (thread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    throw Error("a stub or proxy factory called back into its connection's tables");
  }
}

}  // namespace

Link::~Link() = default;

struct Connection::State {
  struct StubEntry {
    std::shared_ptr<IStub> stub;
    void* instance = nullptr;
    std::string interfaceName;
    // False for stubs added under a fixed id (AddStub): they are found by id only.
    bool indexed = false;
  };
  using StubKey = std::pair<void*, std::string>;

  State(std::vector<std::string> moduleNames, std::weak_ptr<Connector> connector)
      : modules(std::move(moduleNames)), owner(std::move(connector)) {}

  // Fixed at construction and read without a lock: stub and proxy constructors ask for module
  // ids from inside their factories, while the table lock is held.
  const std::vector<std::string> modules;
  const std::weak_ptr<Connector> owner;

  std::atomic<bool> closed{false};
  // Kept here rather than in a thread_local, which a shared library reaches through a call into
  // the dynamic linker on every request.
  FactoryThread factoryThread{};

  mutable common::Mutex tableMutex;
  std::map<int, StubEntry> stubs GUARDED_BY(tableMutex);
  std::map<StubKey, int> stubIdsByInstance GUARDED_BY(tableMutex);
  std::map<int, std::weak_ptr<IProxy>> proxies GUARDED_BY(tableMutex);
  int nextObjectId GUARDED_BY(tableMutex) = 1;

  // A lock of its own, so that sending and describing also work from inside a factory, while the
  // table lock is held.
  mutable common::Mutex linkMutex;
  // Shared so that a Send can go on using the link while Close runs on another thread.
  std::shared_ptr<Link> link GUARDED_BY(linkMutex);
  // The same link for Send, read without the lock: it is set once and kept until the connection
  // is destroyed, and whoever calls Send holds the connection.
  std::atomic<ClientLink*> sendLink{nullptr};
  std::string description GUARDED_BY(linkMutex);
  std::string service GUARDED_BY(linkMutex);

  // Shared with the streams it hands out, which may outlive the connection.
  const std::shared_ptr<StreamPool> pool = std::make_shared<StreamPool>();

  int AllocateObjectId() REQUIRES(tableMutex) {
    // Ids start at 1 (0 belongs to the registration stub) and wrap around to 1 after the largest
    // int, skipping ids that are still in use, so a long-lived connection never hands out an id
    // twice at once.
    for (;;) {
      const int candidate = nextObjectId;
      nextObjectId = candidate == INT_MAX ? 1 : candidate + 1;
      if (stubs.find(candidate) == stubs.end()) {
        return candidate;
      }
    }
  }

  // Takes the entry of `objectId` out of both indexes; the caller releases it with no lock held.
  std::shared_ptr<IStub> EraseStub(std::map<int, StubEntry>::iterator it) REQUIRES(tableMutex) {
    std::shared_ptr<IStub> stub = std::move(it->second.stub);
    if (it->second.indexed) {
      stubIdsByInstance.erase(StubKey(it->second.instance, it->second.interfaceName));
    }
    stubs.erase(it);
    --Counters().stubs;
    return stub;
  }
};

Connection::Connection(Role role, std::vector<std::string> modules, std::weak_ptr<Connector> owner)
    : role_(role) {
  if (modules.size() > kMaxModules) {
    throw Error("a connection can agree on at most " + std::to_string(kMaxModules) + " module ids");
  }
  state_ = std::make_unique<State>(std::move(modules), std::move(owner));
  ++Counters().connections;
}

Connection::~Connection() {
  // shared_from_this() no longer works here, so Close tells the owner with an empty handler (see
  // CloseImpl). Nothing that can call back holds this connection any more: a stub that referred
  // to it would have kept it alive.
  Close();
}

void Connection::SetLink(std::unique_ptr<ClientLink> link) {
  ClientLink* const sender = link.get();
  Attach(std::shared_ptr<Link>(std::move(link)), sender);
}

void Connection::SetServerEnd(std::unique_ptr<Link> end) {
  Attach(std::shared_ptr<Link>(std::move(end)), nullptr);
}

void Connection::Attach(const std::shared_ptr<Link>& link, ClientLink* sender) {
  bool closeNow = false;
  {
    common::MutexLock lock(state_->linkMutex);
    if (state_->link) {
      throw Error("the connection has a link already");
    }
    state_->link = link;
    state_->sendLink.store(sender, std::memory_order_release);
    state_->description = link ? link->Describe() : std::string();
    closeNow = state_->closed.load();
  }
  // A link handed to a connection that was closed meanwhile must not stay open.
  if (closeNow && link) {
    link->Close();
  }
}

std::shared_ptr<ByteStream> Connection::Dispatch(std::shared_ptr<ByteStream> request) {
  if (!request) {
    throw RemoteError("empty request");
  }
  if (IsClosed()) {
    throw ConnectionError("request on a closed connection");
  }
  // Read in place, as IntMarshaller::Decode would: its copies of the stream's pointer would cost
  // two atomic updates of the count on every request.
  const int objectId = ToSigned(LoadLittleEndian32(request->Read(sizeof(std::uint32_t))));
  // Held for the whole of Receive: a release request makes the stub drop itself from the table
  // while its Receive is still running.
  std::shared_ptr<IStub> stub = GetStub(objectId);
  if (!stub) {
    throw RemoteError("no object with id " + std::to_string(objectId) + " on this connection");
  }
  std::shared_ptr<ByteStream> reply;
  try {
    reply = stub->Receive(std::move(request), shared_from_this());
  } catch (const std::exception& e) {
    // The client hears of it as a RemoteError; whoever runs the server must hear of it too.
    ReportFailedRequest(*this, objectId, e.what());
    throw;
  } catch (...) {
    ReportFailedRequest(*this, objectId, "an exception of unknown type");
    throw;
  }
  if (!reply) {
    throw RemoteError("object " + std::to_string(objectId) + " did not answer the request");
  }
  return reply;
}

void Connection::AddStub(int objectId, std::shared_ptr<IStub> stub,
                         const std::string& interfaceName) {
  if (!stub) {
    throw Error("no stub to keep under object id " + std::to_string(objectId));
  }
  CheckNotInFactory(state_->factoryThread);
  common::MutexLock lock(state_->tableMutex);
  if (state_->closed) {
    // Kept now, it would never be dropped: the stub refers back to this connection.
    throw ConnectionError("stub added to a closed connection");
  }
  State::StubEntry entry;
  entry.stub = std::move(stub);
  entry.interfaceName = interfaceName;
  if (!state_->stubs.emplace(objectId, std::move(entry)).second) {
    throw Error("object id " + std::to_string(objectId) + " is in use already");
  }
  ++Counters().stubs;
}

void Connection::Close() {
  if (state_->closed.exchange(true)) {
    return;
  }
  std::shared_ptr<Link> link;
  std::map<int, State::StubEntry> stubs;
  std::map<int, std::weak_ptr<IProxy>> proxies;
  {
    common::MutexLock lock(state_->linkMutex);
    link = state_->link;
  }
  {
    common::MutexLock lock(state_->tableMutex);
    stubs.swap(state_->stubs);
    state_->stubIdsByInstance.clear();
    proxies.swap(state_->proxies);
  }
  state_->pool->Close();
  Counters().stubs -= static_cast<long long>(stubs.size());
  Counters().proxies -= static_cast<long long>(proxies.size());
  --Counters().connections;

  // The link stays with the connection until it is destroyed: Close may run on the link's own
  // thread (the peer went away), which must not destroy the object it runs in.
  if (link) {
    link->Close();
  }
  // Released here, with no lock held: a stub's destructor releases an implementation whose own
  // destructor may call back into the runtime, also into this connection.
  stubs.clear();

  if (std::shared_ptr<Connector> owner = state_->owner.lock()) {
    // Empty when the close comes from the destructor.
    std::shared_ptr<Connection> self = weak_from_this().lock();
    try {
      owner->Disconnected(std::move(self));
    } catch (...) {
      // The owner's reaction cannot undo the close; a failure there must not escape a
      // destructor or the transport thread that reported the peer gone.
    }
  }
}

bool Connection::IsClosed() const {
  return state_->closed.load();
}

Connection::TableSizes Connection::Sizes() const {
  common::MutexLock lock(state_->tableMutex);
  return TableSizes{state_->stubs.size(), state_->proxies.size()};
}

std::size_t Connection::StubCountForTesting() const {
  CheckNotInFactory(state_->factoryThread);
  common::MutexLock lock(state_->tableMutex);
  return state_->stubs.size();
}

std::size_t Connection::ProxyCountForTesting() const {
  CheckNotInFactory(state_->factoryThread);
  common::MutexLock lock(state_->tableMutex);
  return state_->proxies.size();
}

void Connection::SetNextObjectIdForTesting(int objectId) {
  CheckNotInFactory(state_->factoryThread);
  common::MutexLock lock(state_->tableMutex);
  state_->nextObjectId = objectId > 0 ? objectId : 1;
}

void Connection::SetServiceName(std::string service) {
  common::MutexLock lock(state_->linkMutex);
  state_->service = std::move(service);
}

std::string Connection::ServiceName() const {
  common::MutexLock lock(state_->linkMutex);
  return state_->service;
}

std::string Connection::Describe() const {
  common::MutexLock lock(state_->linkMutex);
  return state_->description;
}

std::shared_ptr<ByteStream> Connection::Allocate(int size) {
  if (size < 0) {
    throw StreamError("stream of negative size " + std::to_string(size) + " requested");
  }
  return state_->pool->Take(static_cast<std::size_t>(size));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): the interface takes the stream by value
void Connection::Free(std::shared_ptr<ByteStream> stream) {
  // A stream goes back to the pool it came from when its last holder lets go of it, and this
  // reference is one: a caller that hands over its last reference gives the stream back now, one
  // that keeps a copy when it drops that. Nothing more to do here.
  stream.reset();
}

std::shared_ptr<ByteStream> Connection::Send(std::shared_ptr<ByteStream> request,
                                             bool /*waitForReply*/) {
  // Every request waits for its reply, whatever the flag says: a request that did not wait could
  // not report that the peer is gone or that the call failed, and would look like a success.
  if (!request) {
    throw Error("empty request");
  }
  ClientLink* const link = state_->sendLink.load(std::memory_order_acquire);
  if (!link && role_ == Role::Server && !IsClosed()) {
    throw ConnectionError("the server end of a connection sends no requests");
  }
  if (!link || IsClosed()) {
    throw ConnectionError("the connection is closed");
  }
  request->Rewind();
  std::shared_ptr<ByteStream> reply = link->Call(request);
  if (!reply) {
    throw ConnectionError("the transport brought no reply");
  }
  reply->Rewind();
  // The runtime keeps the request: it goes back to the pool for the next message once this, its
  // last holder as a rule, lets go of it, now that the link is done with it. The pool's lock
  // orders every use of a stream before the next caller that takes it out again, possibly on
  // another thread.
  return reply;
}

std::uint8_t Connection::GetModuleId(std::string moduleName) {
  const auto& modules = state_->modules;
  const auto it = std::find(modules.begin(), modules.end(), moduleName);
  if (it == modules.end()) {
    throw Error("module \"" + moduleName + "\" was not agreed on this connection");
  }
  return static_cast<std::uint8_t>(it - modules.begin() + 1);
}

bool Connection::IsServer() const {
  return role_ == Role::Server;
}

std::shared_ptr<IStub> Connection::GetStub(int objectId) {
  CheckNotInFactory(state_->factoryThread);
  common::MutexLock lock(state_->tableMutex);
  const auto it = state_->stubs.find(objectId);
  return it == state_->stubs.end() ? nullptr : it->second.stub;
}

std::shared_ptr<IStub> Connection::GetOrCreateStub(void* instance, std::string interfaceName,
                                                   StubFactory factory) {
  CheckNotInFactory(state_->factoryThread);
  common::MutexLock lock(state_->tableMutex);
  if (state_->closed) {
    throw ConnectionError("stub requested on a closed connection");
  }
  State::StubKey key(instance, std::move(interfaceName));
  const auto known = state_->stubIdsByInstance.find(key);
  if (known != state_->stubIdsByInstance.end()) {
    std::shared_ptr<IStub> stub = state_->stubs.at(known->second).stub;
    // Counted in the same step that hands the reference out, under the table lock, so that a
    // release arriving on another thread cannot drop the stub in between.
    stub->IncreaseReferenceCount();
    return stub;
  }
  if (!factory) {
    throw Error("no stub factory given");
  }
  const int objectId = state_->AllocateObjectId();
  std::shared_ptr<IStub> stub;
  {
    // The factory runs under the table lock so that it runs once per instance even when two
    // threads ask at the same time. Stub constructors only ask for module ids, which take no lock.
    FactoryScope scope(state_->factoryThread);
    stub = factory(instance, objectId, shared_from_this());
  }
  if (!stub) {
    throw Error("the stub factory made no stub");
  }
  State::StubEntry entry;
  entry.stub = stub;
  entry.instance = instance;
  entry.interfaceName = key.second;
  entry.indexed = true;
  state_->stubs.emplace(objectId, std::move(entry));
  state_->stubIdsByInstance.emplace(std::move(key), objectId);
  ++Counters().stubs;
  return stub;
}

std::shared_ptr<IProxy> Connection::GetOrCreateProxy(int objectId, ProxyFactory factory) {
  CheckNotInFactory(state_->factoryThread);
  common::MutexLock lock(state_->tableMutex);
  auto& proxies = state_->proxies;
  const auto known = proxies.find(objectId);
  if (known != proxies.end()) {
    // lock() fails once the proxy's destruction has begun, so a dying proxy is never counted
    // again; a new one takes its place below.
    if (std::shared_ptr<IProxy> proxy = known->second.lock()) {
      proxy->IncreaseReferenceCount();
      return proxy;
    }
  }
  if (!factory) {
    throw Error("no proxy factory given");
  }
  std::shared_ptr<IProxy> proxy;
  {
    FactoryScope scope(state_->factoryThread);
    proxy = factory(objectId, shared_from_this());
  }
  if (!proxy) {
    return nullptr;  // nothing to keep; the caller reports the failed decode
  }
  if (known != proxies.end()) {
    known->second = proxy;
  } else {
    proxies.emplace(objectId, proxy);
    ++Counters().proxies;
  }
  return proxy;
}

void Connection::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                            std::string /*interfaceName*/) {
  if (!stub) {
    throw Error("release of an empty stub");
  }
  CheckNotInFactory(state_->factoryThread);
  std::shared_ptr<IStub> dropped;
  {
    common::MutexLock lock(state_->tableMutex);
    // Under the table lock, like every other count operation on stubs, so that a release and a
    // hand-out of the same stub never interleave.
    const int remaining = stub->DecreaseReferenceCount(count);
    if (remaining <= 0) {
      // Found by identity, not by the id the stub reports: a stub that is no longer in the table
      // (the connection closed meanwhile) must not take a newer stub's entry with it.
      auto& stubs = state_->stubs;
      auto it = stubs.find(stub->GetObjectId());
      if (it == stubs.end() || it->second.stub != stub) {
        it = std::find_if(stubs.begin(), stubs.end(),
                          [&](const auto& entry) { return entry.second.stub == stub; });
      }
      if (it != stubs.end()) {
        dropped = state_->EraseStub(it);
      }
    }
  }
  // `dropped` and `stub` are released here or by the caller, with no lock held.
}

void Connection::RemoveProxy(int objectId) {
  CheckNotInFactory(state_->factoryThread);
  common::MutexLock lock(state_->tableMutex);
  const auto it = state_->proxies.find(objectId);
  // A live entry belongs to a newer proxy for the same id, made by a decode while the old one was
  // being destroyed; only the entry of a proxy that is gone is forgotten.
  if (it != state_->proxies.end() && it->second.expired()) {
    state_->proxies.erase(it);
    --Counters().proxies;
  }
}

}  // namespace kov::proglibs::vorq::detail
