// Offers the AGENDA service (interfaces/agenda, made from its description): says where it
// listens, and on SIGINT or SIGTERM withdraws the service, closes the connections left, says how
// many entries the agenda holds and how many entry objects are still alive, and exits.

#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agendaservice.hpp"
#include "cli.hpp"
#include "projectversion.hpp"
#include "vorq/backend.hpp"
#include "vorq/errors.hpp"
#include "vorq/events.hpp"
#include "vorq/lifetime.hpp"
#include "vorq/socketbackend.hpp"

namespace vorq = kov::proglibs::vorq;

namespace {

constexpr const char* kProgram = "agenda-server";

}  // namespace

int main(int argc, char** argv) {
  std::string endpoint;
  cli::Parser parser(kProgram, project::kVersion);
  examples::AddEndpointOption(parser,
                              std::string("serve at E (") + examples::kEndpointForms +
                                  ") instead of the per-user default location;\nwith "
                                  "tcp:HOST:0 the system picks the port",
                              endpoint);
  parser.Epilogue(
      "Keeps an agenda of entries for its clients (agenda-client). Stops on SIGINT or SIGTERM\n"
      "(Ctrl-C) and says how many entries are left and how many entry objects are alive.\n");
  if (const std::optional<int> code = parser.Parse(argc, argv)) return *code;

#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::mutex mutex;
  std::string listening;
  vorq::SetEventSink([&](const vorq::ConnectionEvent& event) {
    if (event.kind == vorq::ConnectionEvent::Kind::ServiceStarted) {
      const std::lock_guard<std::mutex> lock(mutex);
      listening = event.endpoint;
    }
  });
  auto service = std::make_shared<examples::AgendaService>();
  try {
    vorq::Settings settings = vorq::Settings::FromEnvironment();
    if (!endpoint.empty()) settings.serviceEndpoints["AGENDA"] = endpoint;
    vorq::SetBackend(vorq::MakeSocketBackend(settings));
    examples::AgendaService::Offer(service);
    vorq::ServeHooks hooks;
    hooks.ready = [&] {
      const std::lock_guard<std::mutex> lock(mutex);
      std::cout << kProgram << ": serving AGENDA, listening at " << listening << std::endl;
    };
    // Until SIGINT or SIGTERM; then no new clients, and the connections left are closed, which
    // lets go of the entries their references held.
    vorq::ServeUntilStopped(hooks);
  } catch (const vorq::Error& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    return 1;
  }
  examples::AgendaService::Withdraw();
  vorq::SetBackend(nullptr).reset();
  vorq::SetEventSink(nullptr);
  std::cout << kProgram << ": " << service->count() << " entries in the agenda, "
            << examples::AgendaEntry::Alive() << " entry objects alive" << std::endl;
  return 0;
}
