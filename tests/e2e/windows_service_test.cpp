// The Windows service binary end to end: register.exe with register.ini next
// to it, started with the NUL device as standard input, spoken to with the
// client library over loopback, and its day's log file read back.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admin_client.h"
#include "admin_service.h"
#include "reg_client.h"
#include "service_process.h"
#include "test_support.h"
#include "watch_test_client.h"

namespace {

using regclient::CRegClient;
using test_support::AdminService;
using test_support::PumpUntil;
using test_support::ServiceProcess;
using test_support::TempDir;

constexpr const char* kNotFound = "{\"des\":\"server not found\",\"result\":0}\n";
constexpr const char* kZone1Report =
    R"({"server":"zone1","addr":"10.0.0.7","port":7001,"state":"OPEN","time":1})";

// The runtime's text-mode console turns the line's own "\r\n" into
// "\r\r\n"; the line is otherwise byte for byte the Linux one.
const char* const kLineEnd = " \r\r?\n";

bool LogShows(const ServiceProcess& service, const std::string& text) {
  return PumpUntil([] {}, [&] { return service.TodaysLog().find(text) != std::string::npos; });
}

TEST(WindowsService, StartsReportsLooksUpAndLogs) {
  TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(service.StartListening(port)) << service.Stdout() << service.Stderr();
  const std::regex start_line(
      std::string("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} register server started "
                  "successfully") +
      kLineEnd + "$");
  EXPECT_TRUE(std::regex_match(service.Stdout(), start_line)) << service.Stdout();

  CRegClient client("127.0.0.1", port);
  std::string answer;
  ASSERT_TRUE(client.GetState("zone1", &answer)) << client.error().text;
  EXPECT_EQ(answer, kNotFound);
  uint32_t res = 0;
  ASSERT_TRUE(client.SetState(kZone1Report, &res)) << client.error().text;
  EXPECT_EQ(res, 1u);
  ASSERT_TRUE(client.GetState("zone1", &answer)) << client.error().text;
  EXPECT_EQ(answer,
            "{\"addr\":\"10.0.0.7\",\"port\":7001,\"result\":1,\"server\":\"zone1\","
            "\"state\":\"OPEN\"}\n");
  client.Disconnect();

  // Every connection is logged when it is accepted and when it closes; the
  // lines are time-stamped and end as the writer writes them, in binary.
  ASSERT_TRUE(LogShows(service, " close register.cpp:")) << service.TodaysLog();
  const std::regex accept_line(
      "\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] INFO, \\(CRegister::on_accept\\) "
      "addr:127\\.0\\.0\\.1:\\d+ accept register\\.cpp:\\d+\r\n");
  const std::string log = service.TodaysLog();
  EXPECT_TRUE(std::regex_search(log, accept_line)) << log;
  EXPECT_EQ(service.WaitForExit(std::chrono::milliseconds(50)), -1) << "the service keeps running";
}

// Winsock fails the accept of a connection its peer reset while it waited
// to be accepted. That concerns the one connection: accepting goes on at
// once, so peers that reset (a port scanner, a health probe) cannot hold up
// the others.
TEST(WindowsService, ConnectionsResetBeforeTheirAcceptDoNotPauseTheListener) {
  constexpr int kResets = 30;
  TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port)) << service.Stdout() << service.Stderr();
  ASSERT_TRUE(test_support::StartSockets());
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<u_short>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kResets; ++i) {
    const SOCKET peer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(peer, INVALID_SOCKET);
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 0);
    const linger abort_on_close{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_on_close),
               sizeof(abort_on_close));
    closesocket(peer);
  }
  CRegClient client("127.0.0.1", port);
  std::string answer;
  ASSERT_TRUE(client.GetState("zone1", &answer)) << client.error().text;
  EXPECT_EQ(answer, kNotFound);
  const std::string log = service.TodaysLog();
  EXPECT_EQ(log.find("listener paused"), std::string::npos) << log;
  // Whether an accept fails depends on how fast the service gets to it;
  // when one did, it was skipped, not waited out.
  if (log.find("accept failed") != std::string::npos) {
    EXPECT_NE(log.find("accept failed, connection skipped!"), std::string::npos) << log;
  }
}

