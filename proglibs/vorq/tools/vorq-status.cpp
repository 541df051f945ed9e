// vorq-status: asks a running server of this user what it serves (QueryServerStatus) and prints
// it, as text or as one JSON object.

#include <getopt.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

#include "projectversion.hpp"
#include "vorq/errors.hpp"
#include "vorq/socketbackend.hpp"
#include "vorq/status.hpp"

namespace vorq = kov::proglibs::vorq;

namespace {

constexpr const char* kProgram = "vorq-status";
constexpr const char* kDefaultService = "DATETIME";

#ifdef _WIN32
constexpr const char* kEndpointForms = "tcp:HOST:PORT";
#else
constexpr const char* kEndpointForms = "unix:PATH|tcp:HOST:PORT";
#endif

void PrintUsage() {
  std::cout << "Usage: " << kProgram << " [OPTION]... [SERVICE]\n"
            << "Asks the running server of SERVICE (default " << kDefaultService
            << ") what it serves: its endpoint, its links, how long it has run, and for each\n"
               "client connection the peer, the link, the calls answered and in flight, and the\n"
               "stubs and proxies held. Only a server of the same user answers.\n\n"
            << "  --endpoint=E   where the server listens (" << kEndpointForms
            << "); default: where\n"
               "                 a client finds it (VORQ_ENDPOINT, or the per-user default)\n"
               "  --json         the report (or the failure) as one JSON object\n"
               "  -h, --help     this text\n"
               "  -V, --version  the program's version\n"
               "Exit codes: 0 done, 1 failed, 2 bad usage.\n";
}

std::string JsonText(const std::string& text) {
  std::ostringstream out;
  out << '"';
  for (const char c : text) {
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
  std::cerr << kProgram << ": " << what
            << (code == 2 ? std::string(" (see ") + kProgram + " --help)" : std::string()) << "\n";
  if (json) std::cout << "{\"error\":" << JsonText(what) << ",\"exit_code\":" << code << "}\n";
  return code;
}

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
  if (status.clients.empty()) return;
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
  if (status.clients.size() < status.clientCount) {
    std::cout << "(" << status.clientCount - status.clients.size() << " more not listed)\n";
  }
}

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
  enum Option { kEndpoint = 1, kJson };
  const option options[] = {
      {"endpoint", required_argument, nullptr, kEndpoint},
      {"json", no_argument, nullptr, kJson},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  // --json changes how failures are reported, those of the command line included: seen first.
  bool json = false;
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
    if (std::string(argv[i]) == "--json") json = true;
  }
  std::string endpoint;
  opterr = 0;  // the messages below say it the programs' way
  for (;;) {
    const int previous = optind;
    const int c = getopt_long(argc, argv, ":hV", options, nullptr);
    if (c == -1) break;
    switch (c) {
      case kEndpoint:
        endpoint = optarg;
        // The form only; the runtime says what is wrong with the rest.
        if (endpoint.rfind("unix:", 0) != 0 && endpoint.rfind("tcp:", 0) != 0) {
          return Fail(
              json, 2,
              "--endpoint takes " + std::string(kEndpointForms) + ", not \"" + endpoint + "\"");
        }
        break;
      case kJson:
        break;
      case 'h':
        PrintUsage();
        return 0;
      case 'V':
        std::cout << kProgram << " " << project::kVersion << "\n";
        return 0;
      case ':':
        return Fail(json, 2, std::string(argv[previous]) + " needs a value");
      default:
        return Fail(json, 2, std::string("unknown option ") + argv[previous]);
    }
  }
  if (argc - optind > 1)
    return Fail(json, 2, std::string("unexpected argument ") + argv[optind + 1]);
  const std::string service = optind < argc ? argv[optind] : kDefaultService;

  try {
    const vorq::ServerStatus status =
        vorq::QueryServerStatus(service, vorq::Settings::FromEnvironment(), endpoint);
    if (json) {
      PrintJson(status);
    } else {
      PrintText(status);
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
  } catch (const std::exception& e) {
    return Fail(json, 1, e.what());
  }
}
