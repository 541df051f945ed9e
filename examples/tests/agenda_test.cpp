// The agenda module, made from its description alone, between real processes: agenda-server and
// agenda-client over every link, and the client on its own on the in-process link. Each client
// run checks every method (Int, Byte, String and DateTime values; a new server object handed
// out; one handed back), and the server's last words say that the entries a client removed were
// destroyed once the client let go of its references.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <stdlib.h>
#endif

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "childprocess.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Program : public examples::ChildProcess {
 public:
  Program(std::vector<std::string> args, const std::vector<std::string>& env)
      : ChildProcess(std::move(args), Options{env, Output::StdoutAndStderr, false}) {}

  // Reads output until `pattern` matches in it, or the time is up.
  bool WaitFor(const std::regex& pattern, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (std::regex_search(Output(), pattern)) return true;
      if (!ReadSome(deadline) && (OutputEnded() || Clock::now() >= deadline)) return false;
    }
  }
};

struct Link {
  const char* name;
  // The endpoint, "unix:" or "tcp:" and what the test adds to it; empty: the client alone.
  const char* kind;
  // VORQ_LINK: empty for the default (shared memory beside a Unix socket on Linux, beside
  // loopback TCP on Windows).
  const char* setting;
};

const Link kLinks[] = {
    {"in-process", "", ""},
#ifndef _WIN32
    {"Unix socket", "unix:", "socket"},
    {"shared memory beside a Unix socket", "unix:", ""},
    {"TCP", "tcp:", ""},
#else
    {"TCP", "tcp:", "socket"},
    {"shared memory beside loopback TCP", "tcp:", ""},
#endif
};

// The case's name in a failure message, not its bytes.
void PrintTo(const Link& link, std::ostream* out) {
  *out << link.name;
}

class AgendaTest : public ::testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
#ifdef _WIN32
    std::random_device random;
    do {
      dir_ = (std::filesystem::temp_directory_path() / ("vorq-agenda-" + std::to_string(random())))
                 .string();
    } while (!std::filesystem::create_directory(dir_));
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "vorq-agenda-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
#endif
    env_ = {"VORQ_RUNTIME_DIR=" + dir_ + "/run",
            "VORQ_ENDPOINT=", "VORQ_BACKEND=", std::string("VORQ_LINK=") + GetParam().setting};
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
  std::vector<std::string> env_;
};

TEST_P(AgendaTest, EveryMethodAnswersAndReleasedEntriesGo) {
  const Link& link = GetParam();
  const std::string passed = "agenda-client: 0 checks failed";
  if (std::string(link.kind).empty()) {
    Program client({AGENDA_CLIENT_PROGRAM, "--in-process"}, env_);
    ASSERT_EQ(client.Wait(30s), 0) << client.Output();
    EXPECT_NE(client.Output().find(passed), std::string::npos) << client.Output();
    // The entry removed from the agenda went when the client let go of it; the other one the
    // agenda still holds.
    EXPECT_NE(client.Output().find("1 entries in the agenda, 1 entry objects alive"),
              std::string::npos)
        << client.Output();
    return;
  }
  // The client finds a TCP server's port (0: the system's choice) in the runtime directory.
  const std::string endpoint = std::string(link.kind) == "unix:"
                                   ? std::string("unix:") + dir_ + "/agenda.sock"
                                   : std::string("tcp:127.0.0.1:0");
  Program server({AGENDA_SERVER_PROGRAM, "--endpoint", endpoint}, env_);
  ASSERT_TRUE(server.WaitFor(std::regex("serving AGENDA, listening at "), 10s)) << server.Output();
  // Two clients one after the other: the second finds the first one's entry still there.
  for (int run = 0; run < 2; ++run) {
    Program client({AGENDA_CLIENT_PROGRAM, "--endpoint", endpoint}, env_);
    ASSERT_EQ(client.Wait(30s), 0) << client.Output();
    EXPECT_NE(client.Output().find(passed), std::string::npos) << client.Output();
  }
  server.Terminate();
  ASSERT_EQ(server.Wait(20s), 0) << server.Output();
  EXPECT_TRUE(server.WaitFor(std::regex("2 entries in the agenda, 2 entry objects alive"), 1s))
      << server.Output();
}

INSTANTIATE_TEST_SUITE_P(Links, AgendaTest, ::testing::ValuesIn(kLinks),
                         [](const ::testing::TestParamInfo<Link>& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(c)) != 0) name += c;
                           }
                           return name;
                         });

}  // namespace
