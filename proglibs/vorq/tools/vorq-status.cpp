// vorq-status: asks a running server of this user what it serves (QueryServerStatus) and prints
// it, as text or as one JSON object.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/cli.hpp"
#include "projectversion.hpp"
#include "vorq/errors.hpp"
#include "vorq/socketbackend.hpp"
#include "vorq/status.hpp"

namespace vorq = kov::proglibs::vorq;

namespace {

// Names the program in the usage text and at the start of each error line, so both change
// together.
constexpr const char* kProgram = "vorq-status";
constexpr const char* kDefaultService = "DATETIME";

#ifdef _WIN32
constexpr const char* kEndpointForms = "tcp:HOST:PORT";
#else
constexpr const char* kEndpointForms = "unix:PATH|tcp:HOST:PORT";
#endif

// Returns the text as a quoted JSON string. Quotes, backslashes and bytes below 0x20 are escaped;
// bytes from 0x80 up pass through as they are, so the output is UTF-8 only if the text is.
std::string JsonText(const std::string& text) {
  std::ostringstream out;
  out << '"';
  for (const char c : text) {
    // Plain char may be signed: without the cast a byte such as 0xC3 would be negative, pass the
    // test for < 0x20 and be escaped as a control character.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out << '\\' << c;
    } else if (byte < 0x20) {
      out << "\\u" << std::hex << std::setw(4) << std::setfill('0') << static_cast<int>(byte)
          << std::dec << std::setfill(' ');
    } else {
      out << c;
    }
  }
  out << '"';
  return out.str();
}

// A failure: one line on stderr, and with --json the same as an object on stdout.
int Fail(bool json, int code, const std::string& what) {
  // Code 2 is the usage error, so only it points to --help; a failed query arrives with code 1.
  std::cerr << kProgram << ": " << what
            << (code == 2 ? std::string(" (see ") + kProgram + " --help)" : std::string()) << "\n";
  if (json) std::cout << "{\"error\":" << JsonText(what) << ",\"exit_code\":" << code << "}\n";
  return code;
}

// Gives one decimal, so 12345 ms reads "12.3 s". The local stream keeps the fixed format and
// precision from sticking to std::cout.
std::string Seconds(std::uint64_t ms) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(1) << static_cast<double>(ms) / 1000.0 << " s";
  return out.str();
}

void PrintText(const vorq::ServerStatus& status) {
  std::cout << status.service << " at " << status.endpoint << " (";
  for (std::size_t i = 0; i < status.links.size(); ++i) {
    std::cout << (i == 0 ? "" : ", ") << status.links[i];
  }
  std::cout << "), server pid " << status.processId << ", up " << Seconds(status.uptimeMs) << ", "
            << status.clientCount << (status.clientCount == 1 ? " client\n" : " clients\n");
  // With no client listed the report ends here, without table header or closing line.
  if (status.clients.empty()) return;
  // These widths must match those of the rows below. setw is a minimum: a peer longer than 32
  // characters is printed whole and pushes its row to the right.
  std::cout << std::left << std::setw(32) << "PEER" << std::setw(15) << "LINK" << std::right
            << std::setw(11) << "CONNECTED" << std::setw(10) << "ANSWERED" << std::setw(11)
            << "IN FLIGHT" << std::setw(7) << "STUBS" << std::setw(9) << "PROXIES"
            << "\n";
  for (const vorq::ClientStatus& client : status.clients) {
    std::cout << std::left << std::setw(32) << client.peer << std::setw(15) << client.link
              << std::right << std::setw(11) << Seconds(client.connectedMs) << std::setw(10)
              << client.callsAnswered << std::setw(11) << client.callsInFlight << std::setw(7)
              << client.stubs << std::setw(9) << client.proxies << "\n";
  }
  // The count can exceed the list: 10 clients with 8 listed gives "(2 more not listed)". The test
  // also keeps the unsigned subtraction from wrapping.
  if (status.clients.size() < status.clientCount) {
    std::cout << "(" << status.clientCount - status.clients.size() << " more not listed)\n";
  }
}