// Connections that pile up faster than Wine's sockets let the service
// accept them (some 400 us an accept): libevent's listener accepts until the
// queue is empty, and without a rest between turns of accepts the peer
// connected before this flood waited 3.7 to 3.9 s for one answer, the whole
// flood. Resting after each turn, it waited 100 to 180 ms; the bound leaves
// room for a loaded machine, far below the broken figure.
constexpr int kFloodConnections = 8000;
constexpr auto kFloodAnswerBound = std::chrono::milliseconds(2000);

TEST(WindowsService, APeerConnectedBeforeAFloodOfConnectionsIsAnsweredDuringIt) {
  TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port)) << service.Stdout() << service.Stderr();
  ASSERT_TRUE(test_support::StartSockets());
  CRegClient client("127.0.0.1", port, std::chrono::seconds(30));
  uint32_t res = 0;
  ASSERT_TRUE(client.SetState(kZone1Report, &res)) << client.error().text;

  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<u_short>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<SOCKET> flood;
  std::atomic<bool> flooded{false};
  std::thread flooding([&] {
    for (int i = 0; i < kFloodConnections; ++i) {
      const SOCKET peer = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      if (peer == INVALID_SOCKET) break;
      u_long non_blocking = 1;
      ioctlsocket(peer, FIONBIO, &non_blocking);
      connect(peer, reinterpret_cast<sockaddr*>(&target), sizeof(target));
      flood.push_back(peer);
    }
    flooded = true;
  });

  using Clock = std::chrono::steady_clock;
  Clock::duration slowest{};
  int lookups = 0;
  bool answered = true;
  const auto flood_began = Clock::now();
  do {
    const auto asked = Clock::now();
    std::string answer;
    answered = client.GetState("zone1", &answer);
    slowest = std::max(slowest, Clock::now() - asked);
    ++lookups;
  } while (answered && !flooded);
  const auto flood_took = Clock::now() - flood_began;
  flooding.join();
  EXPECT_TRUE(answered) << client.error().text;
  for (const SOCKET peer : flood) closesocket(peer);
  std::string answer;
  ASSERT_TRUE(client.GetState("zone1", &answer)) << client.error().text;
  EXPECT_EQ(answer,
            "{\"addr\":\"10.0.0.7\",\"port\":7001,\"result\":1,\"server\":\"zone1\","
            "\"state\":\"OPEN\"}\n");
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::cout << "[ figures  ] " << flood.size() << " connections opened in " << ms(flood_took)
            << " ms; " << lookups << " lookups meanwhile, slowest " << ms(slowest) << " ms\n";
  EXPECT_EQ(static_cast<int>(flood.size()), kFloodConnections);
  EXPECT_LT(ms(slowest), kFloodAnswerBound.count());
}

// The admin interface of the Windows binary: a report is listed, its
// metrics counted, and a deletion makes the next lookup miss.
TEST(WindowsService, AdminInterfaceListsDeletesAndCounts) {
  AdminService service;
  ASSERT_TRUE(service.Start("admin_token=s3cret\n"))
      << service.process.Stdout() << service.process.TodaysLog();
  const int port = service.port;
  const int admin_port = service.admin_port;
  CRegClient client("127.0.0.1", port);
  uint32_t res = 0;
  ASSERT_TRUE(client.SetState(kZone1Report, &res)) << client.error().text;

  regclient::CAdminClient admin("127.0.0.1", admin_port, "s3cret");
  regclient::HttpResponse response;
  ASSERT_TRUE(admin.ListServers("", &response)) << admin.error().text;
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(response.body.find("\"count\":1"), std::string::npos) << response.body;
  EXPECT_NE(response.body.find("\"server\":\"zone1\""), std::string::npos) << response.body;
  ASSERT_TRUE(admin.Metrics(&response)) << admin.error().text;
  EXPECT_NE(response.body.find("register_reports_total 1"), std::string::npos) << response.body;
  ASSERT_TRUE(admin.DeleteServer("zone1", &response)) << admin.error().text;
  EXPECT_EQ(response.status, 200);
  std::string answer;
  ASSERT_TRUE(client.GetState("zone1", &answer)) << client.error().text;
  EXPECT_EQ(answer, kNotFound);

  regclient::CAdminClient intruder("127.0.0.1", admin_port, "wrong");
  ASSERT_TRUE(intruder.ListServers("", &response)) << intruder.error().text;
  EXPECT_EQ(response.status, 401);
}

