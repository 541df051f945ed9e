// Uses a module built from the consumer's own description (greeter.idl, with the installed
// vorq_add_interface_module): offers an implementation of IGreeter and calls it through a
// connection in this one process. Exits 0 when the reply came back as the server wrote it.

#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "datetime/module.hpp"
#include "greeter/interfaces.hpp"
#include "vorq/backend.hpp"

namespace dt = kov::iface::datetime;
namespace greeter = consumer::greeter;
namespace vorq = kov::proglibs::vorq;

namespace {

class Greeter final : public greeter::IGreeter {
 public:
  std::string greet(const std::string& name, const dt::DateTime& when) override {
    std::ostringstream text;
    text << "hello " << name << " on day " << when.getDay();
    return text.str();
  }

  static void Serve(std::shared_ptr<Greeter> self) { RegisterServer(std::move(self)); }
  static void Stop() { UnregisterServer(); }
};

}  // namespace

int main() {
  vorq::SetBackend(vorq::MakeInProcessBackend());
  Greeter::Serve(std::make_shared<Greeter>());
  int status = 1;
  try {
    std::shared_ptr<greeter::IGreeter> client = greeter::IGreeter::Connect();
    const std::string reply = client->greet("consumer", dt::DateTime(2024, 3, 7, 9, 5, 0));
    std::cout << "greeter-consumer: " << reply << "\n";
    status = reply == "hello consumer on day 7" ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "greeter-consumer: " << e.what() << "\n";
  }
  Greeter::Stop();
  return status;
}
