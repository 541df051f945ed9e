// Uses the installed module the way a program would: makes and prints a DateTime, then offers an
// implementation of IDummy and calls it through a connection, client and server in this one
// process (the in-process backend), so that no server has to be running. Exits 0 when the call
// reached the implementation and the libraries it runs with are those of the headers it was built
// with.

#include <atomic>
#include <iostream>
#include <memory>
#include <string>

#include "datetime/module.hpp"
#include "datetime/version.hpp"
#include "vex/version.hpp"
#include "vorq/backend.hpp"
#include "vorq/version.hpp"

namespace dt = kov::iface::datetime;
namespace vorq = kov::proglibs::vorq;

namespace {

constexpr const char* kProgram = "datetime-consumer";

class Counter final : public dt::IDummy {
 public:
  void dummyMethod() override { calls_.fetch_add(1); }
  int Calls() const { return calls_.load(); }

  static void Serve(std::shared_ptr<Counter> self) { RegisterServer(std::move(self)); }
  static void Stop() { UnregisterServer(); }

 private:
  std::atomic<int> calls_{0};
};

}  // namespace

int main() {
  std::cout << kProgram << ": " << dt::DateTime(2024, 3, 7, 9, 5, 0) << "\n";
  std::cout << kProgram << ": datetime " << dt::LibraryVersion() << ", vorq "
            << vorq::LibraryVersion() << ", vex " << vex::LibraryVersion() << "\n";
  const std::string headers = DATETIME_VERSION_STRING;
  if (dt::LibraryVersion() != headers || vorq::LibraryVersion() != headers ||
      vex::LibraryVersion() != headers) {
    std::cerr << kProgram << ": built with the headers of " << headers << "\n";
    return 1;
  }

  vorq::SetBackend(vorq::MakeInProcessBackend());
  auto server = std::make_shared<Counter>();
  Counter::Serve(server);
  try {
    std::shared_ptr<dt::IDummy> client = dt::IDummy::Connect();
    client->dummyMethod();
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    Counter::Stop();
    return 1;
  }
  Counter::Stop();

  std::cout << kProgram << ": dummyMethod reached the server " << server->Calls() << " time(s)\n";
  return server->Calls() == 1 ? 0 : 1;
}