// One watch stream of the Windows binary: the snapshot, then a report and
// a deletion as they happen, with the token in a header.
TEST(WindowsService, AWatchStreamShowsTheSnapshotThenEachChange) {
  AdminService service;
  ASSERT_TRUE(service.Start("admin_token=s3cret\n"))
      << service.process.Stdout() << service.process.TodaysLog();
  test_support::WatchClient watcher;
  ASSERT_TRUE(watcher.Open(service.admin_port, {}, "s3cret"));
  ASSERT_EQ(watcher.status(), 200) << watcher.head();
  test_support::WatchEvent event;
  ASSERT_TRUE(watcher.NextEvent(&event));
  EXPECT_EQ(event.id + " " + event.name, "0 snapshot");
  EXPECT_EQ(event.data, "{\"revision\":0,\"expire\":0,\"servers\":[]}");

  CRegClient client("127.0.0.1", service.port);
  uint32_t res = 0;
  ASSERT_TRUE(client.SetState(kZone1Report, &res)) << client.error().text;
  ASSERT_TRUE(watcher.NextEvent(&event));
  EXPECT_EQ(event.id + " " + event.name, "1 put");
  EXPECT_NE(event.data.find("\"server\":\"zone1\""), std::string::npos) << event.data;
  regclient::CAdminClient admin("127.0.0.1", service.admin_port, "s3cret");
  regclient::HttpResponse response;
  ASSERT_TRUE(admin.DeleteServer("zone1", &response)) << admin.error().text;
  ASSERT_TRUE(watcher.NextEvent(&event));
  EXPECT_EQ(event.id + " " + event.name, "2 delete");
  EXPECT_EQ(event.data, "{\"server\":\"zone1\"}");
}

struct FailedStartCase {
  const char* label;
  const char* config;  // nullptr: no configuration file at all
  const char* log_text;
};

// Standard input is the NUL device, not a console: nobody could press the
// key, so the process must end by itself, with exit code 2 for a bad
// configuration.
TEST(WindowsService, AFailedStartPrintsItsLineAndExitsWithTwoWithoutAConsole) {
  const FailedStartCase cases[] = {
      {"no configuration file", nullptr, "read config failed"},
      {"port zero", "[registration service]\naddr=127.0.0.1\nport=0\n", "no positive port"},
  };
  for (const FailedStartCase& row : cases) {
    TempDir dir;
    ServiceProcess service(dir.path());
    ASSERT_TRUE(service.Start(row.config == nullptr ? "" : row.config)) << row.label;
    EXPECT_EQ(service.WaitForExit(), 2) << row.label << ": " << service.Stdout();
    EXPECT_TRUE(std::regex_search(
        service.Stdout(), std::regex(std::string(" register server started failed") + kLineEnd)))
        << row.label << ": " << service.Stdout();
    EXPECT_NE(service.TodaysLog().find(row.log_text), std::string::npos)
        << row.label << ": " << service.TodaysLog();
  }
}

