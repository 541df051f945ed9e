/*
 * Calls are logged as Call records and answered from the tables, queue and flags that the test
 * filled in. Each handler operation passes through Record before it acts, so a call made to throw
 * leaves its record and changes nothing else. Lookups whose result is known only later keep the
 * index Record returned and complete the entry through Update. The mutex is held in short sections
 * and released before the observer, the replier or a factory runs, so that these can call back
 * into the handler. Streams get names as they appear, and Send and Free look those names up for
 * the log.
 */
#include "recordinghandler.hpp"

#include <cstdio>
#include <utility>

#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::testing {

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    // Two digits and the terminating zero need three characters. The width in the format pads
    // small values: 5 becomes "05", 171 becomes "AB".
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(byte));
    if (!text.empty()) {
      text += ' ';
    }
    text += digits;
  }
  return text;
}

std::string Hex(const ByteStream& stream) {
  return Hex(BytesOf(stream));
}

std::shared_ptr<ByteStream> StreamOf(const std::vector<std::uint8_t>& bytes) {
  auto stream = std::make_shared<ByteStream>(bytes.size());
  // The data pointer of an empty vector may be null, so nothing is written in that case.
  if (!bytes.empty()) {
    stream->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
  }
  return stream;
}

std::vector<std::uint8_t> BytesOf(const ByteStream& stream) {
  // A copy, so later writes to the stream do not change the result.
  return std::vector<std::uint8_t>(stream.Data(), stream.Data() + stream.Size());
}

std::string RecordingHandler::Describe(const Call& call) {
  switch (call.op) {
    case Op::Allocate:
      return "Allocate(" + std::to_string(call.number) + ")";
    case Op::Send:
      return "Send(" + Hex(call.bytes) + (call.flag ? ", true)" : ", false)");
    case Op::Free:
      return "Free(" + call.name + ")";
    case Op::GetModuleId:
      return "GetModuleId(" + call.name + ")";
    case Op::IsServer:
      return "IsServer";
    case Op::GetStub:
      return "GetStub(" + std::to_string(call.number) + ")";
    case Op::GetOrCreateStub:
      // The id is printed only if a stub was returned. With a factory that gave null the line ends
      // in "none", although an id was used up.
      return "GetOrCreateStub(" + call.name + ") -> " +
             (call.found ? std::to_string(call.number) + (call.made ? " made" : " found")
                         : std::string("none"));
    case Op::GetOrCreateProxy:
      return "GetOrCreateProxy(" + std::to_string(call.number) + ") -> " +
             (call.found ? (call.made ? "made" : "found") : "none");
    case Op::DecreaseStubReferenceCount:
      return "DecreaseStubReferenceCount(" + std::to_string(call.number) + ", " + call.name + ")";
    case Op::RemoveProxy:
      return "RemoveProxy(" + std::to_string(call.number) + ")";
  }
  return "?";
}

RecordingHandler::RecordingHandler(bool isServer) : isServer_(isServer) {}

RecordingHandler::~RecordingHandler() = default;

void RecordingHandler::SetServer(bool isServer) {
  const common::MutexLock lock(mutex_);
  isServer_ = isServer;
}

void RecordingHandler::SetModuleId(std::uint8_t moduleId) {
  const common::MutexLock lock(mutex_);
  moduleId_ = moduleId;
}

void RecordingHandler::SetNextObjectId(int objectId) {
  const common::MutexLock lock(mutex_);
  nextObjectId_ = objectId;
}

void RecordingHandler::SetCallFactories(bool call) {
  const common::MutexLock lock(mutex_);
  callFactories_ = call;
}

void RecordingHandler::AddStub(int objectId, std::shared_ptr<IStub> stub) {
  const common::MutexLock lock(mutex_);
  // An empty stub has no instance pointer to file. It is stored under its id only, and StubAt then
  // answers as for an unknown id. The pointer must be read before the stub is moved below.
  if (stub) {
    stubIds_[stub->GetInstancePointer()] = objectId;
  }
  stubs_[objectId] = std::move(stub);
}

void RecordingHandler::AddProxy(int objectId, const std::shared_ptr<IProxy>& proxy) {
  const common::MutexLock lock(mutex_);
  proxies_[objectId] = proxy;
}

void RecordingHandler::QueueReply(const std::vector<std::uint8_t>& bytes) {
  const common::MutexLock lock(mutex_);
  // Kept as bytes; Send builds a new stream from them, so no two queued replies share one.
  replies_.push_back(bytes);
}

void RecordingHandler::SetReplier(Replier replier) {
  const common::MutexLock lock(mutex_);
  replier_ = std::move(replier);
}

void RecordingHandler::ThrowOn(Op op, std::exception_ptr error) {
  // A null pointer would read as no failure in Record, hence the default error.
  if (!error) {
    error = std::make_exception_ptr(ConnectionError("recorded failure"));
  }
  const common::MutexLock lock(mutex_);
  failures_[op] = std::move(error);
}

void RecordingHandler::StopThrowing(Op op) {
  const common::MutexLock lock(mutex_);
  failures_.erase(op);
}

