// The real service stopped and hung up by signals: with dump_on_stop=0,
// SIGINT and SIGTERM stop it cleanly (exit 0, no dump, its stop line the
// last of the log on disk); without the key they leave their dump and exit
// 1; SIGHUP never ends it, and reads the admin token again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "admin_service.h"
#include "child_process.h"
#include "service_process.h"
#include "test_support.h"

namespace {

using test_support::AdminService;
using test_support::ExitCode;
using test_support::ServiceProcess;
using test_support::TempDir;

// Looks only at the directory itself, not below it, and returns bare file names. A missing
// directory makes the iterator throw, which fails the test instead of passing for "no dumps".
std::vector<std::string> DumpsIn(const std::string& directory) {
  std::vector<std::string> dumps;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    // Searching backwards from position 0 can match only at index 0, so this is a starts-with
    // test: a name with the text further in is not counted.
    if (name.rfind("[register]DUMP", 0) == 0) dumps.push_back(name);
  }
  return dumps;
}

// The log's last line without its time stamp and line end.
std::string LastLogLine(const std::string& log) {
  // Line ends are stripped first, because otherwise the last newline would be found below and the
  // result would be empty. For "a\n[10:00] INFO, x\n" the text after the inner newline is "[10:00]
  // INFO, x", and cutting past the first "] " leaves "INFO, x". An empty log gives an empty
  // string.
  std::string text = log;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const size_t start = text.rfind('\n');
  std::string line = start == std::string::npos ? text : text.substr(start + 1);
  const size_t stamp_end = line.find("] ");
  return stamp_end == std::string::npos ? line : line.substr(stamp_end + 2);
}

// True once the TCP handshake on loopback completes. The kernel does that for a listening socket,
// so this shows that the port is still open, not that the service has handled the connection.
bool CanConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0;
  close(fd);
  return connected;
}

// One row of the stop test: the settings the service starts with, the signal sent, and what must
// be left behind.
struct StopCase {
  const char* label;
  const char* lines;
  int signal_number;
  int exit_code;
  const char* stop_line;  // nullptr: a dump instead
};

TEST(StopSignalsE2e, DumpOnStopOffStopsCleanlyAndByDefaultEveryStopLeavesItsDump) {
  const StopCase cases[] = {
      {"SIGTERM, dump_on_stop=0", "dump_on_stop=0\n", SIGTERM, 0,
       "INFO, (CRegister::OnStop) register stopping on SIGTERM "},
      {"SIGINT, dump_on_stop=0", "dump_on_stop=0\n", SIGINT, 0,
       "INFO, (CRegister::OnStop) register stopping on SIGINT "},
      {"SIGTERM, dump_on_stop=0, event loop", "dump_on_stop=0\nloop=event\n", SIGTERM, 0,
       "INFO, (CRegister::OnStop) register stopping on SIGTERM "},
      {"SIGINT, dump_on_stop=0, event loop", "dump_on_stop=0\nloop=event\n", SIGINT, 0,
       "INFO, (CRegister::OnStop) register stopping on SIGINT "},
      {"SIGINT, no key", "", SIGINT, 1, nullptr},
      {"SIGTERM, dump_on_stop=1, event loop", "dump_on_stop=1\nloop=event\n", SIGTERM, 1, nullptr},
  };
  for (const StopCase& row : cases) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    ServiceProcess service(dir.path());
    // Each row gets its own directory and process, so dumps and log lines counted below cannot
    // come from an earlier row. A failed start ends the whole test, not just the row.
    ASSERT_TRUE(service.StartListening(test_support::FreePort(), row.lines)) << service.Stdout();
    service.Signal(row.signal_number);
    // The exit is awaited before the log and the directory are read, since until then the last
    // line or the dump may still be missing.
    EXPECT_EQ(ExitCode(service.WaitForExit()), row.exit_code);
    const std::string log = service.TodaysLog();
    if (row.stop_line != nullptr) {
      EXPECT_TRUE(DumpsIn(dir.path()).empty());
      // Only the start of the line is compared, so whatever follows the signal's name may vary.
      // The trailing space in the expected text makes the name match whole.
      EXPECT_EQ(LastLogLine(log).rfind(row.stop_line, 0), 0u) << log;
      EXPECT_EQ(test_support::Occurrences(log, "register stopping on"), 1) << log;
      continue;
    }
    EXPECT_EQ(log.find("register stopping on"), std::string::npos) << log;
    // A sanitizer build writes no whole-process dump (crash_dump_e2e_test).
    if (!test_support::kAddressSanitized) {
      EXPECT_EQ(DumpsIn(dir.path()).size(), 1u);
    }
  }
}