// With dump_on_stop=0 the console's Ctrl+C stops the service cleanly in
// either loop: exit code 0, no dump, its stop line the last of the log.
TEST(WindowsService, CtrlCWithDumpOnStopOffStopsCleanly) {
  for (const char* lines : {"dump_on_stop=0\n", "dump_on_stop=0\nloop=event\n"}) {
    SCOPED_TRACE(lines);
    TempDir dir;
    ServiceProcess service(dir.path());
    service.UseOwnConsole();
    const int port = test_support::FreePort();
    ASSERT_TRUE(service.Start(ServiceProcess::ConfigFor(port, lines)));
    ASSERT_TRUE(service.WaitForStdout("server started successfully")) << service.Stdout();
    ASSERT_TRUE(service.Interrupt());
    EXPECT_EQ(service.WaitForExit(), 0) << service.TodaysLog();
    std::string log = service.TodaysLog();
    while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
    const std::string last = log.substr(log.rfind('\n') + 1);
    EXPECT_NE(last.find("] INFO, (CRegister::OnStop) register stopping on SIGINT "),
              std::string::npos)
        << log;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().filename().string().find("DUMP"), std::string::npos) << entry.path();
  }
}

// The line of the log that starts with `text` once its time stamp is
// taken off, and the line after it; empty when there is none.
std::pair<std::string, std::string> LineAndNext(const std::string& log, const std::string& text) {
  const size_t found = log.find("] " + text);
  if (found == std::string::npos) return {};
  const size_t start = found + 2;
  const size_t end = log.find("\r\n", start);
  if (end == std::string::npos) return {log.substr(start), ""};
  const size_t next_end = log.find("\r\n", end + 2);
  std::string next =
      log.substr(end + 2, next_end == std::string::npos ? next_end : next_end - end - 2);
  const size_t stamp_end = next.find("] ");
  return {log.substr(start, end - start),
          stamp_end == std::string::npos ? next : next.substr(stamp_end + 2)};
}

// The reasons of a failed start in the Windows system's words, each on the
// line after the designed one.
TEST(WindowsService, AFailedStartSaysWhyNextToItsLine) {
  ASSERT_TRUE(test_support::StartSockets());
  const SOCKET holder = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(holder, INVALID_SOCKET);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  int length = sizeof(bound);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const std::string taken = std::to_string(ntohs(bound.sin_port));
  const std::string port = std::to_string(test_support::FreePort());

  struct Case {
    const char* label;
    std::string config;  // empty: no configuration file
    std::string designed;
    std::string reason;  // how the next line starts; some text follows
    int status;          // 2: the configuration, 3: the listener
  };
  const std::vector<Case> cases = {
      {"no configuration file", "", "ERROR, (CRegister::Init) read config failed register.cpp:",
       "ERROR, (CRegister::Init) cannot read ", 2},
      {"a host that does not resolve",
       "[registration service]\naddr=no-such-host.invalid\nport=" + port + "\n",
       "ERROR, (CNetWork::StartServer) failed to get addr info of no-such-host.invalid:" + port,
       "ERROR, (CNetWork::StartServer) cannot resolve no-such-host.invalid:" + port + ": ", 3},
      {"a port already taken", ServiceProcess::ConfigFor(std::stoi(taken)),
       "ERROR, (CNetWork::StartServer) could not create a listener! addr 127.0.0.1:" + taken,
       "ERROR, (CNetWork::StartServer) cannot listen on 127.0.0.1:" + taken + ": bind: ", 3},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    ServiceProcess service(dir.path());
    ASSERT_TRUE(service.Start(row.config));
    EXPECT_EQ(service.WaitForExit(), row.status) << service.Stdout();
    const std::string log = service.TodaysLog();
    const auto [line, next] = LineAndNext(log, row.designed);
    EXPECT_FALSE(line.empty()) << log;
    EXPECT_EQ(next.rfind(row.reason, 0), 0u) << log;
    // A text of its own, not just the file and line of the call.
    const size_t site = next.rfind(' ');
    EXPECT_GT(site, row.reason.size()) << next;
    if (std::string(row.label) == "no configuration file") {
      EXPECT_NE(next.find("register.ini: No such file or directory"), std::string::npos) << next;
    }
  }
  closesocket(holder);
}