void RecordingHandler::OnCall(std::function<void(const Call&)> observer) {
  const common::MutexLock lock(mutex_);
  // An empty function switches the observer off.
  observer_ = std::move(observer);
}

void RecordingHandler::NameStream(const std::shared_ptr<ByteStream>& stream,
                                  const std::string& name) {
  const common::MutexLock lock(mutex_);
  // NameOf takes the first match, so a stream that already has a name, such as "alloc1", keeps it.
  names_.emplace_back(stream, name);
}

std::vector<RecordingHandler::Call> RecordingHandler::Calls() const {
  const common::MutexLock lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingHandler::Log() const {
  std::vector<std::string> lines;
  for (const Call& call : Calls()) {
    lines.push_back(Describe(call));
  }
  return lines;
}

std::vector<std::string> RecordingHandler::Log(Op op) const {
  std::vector<std::string> lines;
  for (const Call& call : Calls()) {
    if (call.op == op) {
      lines.push_back(Describe(call));
    }
  }
  return lines;
}

int RecordingHandler::Count(Op op) const {
  return static_cast<int>(Log(op).size());
}

void RecordingHandler::ClearLog() {
  const common::MutexLock lock(mutex_);
  // Stream numbering goes on, because the lists of allocated and reply streams are kept: after
  // "alloc1" and a clear, the next is "alloc2". Indexes from Record no longer match, so this must
  // not run while a lookup is still to be completed.
  calls_.clear();
}

std::vector<std::shared_ptr<ByteStream>> RecordingHandler::Allocated() const {
  const common::MutexLock lock(mutex_);
  return allocated_;
}

std::vector<std::shared_ptr<ByteStream>> RecordingHandler::Replies() const {
  const common::MutexLock lock(mutex_);
  return replyStreams_;
}

std::shared_ptr<IStub> RecordingHandler::StubAt(int objectId) const {
  const common::MutexLock lock(mutex_);
  const auto found = stubs_.find(objectId);
  return found == stubs_.end() ? nullptr : found->second;
}

void RecordingHandler::DropObjects() {
  std::map<int, std::shared_ptr<IStub>> stubs;
  {
    const common::MutexLock lock(mutex_);
    stubs.swap(stubs_);
    // Both stub tables must go together: an id left here would make GetOrCreateStub find an entry
    // without a stub and not call the factory. The next object id is not reset.
    stubIds_.clear();
    proxies_.clear();
  }
  // Released here, with no lock held: a stub's destructor may call back.
}

std::shared_ptr<IProxy> RecordingHandler::ProxyAt(int objectId) const {
  const common::MutexLock lock(mutex_);
  const auto found = proxies_.find(objectId);
  // Null for an unknown id and also for a proxy that has died, whose entry may still be in the
  // table.
  return found == proxies_.end() ? nullptr : found->second.lock();
}

std::size_t RecordingHandler::Record(const Call& call) const {
  std::size_t index = 0;
  std::function<void(const Call&)> observer;
  std::exception_ptr failure;
  {
    const common::MutexLock lock(mutex_);
    // Taken before the append, so it is the position of the new record: 0 for the first call.
    index = calls_.size();
    calls_.push_back(call);
    observer = observer_;
    const auto found = failures_.find(call.op);
    if (found != failures_.end()) {
      failure = found->second;
    }
  }
  // The observer comes before the throw, so it sees failing calls too. It gets the call as it was
  // made, with the result fields still at their defaults.
  if (observer) {
    observer(call);
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  return index;
}

void RecordingHandler::Update(std::size_t index, const std::function<void(Call&)>& change) const {
  const common::MutexLock lock(mutex_);
  // The change runs with the lock held, so it should only assign fields and not call the handler.
  // An index beyond the end of the log makes at() throw.
  change(calls_.at(index));
}

std::string RecordingHandler::NameOf(const ByteStream* stream) const {
  if (stream == nullptr) {
    return "null";
  }
  for (const auto& [known, name] : names_) {
    if (known.get() == stream) {
      return name;
    }
  }
  return "unknown";
}

std::shared_ptr<ByteStream> RecordingHandler::Allocate(int size) {
  Call call(Op::Allocate);
  call.number = size;
  Record(call);
  // A negative size is logged as given but the stream is made with 0.
  auto stream = std::make_shared<ByteStream>(size > 0 ? static_cast<std::size_t>(size) : 0U);
  const common::MutexLock lock(mutex_);
  allocated_.push_back(stream);
  // Numbered after the append, so the first is "alloc1". An Allocate that throws uses up no
  // number.
  names_.emplace_back(stream, "alloc" + std::to_string(allocated_.size()));
  return stream;
}

std::shared_ptr<ByteStream> RecordingHandler::Send(std::shared_ptr<ByteStream> request,
                                                   bool waitForReply) {
  Call call(Op::Send);
  call.identity = request.get();
  call.flag = waitForReply;
  // A null request is logged with no bytes, as "Send(, true)", and with the name "null".
  if (request) {
    call.bytes = BytesOf(*request);
  }
  {
    const common::MutexLock lock(mutex_);
    call.name = NameOf(request.get());
  }
  // If this throws, the queued reply stays for the next Send.
  Record(call);

  std::shared_ptr<ByteStream> reply;
  Replier replier;
  {
    const common::MutexLock lock(mutex_);
    // The boolean argument is only recorded: a Send that does not wait takes a reply from the
    // queue as well.
    if (!replies_.empty()) {
      reply = StreamOf(replies_.front());
      replies_.pop_front();
    } else {
      replier = replier_;
    }
  }
  if (!reply) {
    // Called without the lock. A null result from the replier is passed on to the caller, but is
    // neither named nor listed among the replies.
    reply = replier ? replier(request) : std::make_shared<ByteStream>();
  }
  const common::MutexLock lock(mutex_);
  if (reply) {
    replyStreams_.push_back(reply);
    // A replier that returns the request itself adds to the reply count, but the log goes on using
    // the name the stream had before.
    names_.emplace_back(reply, "reply" + std::to_string(replyStreams_.size()));
  }
  return reply;
}

void RecordingHandler::Free(std::shared_ptr<ByteStream> stream) {
  Call call(Op::Free);
  call.identity = stream.get();
  {
    const common::MutexLock lock(mutex_);
    call.name = NameOf(stream.get());
  }
  // Nothing is released here: a stream that has a name stays alive through the list of names.
  Record(call);
}

std::uint8_t RecordingHandler::GetModuleId(std::string moduleName) {
  Call call(Op::GetModuleId);
  call.name = std::move(moduleName);
  Record(call);
  const common::MutexLock lock(mutex_);
  return moduleId_;
}

bool RecordingHandler::IsServer() const {
  Record(Call(Op::IsServer));
  const common::MutexLock lock(mutex_);
  return isServer_;
}

std::shared_ptr<IStub> RecordingHandler::GetStub(int objectId) {
  Call call(Op::GetStub);
  call.number = objectId;
  const std::size_t index = Record(call);
  auto stub = StubAt(objectId);
  // The log line does not show this result; a test reads it from Calls.
  Update(index, [&](Call& recorded) { recorded.found = stub != nullptr; });
  return stub;
}

std::shared_ptr<IStub> RecordingHandler::GetOrCreateStub(void* instance, std::string interfaceName,
                                                         StubFactory factory) {
  Call call(Op::GetOrCreateStub);
  call.identity = instance;
  call.name = interfaceName;
  const std::size_t index = Record(call);

  std::shared_ptr<IStub> stub;
  int objectId = 0;
  bool callFactory = false;
  {
    const common::MutexLock lock(mutex_);
    // The instance pointer alone decides: the same instance asked for under another interface name
    // gets the same stub.
    const auto found = stubIds_.find(instance);
    if (found != stubIds_.end()) {
      objectId = found->second;
      stub = stubs_[objectId];
    } else if (callFactories_) {
      callFactory = true;
      // Reserved before the factory runs, since the factory needs it. Starting from 1, two new
      // instances get 1 and 2, while finding a known one uses up no id.
      objectId = nextObjectId_++;
    }
  }
  if (callFactory) {
    stub = factory(instance, objectId, shared_from_this());
    const common::MutexLock lock(mutex_);
    // A null result is stored too, so the next call for this instance finds the entry and returns
    // null without calling the factory again.
    stubs_[objectId] = stub;
    stubIds_[instance] = objectId;
  }
  Update(index, [&](Call& recorded) {
    recorded.number = objectId;
    // True whenever the factory was called, even if it returned null.
    recorded.made = callFactory;
    recorded.found = stub != nullptr;
  });
  return stub;
}

std::shared_ptr<IProxy> RecordingHandler::GetOrCreateProxy(int objectId, ProxyFactory factory) {
  Call call(Op::GetOrCreateProxy);
  call.number = objectId;
  const std::size_t index = Record(call);

  // The strong pointer keeps a proxy that was found alive until it reaches the caller.
  std::shared_ptr<IProxy> proxy = ProxyAt(objectId);
  bool callFactory = false;
  if (!proxy) {
    const common::MutexLock lock(mutex_);
    callFactory = callFactories_;
  }
  if (callFactory) {
    proxy = factory(objectId, shared_from_this());
    // The table holds it weakly, so the caller has to keep the result. If proxy 7 is dropped, the
    // next request for 7 calls the factory again.
    AddProxy(objectId, proxy);
  }
  Update(index, [&](Call& recorded) {
    recorded.made = callFactory;
    recorded.found = proxy != nullptr;
  });
  return proxy;
}

void RecordingHandler::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                                  std::string interfaceName) {
  Call call(Op::DecreaseStubReferenceCount);
  call.identity = stub.get();
  call.number = count;
  call.name = std::move(interfaceName);
  // Only recorded: whatever the count, the stub stays in the table.
  Record(call);
}

void RecordingHandler::RemoveProxy(int objectId) {
  Call call(Op::RemoveProxy);
  call.number = objectId;
  Record(call);
  const common::MutexLock lock(mutex_);
  // Forgets the entry but does not end the proxy, which its holders keep alive. An unknown id is
  // ignored.
  proxies_.erase(objectId);
}

}  // namespace kov::proglibs::vorq::testing
