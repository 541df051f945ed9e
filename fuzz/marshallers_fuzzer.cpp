// The codecs that read fields out of a peer's message: the runtime's String, the module's
// DateTime and its interface reference, on both ends of a real in-process connection (the
// reference means a stub of the reader's own on the server end and a proxy on the client end).
// A message is a run of fields of mixed kinds, read in order from one stream as a receiver
// would; each field read must consume exactly its own bytes and encode back to them.
//
// Input: byte 0 gives the number of fields (1 to 16), the next bytes say which codec reads
// each field and on which end, the rest is the message.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "datetime/datetime.hpp"
#include "datetime/datetimemarshaller.hpp"
#include "datetime/dummymarshaller.hpp"
#include "datetime/idummy.hpp"
#include "datetime/interfacebrokers.hpp"
#include "vex/vex.hpp"
#include "vorq/backend.hpp"
#include "vorq/bytestream.hpp"
#include "vorq/connector.hpp"
#include "vorq/errors.hpp"
#include "vorq/marshallers.hpp"
#include "vorq/objects.hpp"
#include "vorq/stats.hpp"

namespace datetime = kov::iface::datetime;
namespace vorq = kov::proglibs::vorq;

namespace {

constexpr const char* kService = "DATETIME-CODECS";

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "marshallers fuzzer: broken expectation: %s\n", what);
    std::abort();
  }
}

class Implementation final : public datetime::IDummy {
 public:
  void dummyMethod() override {}
};

// Answers nothing: object id 0 of the codec connection is never called.
class SilentStub final : public vorq::IStub {
 public:
  int GetObjectId() override { return 0; }
  void* GetInstancePointer() override { return nullptr; }
  std::shared_ptr<vorq::ByteStream> Receive(std::shared_ptr<vorq::ByteStream>,
                                            std::shared_ptr<vorq::ConnectionHandler>) override {
    return nullptr;
  }
  void IncreaseReferenceCount() override {}
  int DecreaseReferenceCount(int) override { return 0; }
  bool LogCall(std::uint32_t) override { return true; }
};

// Both ends of one connection, the server's end caught as the backend announces it.
class Peer final : public vorq::Connector {
 public:
  void Offer() {
    RegisterServerImpl(
        kService, false, "Silent", nullptr,
        [](void*, int, const std::shared_ptr<vorq::ConnectionHandler>&)
            -> std::shared_ptr<vorq::IStub> { return std::make_shared<SilentStub>(); },
        {"datetime"});
  }
  std::shared_ptr<vorq::ConnectionHandler> Open() {
    return ConnectImpl(kService, std::string(), {"datetime"});
  }
  void ClientConnected(std::shared_ptr<vorq::ConnectionHandler> handler) override {
    serverEnd = std::move(handler);
  }
  std::shared_ptr<vorq::ConnectionHandler> serverEnd;
};

struct World {
  World() {
    vorq::SetBackend(vorq::MakeInProcessBackend());
    peer = std::make_shared<Peer>();
    peer->Offer();
  }
  std::shared_ptr<Peer> peer;
  std::shared_ptr<datetime::InterfaceBrokers> brokers = datetime::MakeInterfaceBrokers();
};

World& TheWorld() {
  static World world;
  return world;
}

int IdOf(const std::uint8_t* bytes) {
  const std::uint32_t value =
      static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8U) |
      (static_cast<std::uint32_t>(bytes[2]) << 16U) | (static_cast<std::uint32_t>(bytes[3]) << 24U);
  int id = 0;
  std::memcpy(&id, &value, sizeof id);
  return id;
}

// Whatever `encode` writes into a fresh stream must be the bytes the field was read from.
template <typename Encode>
void CheckEncodesBack(const std::uint8_t* field, std::size_t size, Encode encode,
                      const char* what) {
  auto stream = std::make_shared<vorq::ByteStream>();
  encode(stream);
  Check(stream->Size() == size && std::memcmp(stream->Data(), field, size) == 0, what);
}

struct Ends {
  std::shared_ptr<vorq::ConnectionHandler> client;
  std::shared_ptr<vorq::ConnectionHandler> server;
  std::shared_ptr<datetime::IDummy> implementation;
  int stubId = 0;
  // Proxies decoded on the client end, by object id; held until the input is done.
  std::map<int, std::shared_ptr<datetime::IDummy>> proxies;
};

