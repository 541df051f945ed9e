// What a client can make a server do with request bytes alone: any object id, module id, method
// id and arguments, several requests in a row on one connection, dispatched by the runtime to
// the module's stubs. The server is the module's own (registered through IDummy), reached
// through the in-process backend, so every request runs on this thread and a failing input
// replays exactly.
//
// A request may fail (the caller sees a vorq::Error); it must not crash, leak or run into
// undefined behaviour, and once the client has gone the server must hold no connection and no
// stub any more.
//
// Input: a sequence of requests, each one length byte followed by that many request bytes (a
// last request that is cut short is sent as far as it goes).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "datetime/idummy.hpp"
#include "vex/vex.hpp"
#include "vorq/backend.hpp"
#include "vorq/connector.hpp"
#include "vorq/errors.hpp"
#include "vorq/stats.hpp"

namespace datetime = kov::iface::datetime;
namespace vorq = kov::proglibs::vorq;

namespace {

constexpr std::size_t kMaxRequests = 64;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "dispatch fuzzer: broken expectation: %s\n", what);
    std::abort();
  }
}

class CountingDummy final : public datetime::IDummy {
 public:
  void dummyMethod() override { ++calls; }
  long calls = 0;

  static void Offer(std::shared_ptr<CountingDummy> instance) {
    RegisterServer(std::move(instance));
  }
};

// A client that speaks raw bytes: the connection the module's proxies would use, without them.
class RawClient final : public vorq::Connector {
 public:
  std::shared_ptr<vorq::ConnectionHandler> Open() {
    return ConnectImpl("DATETIME", std::string(), {"datetime"});
  }
};

struct World {
  World() {
    vorq::SetBackend(vorq::MakeInProcessBackend());
    implementation = std::make_shared<CountingDummy>();
    CountingDummy::Offer(implementation);
    client = std::make_shared<RawClient>();
  }
  std::shared_ptr<CountingDummy> implementation;
  std::shared_ptr<RawClient> client;
};

World& TheWorld() {
  // Made once and kept to the end: setting up the server is not what is being fuzzed.
  static World world;
  return world;
}

// Method 2 as the module lays it out: the id in the runtime's Int form at offset 5, nothing
// after the 9-byte header.
bool IsDummyMethodCall(const std::uint8_t* request, std::size_t size) {
  return size == 9 && request[5] == 2 && request[6] == 0 && request[7] == 0 && request[8] == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& world = TheWorld();
  // Unsupported methods and bad references are reported as diagnostics; they are expected here
  // and would only flood the output.
  vex::Capture diagnostics;
  {
    const std::shared_ptr<vorq::ConnectionHandler> handler = world.client->Open();
    std::size_t offset = 0;
    for (std::size_t sent = 0; sent < kMaxRequests && offset < size; ++sent) {
      const std::size_t length = std::min<std::size_t>(data[offset], size - offset - 1);
      const std::uint8_t* bytes = data + offset + 1;
      offset += 1 + length;

      const std::shared_ptr<vorq::ByteStream> request = handler->Allocate(static_cast<int>(length));
      request->Write(bytes, static_cast<unsigned>(length));
      const long callsBefore = world.implementation->calls;
      try {
        const std::shared_ptr<vorq::ByteStream> reply = handler->Send(request, true);
        Check(reply != nullptr, "Send returned no reply");
        if (IsDummyMethodCall(bytes, length)) {
          Check(reply->Size() == 0, "the reply to dummyMethod is not empty");
          Check(world.implementation->calls == callsBefore + 1,
                "an answered dummyMethod call did not reach the implementation once");
        }
        handler->Free(reply);
      } catch (const vorq::RemoteError&) {
        // The server said no: the request named nothing, or its stub could not read it.
      }
    }
  }
  // The client has let its connection go: the server end and every stub it held must be gone.
  const vorq::RuntimeStats stats = vorq::GetRuntimeStats();
  Check(stats.connections == 0, "a connection outlived its client");
  Check(stats.stubs == 0, "a stub outlived its connection");
  Check(stats.proxies == 0, "a proxy entry outlived its connection");
  return 0;
}
