#pragma once

#include <cstdint>
#include <memory>

#include "datetime/idummy.hpp"
#include "datetime/interfacebrokers.hpp"
#include "vorq/bytestream.hpp"
#include "vorq/connectionhandler.hpp"
#include "vorq/objects.hpp"

namespace kov::iface::datetime {

// The server end of one remote IDummy object on one connection: decodes the requests that the
// runtime hands it, calls the implementation, builds the replies, and counts the references
// that the client end holds. Must be owned by a shared pointer made together with the object
// (InterfaceBroker::makeDummyStub): the release step needs the weak self-reference.
//
// No lock: the runtime runs the counting operations and the release step of one stub on one
// thread at a time.
class DummyStub : public ::kov::proglibs::vorq::IStub,
                  public std::enable_shared_from_this<DummyStub> {
 public:
  DummyStub(void* instancePointer, int objectId,
            std::shared_ptr<::kov::proglibs::vorq::ConnectionHandler> handler,
            std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IDummy> instance);
  ~DummyStub() override;
  DummyStub(const DummyStub&) = delete;
  DummyStub& operator=(const DummyStub&) = delete;

  int GetObjectId() override;
  void* GetInstancePointer() override;
  // A null reply for an unknown method id, after a fatal diagnostic.
  std::shared_ptr<::kov::proglibs::vorq::ByteStream> Receive(
      std::shared_ptr<::kov::proglibs::vorq::ByteStream> request,
      std::shared_ptr<::kov::proglibs::vorq::ConnectionHandler> handler) override;
  void IncreaseReferenceCount() override;
  // Returns the count left; the runtime drops the stub when it is 0 or less.
  int DecreaseReferenceCount(int count) override;
  bool LogCall(std::uint32_t call) override;

  std::shared_ptr<IDummy> getInstance();

 private:
  // Gives a client's released references back to the runtime, which applies them to this stub
  // and may drop it: nothing of the stub is read after this returns.
  void releaseReferences(int count);

  void* instancePointer_;
  int objectId_;
  std::shared_ptr<IDummy> instance_;
  std::shared_ptr<::kov::proglibs::vorq::ConnectionHandler> handler_;
  std::shared_ptr<InterfaceBrokers> brokers_;
  int referenceCount_;
  std::uint8_t moduleId_;
};

}  // namespace kov::iface::datetime