// A second signal while the first stop is under way is still a stop
// without a dump, and the stop is made once.
TEST(StopSignalsE2e, SignalsInQuickSuccessionStopOnceWithoutADump) {
  TempDir dir;
  ServiceProcess service(dir.path());
  ASSERT_TRUE(service.StartListening(test_support::FreePort(), "dump_on_stop=0\nloop=event\n"));
  // No wait between the three, so the later ones can arrive during the stop. Equal signals that
  // are pending together merge, so the service may see fewer than three.
  service.Signal(SIGTERM);
  service.Signal(SIGINT);
  service.Signal(SIGTERM);
  EXPECT_EQ(ExitCode(service.WaitForExit()), 0);
  EXPECT_TRUE(DumpsIn(dir.path()).empty());
  const std::string log = service.TodaysLog();
  // Signals pending together arrive in the system's order, not the sender's.
  EXPECT_EQ(test_support::Occurrences(log, "register stopping on SIG"), 1) << log;
  EXPECT_EQ(LastLogLine(log).rfind("INFO, (CRegister::OnStop) register stopping on SIG", 0), 0u)
      << log;
}

TEST(StopSignalsE2e, HangUpLeavesTheServiceRunningWithALineInEitherLoop) {
  for (const char* lines : {"", "loop=event\n", "dump_on_stop=0\n"}) {
    SCOPED_TRACE(lines);
    TempDir dir;
    ServiceProcess service(dir.path());
    const int port = test_support::FreePort();
    ASSERT_TRUE(service.StartListening(port, lines));
    // Each hang-up must show in the log before the next is sent: two pending SIGHUPs can merge
    // into one, and the count would then never reach 2.
    for (int round = 1; round <= 2; ++round) {
      service.Signal(SIGHUP);
      EXPECT_TRUE(test_support::PumpUntil(
          [] {},
          [&] {
            return test_support::Occurrences(service.TodaysLog(), "SIGHUP received") == round;
          }))
          << service.TodaysLog();
    }
    EXPECT_NE(service.TodaysLog().find(
                  "INFO, (CRegister::OnHangUp) SIGHUP received, nothing to reload without admin "),
              std::string::npos)
        << service.TodaysLog();
    // The exit is given 50 ms to show itself, and -1 stands for a process that has not ended in
    // that time.
    EXPECT_EQ(service.WaitForExit(std::chrono::milliseconds(50)), -1) << "still running";
    EXPECT_TRUE(CanConnect(port));
  }
}

// One rewrite of the token file followed by a hang-up. Steps build on each other, as a rejected
// file leaves the token of an earlier step in force.
struct ReloadStep {
  const char* label;
  const char* file;        // the token file's new text
  const char* log_text;    // the line the hang-up leaves
  const char* authorized;  // the token that works afterwards
  const char* refused;     // one that does not ("": none shown)
};

TEST(StopSignalsE2e, HangUpReadsTheAdminTokenAgainAndKeepsItWhenTheNewOneIsBad) {
  AdminService service;
  const std::string token_file = service.dir.File("admin.token");
  test_support::WriteFile(token_file, "first-token\n");
  // Replaces the file's mode with 0600 before the service first reads it, leaving group and others
  // no access.
  std::filesystem::permissions(
      token_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(service.Start("admin_token_file=admin.token\n")) << service.process.TodaysLog();
  ASSERT_EQ(service.Http("GET", "/v1/servers", "first-token").status, 200);

  // The order matters: the token in force after each step is first, second, second, second, third.
  // In the control character row the escape ends before the "t", which is no hex digit; a letter
  // from a to f there would be taken into it.
  const ReloadStep steps[] = {
      {"the same token", "first-token\n", "admin token read again: unchanged", "first-token",
       "second-token"},
      {"a new token", "second-token\n", "admin token read again: replaced", "second-token",
       "first-token"},
      {"an empty file", "", "the admin token in use is kept", "second-token", ""},
      {"a token with a control character", "bad\x01token\n", "the admin token in use is kept",
       "second-token", "first-token"},
      {"another new token", "third-token\n", "admin token read again: replaced", "third-token",
       "second-token"},
  };
  int hang_ups = 0;
  for (const ReloadStep& step : steps) {
    SCOPED_TRACE(step.label);
    test_support::WriteFile(token_file, step.file);
    // Counted before the signal because the texts recur. "replaced" is expected in the second and
    // the fifth step, so in the fifth the count must go from 1 to 2, and merely finding the text
    // would accept the old line.
    const int before = test_support::Occurrences(service.process.TodaysLog(), step.log_text);
    service.process.Signal(SIGHUP);
    ++hang_ups;
    ASSERT_TRUE(test_support::PumpUntil(
        [] {},
        [&] {
          const std::string log = service.process.TodaysLog();
          // Both counts must fit: one SIGHUP line for each signal sent so far, and one more result
          // line than before. Waiting for the result also keeps the requests below from racing the
          // reload.
          return test_support::Occurrences(log, "SIGHUP received") == hang_ups &&
                 test_support::Occurrences(log, step.log_text) == before + 1;
        }))
        << service.process.TodaysLog();
    EXPECT_EQ(service.Http("GET", "/v1/servers", step.authorized).status, 200);
    // The empty string in the empty file step is checked too: after an empty token file, a request
    // with an empty token must still get 401.
    EXPECT_EQ(service.Http("GET", "/v1/servers", step.refused).status, 401);
  }
  const std::string log = service.process.TodaysLog();
  // Searched once at the end, so the log of the start, of every reload and of the requests is
  // covered together.
  for (const char* secret : {"first-token", "second-token", "third-token"})
    EXPECT_EQ(log.find(secret), std::string::npos) << "a token was logged";
}

}  // namespace
