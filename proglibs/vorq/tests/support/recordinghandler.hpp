#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/threadsafety.hpp"
#include "vorq/bytestream.hpp"
#include "vorq/connectionhandler.hpp"
#include "vorq/objects.hpp"

namespace kov::proglibs::vorq::testing {

// "05 00 00 00": the bytes in uppercase hexadecimal, separated by blanks.
std::string Hex(const std::vector<std::uint8_t>& bytes);
std::string Hex(const ByteStream& stream);
// A stream holding `bytes`, positioned at its first byte.
std::shared_ptr<ByteStream> StreamOf(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> BytesOf(const ByteStream& stream);

// A ConnectionHandler that records every call, in order, with its arguments, and does only what
// the test chose. Make it with std::make_shared (the factories it calls get it as the handler).
// Thread-safe; callbacks and factories run without its lock held.
class RecordingHandler : public ConnectionHandler,
                         public std::enable_shared_from_this<RecordingHandler> {
 public:
  enum class Op {
    Allocate,
    Send,
    Free,
    GetModuleId,
    IsServer,
    GetStub,
    GetOrCreateStub,
    GetOrCreateProxy,
    DecreaseStubReferenceCount,
    RemoveProxy,
  };

  struct Call {
    explicit Call(Op kind) : op(kind) {}
    Op op;
    // Allocate: the size. GetStub, GetOrCreateProxy, RemoveProxy: the object id.
    // GetOrCreateStub: the id of the stub returned. DecreaseStubReferenceCount: the count.
    int number = 0;
    // GetModuleId: the module name. GetOrCreateStub, DecreaseStubReferenceCount: the interface.
    // Send, Free: the stream's name ("alloc1" for the first stream Allocate gave, "reply1" for
    // the first reply Send gave, a name given by NameStream, "unknown" or "null").
    std::string name;
    // Send: the request's bytes as they were when it was sent.
    std::vector<std::uint8_t> bytes;
    // Send, Free: the stream. GetOrCreateStub: the instance pointer. Decrease...: the stub.
    const void* identity = nullptr;
    bool flag = false;  // Send: its boolean argument
    // GetOrCreateStub, GetOrCreateProxy: whether the factory was called.
    bool made = false;
    // GetStub, GetOrCreateStub, GetOrCreateProxy: whether something was returned.
    bool found = false;
  };
  // One line per call: "Allocate(9)", "Send(00 00 00 00 00 00 00 00 00, true)",
  // "Free(reply1)", "GetModuleId(datetime)", "IsServer", "GetStub(5)",
  // "GetOrCreateStub(Dummy) -> 5 made", "GetOrCreateProxy(7) -> found",
  // "DecreaseStubReferenceCount(2, Dummy)", "RemoveProxy(5)".
  static std::string Describe(const Call& call);

  using Replier = std::function<std::shared_ptr<ByteStream>(std::shared_ptr<ByteStream> request)>;

  explicit RecordingHandler(bool isServer = false);
  ~RecordingHandler() override;

  // What the handler does.
  void SetServer(bool isServer);
  void SetModuleId(std::uint8_t moduleId);  // what GetModuleId returns for every name
  void SetNextObjectId(int objectId);       // the id GetOrCreateStub gives its next new stub
  void SetCallFactories(bool call);         // false: GetOrCreate* only look up (may be empty)
  // Kept under `objectId` and under its instance pointer, as the runtime does.
  void AddStub(int objectId, std::shared_ptr<IStub> stub);
  // Kept weakly, as the runtime does: the table never keeps a proxy alive.
  void AddProxy(int objectId, const std::shared_ptr<IProxy>& proxy) EXCLUDES(mutex_);
  // Replies of Send, first queued first; with none queued, the replier decides; with no
  // replier, the reply is an empty stream.
  void QueueReply(const std::vector<std::uint8_t>& bytes);
  void SetReplier(Replier replier);
  // Every later call of `op` is recorded and then throws `error` (a ConnectionError if empty).
  void ThrowOn(Op op, std::exception_ptr error = nullptr);
  void StopThrowing(Op op);
  // Runs after each call is recorded and before the call does anything else.
  void OnCall(std::function<void(const Call&)> observer);
  void NameStream(const std::shared_ptr<ByteStream>& stream, const std::string& name);

  // What happened.
  std::vector<Call> Calls() const EXCLUDES(mutex_);
  std::vector<std::string> Log() const;
  std::vector<std::string> Log(Op op) const;  // the lines of one kind of call only
  int Count(Op op) const;
  void ClearLog();
  // Streams handed out by Allocate and by Send, in order.
  std::vector<std::shared_ptr<ByteStream>> Allocated() const;
  std::vector<std::shared_ptr<ByteStream>> Replies() const;
  std::shared_ptr<IStub> StubAt(int objectId) const EXCLUDES(mutex_);
  // Empties the tables. A stub holds its handler, so a test whose handler keeps stubs must call
  // this at its end, as the runtime does when a connection closes.
  void DropObjects();
  std::shared_ptr<IProxy> ProxyAt(int objectId) const EXCLUDES(mutex_);

  // ConnectionHandler
  std::shared_ptr<ByteStream> Allocate(int size) override;
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) override;
  void Free(std::shared_ptr<ByteStream> stream) override;
  std::uint8_t GetModuleId(std::string moduleName) override;
  bool IsServer() const override;
  std::shared_ptr<IStub> GetStub(int objectId) override;
  std::shared_ptr<IStub> GetOrCreateStub(void* instance, std::string interfaceName,
                                         StubFactory factory) override;
  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) override;
  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                  std::string interfaceName) override;
  void RemoveProxy(int objectId) override;

 private:
  // Records `call`, tells the observer and throws if the test asked for it. Returns the index
  // of the record, for calls that fill in their result later.
  std::size_t Record(const Call& call) const EXCLUDES(mutex_);
  void Update(std::size_t index, const std::function<void(Call&)>& change) const EXCLUDES(mutex_);
  std::string NameOf(const ByteStream* stream) const REQUIRES(mutex_);

  mutable common::Mutex mutex_;
  mutable std::vector<Call> calls_ GUARDED_BY(mutex_);
  bool isServer_ GUARDED_BY(mutex_);
  std::uint8_t moduleId_ GUARDED_BY(mutex_) = 1;
  int nextObjectId_ GUARDED_BY(mutex_) = 1;
  bool callFactories_ GUARDED_BY(mutex_) = true;
  std::map<int, std::shared_ptr<IStub>> stubs_ GUARDED_BY(mutex_);
  std::map<const void*, int> stubIds_ GUARDED_BY(mutex_);
  std::map<int, std::weak_ptr<IProxy>> proxies_ GUARDED_BY(mutex_);
  std::deque<std::vector<std::uint8_t>> replies_ GUARDED_BY(mutex_);
  Replier replier_ GUARDED_BY(mutex_);
  std::map<Op, std::exception_ptr> failures_ GUARDED_BY(mutex_);
  std::function<void(const Call&)> observer_ GUARDED_BY(mutex_);
  // Every stream seen, kept alive so that identities stay unique for the test's duration.
  std::vector<std::pair<std::shared_ptr<ByteStream>, std::string>> names_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<ByteStream>> allocated_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<ByteStream>> replyStreams_ GUARDED_BY(mutex_);
};

}  // namespace kov::proglibs::vorq::testing