// With expire=2 a silent record answers until its time and "server not
// found" once it has passed, with one line in the log; the engine's timer
// removes a record nobody looks up. A value above the range refuses the
// start.
TEST(WindowsService, ExpiresASilentRecordOnTime) {
  TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port, "expire=2\n"))
      << service.Stdout() << service.TodaysLog();
  CRegClient client("127.0.0.1", port);
  const auto before_report = std::chrono::steady_clock::now();
  uint32_t res = 0;
  ASSERT_TRUE(client.SetState(
      R"({"server":"zone1","addr":"10.0.0.7","port":7001,"state":"OPEN","time":1})", &res))
      << client.error().text;
  ASSERT_TRUE(
      client.SetState(R"({"server":"idle","addr":"10.0.0.8","port":7002,"state":"OPEN"})", &res))
      << client.error().text;
  const auto after_report = std::chrono::steady_clock::now();
  std::string answer;
  ASSERT_TRUE(client.GetState("zone1", &answer)) << client.error().text;
  EXPECT_EQ(answer,
            "{\"addr\":\"10.0.0.7\",\"port\":7001,\"result\":1,\"server\":\"zone1\","
            "\"state\":\"OPEN\"}\n");

  std::chrono::steady_clock::time_point sent;
  EXPECT_TRUE(PumpUntil(
      [&] {
        sent = std::chrono::steady_clock::now();
        EXPECT_TRUE(client.GetState("zone1", &answer)) << client.error().text;
      },
      [&] { return answer == kNotFound; }, std::chrono::seconds(10)))
      << answer;
  EXPECT_GE(std::chrono::steady_clock::now(), before_report + std::chrono::seconds(2));
  EXPECT_LT(sent, after_report + std::chrono::seconds(3)) << "missing long after its time";
  EXPECT_TRUE(LogShows(service, "INFO, (CRegister::ExpireRecord) server expired, name:zone1 age:"))
      << service.TodaysLog();
  EXPECT_TRUE(LogShows(service, "server expired, name:idle age:")) << service.TodaysLog();
  ASSERT_TRUE(client.GetState("idle", &answer)) << client.error().text;
  EXPECT_EQ(answer, kNotFound);

  TempDir refused_dir;
  ServiceProcess refused(refused_dir.path());
  ASSERT_TRUE(refused.Start(ServiceProcess::ConfigFor(test_support::FreePort(), "expire=86401\n")));
  EXPECT_EQ(refused.WaitForExit(), 2) << refused.Stdout();
  EXPECT_NE(refused.TodaysLog().find("ERROR, (CRegister::Init) bad value of key expire in section "
                                     "[registration service]: 86401 (0..86400 seconds) "),
            std::string::npos)
      << refused.TodaysLog();
}

// This build has no cluster mode: a `store` key refuses the start rather
// than leaving the instance alone while the operator believes it shares.
TEST(WindowsService, TheStoreKeyRefusesTheStartAsNotInThisBuild) {
  TempDir dir;
  ServiceProcess service(dir.path());
  ASSERT_TRUE(service.Start(
      ServiceProcess::ConfigFor(test_support::FreePort(), "store=redis://127.0.0.1:6379\n")));
  EXPECT_EQ(service.WaitForExit(), 2) << service.Stdout();
  EXPECT_NE(service.Stdout().find(" register server started failed"), std::string::npos)
      << service.Stdout();
  EXPECT_NE(service.TodaysLog().find("ERROR, (CRegister::Init) bad value of key store in section "
                                     "[registration service]: redis://127.0.0.1:6379 (the cluster "
                                     "mode is not in this build) "),
            std::string::npos)
      << service.TodaysLog();
}

}  // namespace