// Times stay in whole milliseconds here, unlike in the text form. Clients left out show only as
// client_count being larger than the length of clients.
void PrintJson(const vorq::ServerStatus& status) {
  std::ostringstream out;
  out << "{\"service\":" << JsonText(status.service)
      << ",\"endpoint\":" << JsonText(status.endpoint) << ",\"links\":[";
  for (std::size_t i = 0; i < status.links.size(); ++i) {
    out << (i == 0 ? "" : ",") << JsonText(status.links[i]);
  }
  out << "],\"pid\":" << status.processId << ",\"uptime_ms\":" << status.uptimeMs
      << ",\"client_count\":" << status.clientCount << ",\"clients\":[";
  for (std::size_t i = 0; i < status.clients.size(); ++i) {
    const vorq::ClientStatus& client = status.clients[i];
    out << (i == 0 ? "" : ",") << "{\"peer\":" << JsonText(client.peer)
        << ",\"link\":" << JsonText(client.link) << ",\"connected_ms\":" << client.connectedMs
        << ",\"calls_answered\":" << client.callsAnswered
        << ",\"calls_in_flight\":" << client.callsInFlight << ",\"stubs\":" << client.stubs
        << ",\"proxies\":" << client.proxies << "}";
  }
  out << "]}\n";
  std::cout << out.str();
}

}  // namespace

int main(int argc, char** argv) {
  // --json changes how failures are reported, those of the command line included: seen first.
  bool json = false;
  // Stops at "--", since what follows it is an operand even if it reads "--json".
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
    if (std::string(argv[i]) == "--json") json = true;
  }
  std::string endpoint;
  std::vector<std::string> operands;
  cli::Parser parser(kProgram, project::kVersion, "[options] [SERVICE]");
  parser
      .Value("endpoint", "E",
             std::string("where the server listens (") + kEndpointForms +
                 ");\ndefault: where a client finds it (VORQ_ENDPOINT_<SERVICE>,\nVORQ_ENDPOINT, "
                 "or the per-user default)",
             [&endpoint](const std::string& value) {
               // An empty result accepts the value and any other text is the reason for refusing
               // it. The endpoint is stored only once the check has passed.
               try {
                 vorq::CheckEndpoint(value);
               } catch (const vorq::Error& e) {
                 return std::string(e.what());
               }
               endpoint = value;
               return std::string();
             })
      .Flag("json", "the report (or the failure) as one JSON object", json)
      .Operands(0, 1, operands)
      .Epilogue(std::string("Asks the running server of SERVICE (default ") + kDefaultService +
                ") what it serves: its endpoint,\n"
                "its links, how long it has run, and for each client connection the peer, the\n"
                "link, the calls answered and in flight, and the stubs and proxies held. Only a\n"
                "server of the same user answers.\n")
      .OnBadUsage([&json](const std::string& what) { Fail(json, cli::kBadUsage, what); });
  // A value here means the run ends with that exit code; without one, parsing succeeded and the
  // query goes ahead.
  if (const std::optional<int> code = parser.Parse(argc, argv)) return *code;
  const std::string service = operands.empty() ? kDefaultService : operands.front();

  try {
    // The endpoint is still empty if --endpoint was not given. Reading the settings sits inside
    // the try too, so an exception there is reported like a failed query.
    const vorq::ServerStatus status =
        vorq::QueryServerStatus(service, vorq::Settings::FromEnvironment(), endpoint);
    if (json) {
      PrintJson(status);
    } else {
      PrintText(status);
    }
    // Flushing first brings out write errors that buffering would hide, such as a full disk, so
    // that the exit code can report them.
    std::cout.flush();
    return std::cout ? 0 : 1;
  } catch (const std::exception& e) {
    return Fail(json, 1, e.what());
  }
}
