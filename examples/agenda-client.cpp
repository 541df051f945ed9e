// A client of the AGENDA service: adds entries, reads and changes them through the references
// the server hands out, passes them back, and checks every answer. Each check is one line;
// exits 0 when all of them held. With --in-process it serves the agenda itself, on the
// in-process link.

#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "agendaservice.hpp"
#include "cli.hpp"
#include "datetime/module.hpp"
#include "projectversion.hpp"
#include "vorq/backend.hpp"
#include "vorq/errors.hpp"
#include "vorq/socketbackend.hpp"

namespace agenda = kov::iface::agenda;
namespace dt = kov::iface::datetime;
namespace vorq = kov::proglibs::vorq;

namespace {

constexpr const char* kProgram = "agenda-client";

class Checks {
 public:
  // Both values must deduce the same T, which is why callers spell out std::string(...) or cast to
  // int. A mismatch is only counted, so the checks after it still run.
  template <typename T>
  void Equal(const std::string& what, const T& got, const T& expected) {
    if (got == expected) {
      std::cout << kProgram << ": ok " << what << "\n";
    } else {
      ++failures_;
      std::cout << kProgram << ": FAILED " << what << "\n";
    }
  }
  int Failures() const { return failures_; }

 private:
  int failures_ = 0;
};

// Needs a backend set beforehand, since Connect is the first thing it relies on. The result
// becomes the program's exit status, and whatever a call throws passes through to main.
int Session() {
  Checks check;
  const dt::DateTime dentist(2024, 3, 7, 9, 5, 0);
  const dt::DateTime later(2024, 3, 9, 16, 30, 0);
  std::shared_ptr<agenda::IAgenda> server = agenda::IAgenda::Connect();

  // Other clients may have entries in the same agenda.
  const int before = server->count();
  std::shared_ptr<agenda::IEntry> first = server->add("dentist", dentist, 3);
  std::shared_ptr<agenda::IEntry> second =
      server->add("a title that outgrows a short string", later, 250);
  // Counted from before, so it holds only while no other client adds or removes entries during the
  // session.
  check.Equal("count after two adds", server->count(), before + 2);
  check.Equal("title", first->title(), std::string("dentist"));
  check.Equal("long title", second->title(), std::string("a title that outgrows a short string"));
  check.Equal("when", first->when(), dentist);
  // 250 does not fit a signed byte, where it would come back as -6, so this also shows that the
  // priority stays unsigned on its way.
  check.Equal("priority", static_cast<int>(second->priority()), 250);
  check.Equal("whenOf an entry handed back", server->whenOf(second), later);
  first->moveTo(later);
  check.Equal("moveTo", server->whenOf(first), later);
  // The move above put first on 9 March, so two days more give day 11.
  check.Equal("postpone", first->postpone(2), 11);
  check.Equal("describe", server->describe(dentist), std::string("2024-03-07 09:05:00"));
  check.Equal("parse", server->parse("2024-03-07 09:05:00"), dentist);
  // Text that does not parse is answered with an all-zero DateTime, not with an exception.
  check.Equal("parse of no date", server->parse("next tuesday"), dt::DateTime(0, 0, 0, 0, 0, 0));
  // Drops only the agenda's own pointer; second still holds the entry, which the title check below
  // relies on. The first entry is never removed and stays in the agenda.
  server->remove(second);
  check.Equal("count after a remove", server->count(), before + 1);
  check.Equal("a removed entry still answers its holder", second->title(),
              std::string("a title that outgrows a short string"));
  std::cout << kProgram << ": " << check.Failures() << " checks failed" << std::endl;
  return check.Failures() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string endpoint;
  bool inProcess = false;
  cli::Parser parser(kProgram, project::kVersion);
  examples::AddEndpointOption(parser,
                              std::string("connect to the server at E (") +
                                  examples::kEndpointForms +
                                  ") instead of the per-user default location",
                              endpoint);
  parser.Flag("in-process", "serve the agenda in this process and call it there", inProcess)
      .Epilogue(
          "Adds entries, reads and changes them, hands them back, and checks every answer.\n");
  if (const std::optional<int> code = parser.Parse(argc, argv)) return *code;

  // Stays 1 unless Session runs to its end and reports success.
  int status = 1;
  try {
    if (inProcess) {
      // The backend has to be in place before the service is offered and before Session connects.
      vorq::SetBackend(vorq::MakeInProcessBackend());
      auto service = std::make_shared<examples::AgendaService>();
      examples::AgendaService::Offer(service);
      status = Session();
      examples::AgendaService::Withdraw();
      // The local pointer keeps the service usable after Withdraw. Session has returned by now, so
      // its own references no longer keep entries alive.
      std::cout << kProgram << ": " << service->count() << " entries in the agenda, "
                << examples::AgendaEntry::Alive() << " entry objects alive" << std::endl;
    } else {
      vorq::Settings settings = vorq::Settings::FromEnvironment();
      // The command line wins over an endpoint for AGENDA taken from the environment.
      if (!endpoint.empty()) settings.serviceEndpoints["AGENDA"] = endpoint;
      vorq::SetBackend(vorq::MakeSocketBackend(settings));
      status = Session();
    }
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    status = 1;
  }
  // Reached after a caught exception as well as after a normal session.
  vorq::SetBackend(nullptr);
  return status;
}