// Reads one field; false once the message has run out for that codec.
bool ReadField(std::uint8_t op, const std::shared_ptr<vorq::ByteStream>& message, Ends& ends,
               const std::shared_ptr<datetime::InterfaceBrokers>& brokers) {
  const bool onServer = (op & 4U) != 0;
  const std::shared_ptr<vorq::ConnectionHandler>& handler = onServer ? ends.server : ends.client;
  const std::size_t before = message->Position();
  const std::uint8_t* field = message->Data() + before;
  try {
    switch (op % 4) {
      case 0: {
        // Into a string of its own, or (bit 3) into one the message keeps, as a stub reads it.
        const std::string text = (op & 8U) != 0
                                     ? std::string(vorq::StringMarshaller::DecodeInStream(message))
                                     : vorq::StringMarshaller::Decode(message, handler);
        const std::size_t used = message->Position() - before;
        Check(used == 4 + text.size(), "a string used other bytes than its own");
        Check(vorq::StringMarshaller::SizeOf(text) == static_cast<int>(used), "string SizeOf");
        CheckEncodesBack(
            field, used, [&](auto s) { vorq::StringMarshaller::Encode(s, text, handler); },
            "a decoded string does not encode back to its bytes");
        break;
      }
      case 1: {
        const datetime::DateTime value =
            datetime::DateTimeMarshaller::Decode(message, handler, brokers);
        Check(message->Position() - before == 24, "a DateTime is not 24 bytes");
        CheckEncodesBack(
            field, 24,
            [&](auto s) { datetime::DateTimeMarshaller::Encode(s, value, handler, brokers); },
            "a decoded DateTime does not encode back to its bytes");
        break;
      }
      case 2: {
        std::shared_ptr<datetime::IDummy> decoded =
            datetime::DummyMarshaller::Decode(message, handler, brokers);
        Check(message->Position() - before == 4, "a reference is not 4 bytes");
        const int id = IdOf(field);
        if (onServer) {
          // Only the id of a stub of this end names an object here, and it is the object itself.
          Check(id == ends.stubId ? decoded == ends.implementation : decoded == nullptr,
                "the server end decoded a reference to something other than its own object");
        } else {
          Check(decoded != nullptr, "the client end made no proxy");
          auto* const proxy = dynamic_cast<vorq::IProxy*>(decoded.get());
          Check(proxy != nullptr && proxy->GetObjectId() == id,
                "the proxy stands for another object id");
          const auto known = ends.proxies.find(id);
          Check(known == ends.proxies.end() || known->second == decoded,
                "a held proxy was not found again for its id");
          ends.proxies[id] = decoded;
          CheckEncodesBack(
              field, 4,
              [&](auto s) { datetime::DummyMarshaller::Encode(s, decoded, handler, brokers); },
              "a decoded proxy does not encode back to its id");
        }
        break;
      }
      default:
        vorq::IntMarshaller::Decode(message, handler);
        Check(message->Position() - before == 4, "an Int is not 4 bytes");
        break;
    }
  } catch (const vorq::StreamError&) {
    // The message ended inside this field. Codecs that check a length first leave the stream
    // where it was.
    Check(op % 4 != 0 || message->Position() == before, "a rejected string consumed bytes");
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t fields = 1 + data[0] % 16;
  if (size < 1 + fields) return 0;
  World& world = TheWorld();
  // Failed reference decodes are reported as diagnostics; expected here, and noisy.
  vex::Capture diagnostics;
  {
    Ends ends;
    ends.client = world.peer->Open();
    ends.server = std::move(world.peer->serverEnd);
    Check(ends.server != nullptr && ends.server->IsServer() && !ends.client->IsServer(),
          "the two ends of the codec connection");
    // A reference to an object of the server end exists once the server has sent one.
    ends.implementation = std::make_shared<Implementation>();
    auto sent = std::make_shared<vorq::ByteStream>();
    datetime::DummyMarshaller::Encode(sent, ends.implementation, ends.server, world.brokers);
    ends.stubId = IdOf(sent->Data());

    auto message = std::make_shared<vorq::ByteStream>();
    message->Write(data + 1 + fields, static_cast<unsigned>(size - 1 - fields));
    for (std::size_t i = 0; i < fields; ++i) {
      if (!ReadField(data[1 + i], message, ends, world.brokers)) break;
    }
  }
  const vorq::RuntimeStats stats = vorq::GetRuntimeStats();
  Check(stats.connections == 0, "a connection outlived its holders");
  Check(stats.stubs == 0, "a stub outlived its connection");
  Check(stats.proxies == 0, "a proxy entry outlived its connection");
  return 0;
}
