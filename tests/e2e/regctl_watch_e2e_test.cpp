// The built regctl's watch against the built service, on both systems:
// the snapshot and then each report and deletion as lines, in revision
// order; a prefix with --json; the end of the service, which ends regctl
// with exit 2; and, on Linux, Ctrl+C, which ends it with 0.
#if !defined(_WIN32)
#include <csignal>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "admin_service.h"
#include "child_process.h"
#include "http_client.h"
#include "reg_client.h"
#include "state_json.h"
#include "test_support.h"

namespace {

using test_support::ExitCode;
using test_support::Lines;

constexpr auto kDeadline = std::chrono::seconds(30);

class RegctlWatchE2e : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.Start()) << service_.process.Stdout(); }

  // Reports `name` at addr:7001 in `state` over the peers' protocol.
  void Report(const std::string& name, const std::string& addr, const std::string& state) {
    regclient::StateReport report;
    report.server = name;
    report.addr = addr;
    report.port = 7001;
    report.state = state;
    regclient::CRegClient client("127.0.0.1", service_.port);
    uint32_t res = 0;
    ASSERT_TRUE(client.SetState(regclient::WriteStateReport(report), &res)) << client.error().text;
    EXPECT_EQ(res, 1u);
  }

  void Delete(const std::string& name) {
    EXPECT_EQ(service_.Http("DELETE", "/v1/servers/" + regclient::PercentEncode(name)).status, 200);
  }

  // Starts "regctl --admin 127.0.0.1:ADMIN_PORT watch" and `args`.
  bool StartWatch(const std::vector<std::string>& args = {}) {
    std::vector<std::string> words = {"--admin", "127.0.0.1:" + std::to_string(admin_port()),
                                      "watch"};
    words.insert(words.end(), args.begin(), args.end());
    return regctl_.Start(REGCTL_BINARY_PATH, words);
  }

  // Waits until regctl's output holds `text`.
  bool Printed(const std::string& text) {
    return test_support::PumpUntil(
        [] {}, [&] { return Lines(regctl_.Stdout()).find(text) != std::string::npos; }, kDeadline);
  }

  std::string Out() const { return Lines(regctl_.Stdout()); }
  std::string Err() const { return Lines(regctl_.Stderr()); }
  int admin_port() const { return service_.admin_port; }

  test_support::AdminService service_;
  test_support::TempDir dir_;
  test_support::ChildProcess regctl_{dir_.path()};
};

TEST_F(RegctlWatchE2e, PrintsTheSnapshotThenEachChangeAndExitsTwoWhenTheServiceEnds) {
  Report("zone0", "10.0.0.7", "OPEN");
  ASSERT_TRUE(StartWatch());
  ASSERT_TRUE(Printed("1 snapshot zone0 10.0.0.7:7001 OPEN\n")) << Out() << Err();

  Report("zone1", "10.0.0.8", "starting");
  Report("zone1", "10.0.0.8", "OPEN");
  Delete("zone1");
  ASSERT_TRUE(Printed("4 delete zone1\n")) << Out() << Err();
  const std::string lines =
      "1 snapshot zone0 10.0.0.7:7001 OPEN\n"
      "2 put zone1 10.0.0.8:7001 starting\n"
      "3 put zone1 10.0.0.8:7001 OPEN\n"
      "4 delete zone1\n";
  EXPECT_EQ(Out(), lines);
  EXPECT_EQ(regctl_.WaitForExit(std::chrono::milliseconds(0)), -1) << "it goes on watching";

  service_.process.Kill();
  EXPECT_EQ(ExitCode(regctl_.WaitForExit(kDeadline)), 2) << Err();
  EXPECT_EQ(Err(), "regctl: connection closed by 127.0.0.1:" + std::to_string(admin_port()) +
                       " before a whole reply\n");
  EXPECT_EQ(Out(), lines) << "nothing more";
}

TEST_F(RegctlWatchE2e, APrefixWithJsonPrintsOneObjectPerEventOfItsNamesOnly) {
  Report("eu/1", "10.0.0.7", "OPEN");
  Report("us/1", "10.0.0.7", "OPEN");
  const std::string eu1 = service_.RecordText("eu%2F1");
  ASSERT_TRUE(StartWatch({"--prefix", "eu/", "--json"}));
  const std::string snapshot =
      "{\"id\":2,\"event\":\"snapshot\",\"data\":{\"expire\":0,"
      "\"revision\":2,\"servers\":[" +
      eu1 + "]}}\n";
  ASSERT_TRUE(Printed(snapshot)) << Out() << Err();

  Report("us/2", "10.0.0.9", "OPEN");
  Report("eu/2", "10.0.0.9", "starting");
  const std::string eu2 = service_.RecordText("eu%2F2");
  Delete("eu/1");
  const std::string deleted = "{\"id\":5,\"event\":\"delete\",\"data\":{\"server\":\"eu/1\"}}\n";
  ASSERT_TRUE(Printed(deleted)) << Out() << Err();
  EXPECT_EQ(Out(), snapshot + "{\"id\":4,\"event\":\"put\",\"data\":" + eu2 + "}\n" + deleted);
  EXPECT_EQ(Err(), "");
}

#if !defined(_WIN32)
// On Windows the tests' ChildProcess::Signal ends the child at once, as
// TerminateProcess does: there is no Ctrl+C to send it there.
TEST_F(RegctlWatchE2e, CtrlCEndsItWithZeroAfterTheLastWholeLine) {
  ASSERT_TRUE(StartWatch());
  ASSERT_TRUE(Printed("0 snapshot\n")) << Out() << Err();
  Report("zone1", "10.0.0.8", "OPEN");
  ASSERT_TRUE(Printed("1 put zone1 10.0.0.8:7001 OPEN\n")) << Out() << Err();
  regctl_.Signal(SIGINT);
  EXPECT_EQ(ExitCode(regctl_.WaitForExit(kDeadline)), 0) << Err();
  EXPECT_EQ(Out(), "0 snapshot\n1 put zone1 10.0.0.8:7001 OPEN\n");
  EXPECT_EQ(Err(), "");
  EXPECT_EQ(service_.process.WaitForExit(std::chrono::milliseconds(0)), -1)
      << "the service goes on";
}
#endif

}  // namespace
