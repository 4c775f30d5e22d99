// The built regctl against the built service, on both systems: each
// command and option on a real service (set and get over --endpoints, show,
// list --state, stats as the service's /v1/stats has it, -o json on every
// command, watch --since); the REGCTL_* variables and the options that
// override them; and the hints of its error lines (the admin port given as
// the peers' port, a port where nothing listens).
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "admin_service.h"
#include "child_process.h"
#include "json/json_text.h"
#include "test_support.h"

namespace {

using test_support::ExitCode;
using test_support::Lines;

// Runs the built command-line tool as a child process against a service started afresh for each
// test, and compares exit code, stdout and stderr with expected text. The fixture starts the
// service and unsets the tool's environment variables; Set then stores records through the peer
// port, and Run carries out the command under test on the peer or the admin port. Run waits for
// the tool to end, so watch, which goes on by itself, is started directly and killed. Expected
// revisions and counters follow from the number of Set calls before them.
struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

using ScopedVariable = test_support::ScopedEnvironmentVariable;

class RegctlE2e : public ::testing::Test {
 protected:
  // The 600 s are part of what later tests expect: "in 9m" and 600000 ms in the show test,
  // expire_seconds in the stats test. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(service_.Start("expire=600\n")) << service_.process.Stdout();
  }

  // A tool that cannot be started comes back as exit code -1 with "not started" as its stderr, so
  // the caller's own assertion on the exit code fails and prints the reason.
  ToolRun Run(const std::vector<std::string>& args) {
    test_support::ChildProcess tool(dir_.path());
    if (!tool.Start(REGCTL_BINARY_PATH, args)) return ToolRun{-1, "", "not started"};
    const int status = tool.WaitForExit();
    // The output is read after the exit, when it is complete, and passes through Lines so that one
    // expected text with "\n" serves both systems.
    return ToolRun{ExitCode(status), Lines(tool.Stdout()), Lines(tool.Stderr())};
  }

  std::string Peer() const { return "127.0.0.1:" + std::to_string(service_.port); }
  std::string Admin() const { return "127.0.0.1:" + std::to_string(service_.admin_port); }

  // Reports `name` through regctl set on the service's peer port.
  void Set(const std::string& name, const std::string& state) {
    const ToolRun run = Run({"set", name, "--port", std::to_string(service_.port), "--addr",
                             "10.0.0.7", "--server-port", "7001", "--state", state});
    // A fatal failure leaves this helper and not the calling test, which goes on with the record
    // missing.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.out, "res=1\n");
  }

  static Json::Value JsonOf(const std::string& text) {
    Json::Value value;
    // EXPECT rather than ASSERT, because a fatal assertion cannot stand in a function that returns
    // a value. After a failed parse the test is marked failed and the caller still gets a value to
    // look into.
    EXPECT_TRUE(json_text::Parse(text, &value)) << text;
    return value;
  }

  test_support::AdminService service_;
  test_support::TempDir dir_;
  // Every variable regctl reads starts unset, whatever the test's own
  // environment holds.
  ScopedVariable no_token_{"REGCTL_TOKEN", nullptr};
  // A row of the variables test may set these four again for its own run; there nullptr means
  // unset, as it does here.
  ScopedVariable no_host_{"REGCTL_HOST", nullptr};
  ScopedVariable no_port_{"REGCTL_PORT", nullptr};
  ScopedVariable no_endpoints_{"REGCTL_ENDPOINTS", nullptr};
  ScopedVariable no_admin_{"REGCTL_ADMIN", nullptr};
};

TEST_F(RegctlE2e, EndpointsAreTriedInOrderPastOnesThatCannotBeReached) {
  const int refused = test_support::OtherFreePort(service_.admin_port);
  // The dead endpoint comes first, so an answer proves that the tool went on to the second one.
  const std::string endpoints = "127.0.0.1:" + std::to_string(refused) + "," + Peer();
  const ToolRun set = Run({"set", "zone1", "--endpoints", endpoints, "--addr=10.0.0.7",
                           "--server-port=7001", "--state=OPEN", "-o", "json"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  // The endpoint field names the one that answered, not the first one tried, and the skipped
  // endpoint leaves no trace on stderr.
  EXPECT_EQ(set.out, "{\"endpoint\":\"" + Peer() + "\",\"res\":1}\n");
  EXPECT_EQ(set.err, "");

  const ToolRun get = Run({"get", "zone1", "--endpoints", endpoints});
  ASSERT_EQ(get.exit_code, 0) << get.err;
  const Json::Value answer = JsonOf(get.out);
  EXPECT_EQ(answer["result"].asInt(), 1);
  EXPECT_EQ(answer["addr"].asString(), "10.0.0.7");

  // With no endpoint left to try, the refusal becomes the result: exit 2, and the address appears
  // twice, as what refused and as where to look for the service.
  const ToolRun none = Run({"get", "zone1", "--endpoints", "127.0.0.1:" + std::to_string(refused)});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err, "regctl: connection refused by 127.0.0.1:" + std::to_string(refused) +
                          ": is the service running on 127.0.0.1:" + std::to_string(refused) +
                          "?\n");
}

TEST_F(RegctlE2e, ShowPrintsOneRecordInAnyStateWithItsExpiry) {
  // The state is not OPEN, so a get would answer that the server is not ready; show prints the
  // record all the same. The slash in the name checks that it reaches the admin interface intact.
  Set("eu/1", "starting");
  const ToolRun show = Run({"--admin", Admin(), "show", "eu/1"});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  const std::string head =
      "name: eu/1\nstate: starting\naddr: 10.0.0.7\nport: 7001\nreporter: 127.0.0.1:";
  // rfind with position 0 can match at the very start only, which makes it a starts-with test. The
  // head stops before the reporter's port, which differs from run to run.
  EXPECT_EQ(show.out.rfind(head, 0), 0u) << show.out;
  // The record is seconds old: its age and what is left of 600 s show so.
  EXPECT_NE(show.out.find("\nage: "), std::string::npos) << show.out;
  // The remaining time is cut to whole minutes: with 598 s left, 598 / 60 gives 9. The "s" in
  // front is the end of the age line, so the two lines must follow each other directly.
  EXPECT_NE(show.out.find("s\nexpires: in 9m\n"), std::string::npos) << show.out;

  const ToolRun json = Run({"--admin", Admin(), "show", "eu/1", "-o", "json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Json::Value record = JsonOf(json.out);
  EXPECT_EQ(record["server"].asString(), "eu/1");
  EXPECT_EQ(record["state"].asString(), "starting");
  EXPECT_EQ(record["expires_at_ms"].asInt64(), record["reported_at_ms"].asInt64() + 600000);

  // An unknown name is an answer, not a failure to reach the service: exit 1 rather than 2, with
  // the service's JSON on stdout though no -o json was given.
  const ToolRun missing = Run({"--admin", Admin(), "show", "nobody"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "{\"error\":\"server not found\"}\n");
}

TEST_F(RegctlE2e, ListByStateAndPrefix) {
  Set("eu-1", "OPEN");
  Set("eu-2", "down");
  Set("us-1", "down");
  struct Row {
    std::vector<std::string> filter;
    std::vector<std::string> names;
  };
  // Filters narrow each other: down alone gives eu-2 and us-1, and the prefix eu- leaves eu-2. A
  // state nobody has gives an empty list and still exit 0. The names are compared in order.
  const std::vector<Row> rows = {
      {{}, {"eu-1", "eu-2", "us-1"}},
      {{"--state", "down"}, {"eu-2", "us-1"}},
      {{"--state=down", "--prefix=eu-"}, {"eu-2"}},
      {{"--state", "OPEN"}, {"eu-1"}},
      {{"--state", "nothing"}, {}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args = {"--admin", Admin(), "list", "-o", "json"};
    args.insert(args.end(), row.filter.begin(), row.filter.end());
    SCOPED_TRACE(row.filter.empty() ? "all" : row.filter[0]);
    const ToolRun run = Run(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> names;
    // The parsed document needs a name of its own: looping over JsonOf(...)["servers"] directly
    // would walk through a temporary already destroyed.
    const Json::Value listing = JsonOf(run.out);
    for (const Json::Value& server : listing["servers"])
      names.push_back(server["server"].asString());
    EXPECT_EQ(names, row.names);
  }
  const ToolRun table = Run({"--admin", Admin(), "list", "--state", "OPEN"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // Columns are as wide as their longest cell plus two blanks, so ADDR is padded to the eight
  // characters of 10.0.0.7. The comparison ends before the age, which varies.
  EXPECT_EQ(table.out.rfind("NAME  STATE  ADDR      PORT  AGE\neu-1  OPEN   10.0.0.7  7001  ", 0),
            0u)
      << table.out;
}

TEST_F(RegctlE2e, StatsShowTheServicesOwnFigures) {
  Set("a", "OPEN");
  Set("b", "starting");
  const ToolRun lines = Run({"--admin", Admin(), "stats"});
  ASSERT_EQ(lines.exit_code, 0) << lines.err;
  // Two reports made two records, and one of them is OPEN, hence ready: 1. Open connections stay
  // at 0 although the tool is connected to the admin port while it asks.
  EXPECT_EQ(lines.out.rfind("records: 2\nready: 1\nconnections open: 0\nreports: 2\n", 0), 0u)
      << lines.out;
  EXPECT_NE(lines.out.find("\nuptime: "), std::string::npos) << lines.out;

  const ToolRun json = Run({"--admin", Admin(), "stats", "-o", "json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Json::Value stats = JsonOf(json.out);
  // The same figures are fetched straight from the service. Those compared do not move between the
  // two requests, since nothing reports in the meantime.
  const Json::Value direct = JsonOf(service_.Http("GET", "/v1/stats").body);
  EXPECT_EQ(stats["records"], direct["records"]);
  EXPECT_EQ(stats["counters"]["reports"], direct["counters"]["reports"]);
  EXPECT_EQ(stats["counters"]["reports"].asInt(), 2);
  EXPECT_EQ(stats["expire_seconds"].asInt(), 600);
}

TEST_F(RegctlE2e, WatchSinceStartsAfterThatRevision) {
  Set("a", "OPEN");      // revision 1
  Set("b", "OPEN");      // 2
  Set("c", "starting");  // 3
  test_support::ChildProcess watch(dir_.path());
  ASSERT_TRUE(watch.Start(REGCTL_BINARY_PATH, {"--admin", Admin(), "watch", "--since", "1"}));
  // Lines() reads Windows' line ends as "\n" too.
  ASSERT_TRUE(test_support::PumpUntil(
      [] {},
      [&] {
        return Lines(watch.Stdout()).find("3 put c 10.0.0.7:7001 starting\n") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << watch.Stdout() << watch.Stderr();
  // The wait above ends at revision 3, the last one expected, so the whole output can now be
  // compared: a line for revision 1 or a snapshot would show up in front.
  EXPECT_EQ(Lines(watch.Stdout()), "2 put b 10.0.0.7:7001 OPEN\n3 put c 10.0.0.7:7001 starting\n")
      << "no snapshot, only what came after revision 1";
  watch.Kill();
  watch.WaitForExit();
}

TEST_F(RegctlE2e, JsonOutputOnEveryCommandIsOneDocument) {
  Set("zone1", "OPEN");
  // del stands last because it removes the record that get and show need.
  const std::vector<std::vector<std::string>> commands = {
      {"get", "zone1", "--port", std::to_string(service_.port), "-o", "json"},
      {"--admin", Admin(), "show", "zone1", "-o", "json"},
      {"--admin", Admin(), "list", "-o", "json"},
      {"--admin", Admin(), "stats", "--json"},
      {"version", "-o", "json"},
      {"--admin", Admin(), "del", "zone1", "-o", "json"},
  };
  for (const std::vector<std::string>& args : commands) {
    // With --admin and its address in front, the command is the third word; otherwise it is the
    // first.
    SCOPED_TRACE(args[0] == "--admin" ? args[2] : args[0]);
    const ToolRun run = Run(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Must stop here on empty output: find would give npos, and size() - 1 would wrap round to the
    // same value, so the one-line check below would pass.
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
    EXPECT_TRUE(JsonOf(run.out).isObject()) << run.out;
  }
}

TEST_F(RegctlE2e, TheVariablesStandInForOptionsThatOverrideThem) {
  Set("zone1", "OPEN");
  const int refused = test_support::OtherFreePort(service_.admin_port);
  const std::string nowhere = "127.0.0.1:" + std::to_string(refused);
  struct Row {
    const char* label;
    const char* host;
    const char* port;
    const char* endpoints;
    const char* admin;
    std::vector<std::string> args;
    int exit_code;
  };
  // These strings have names because the rows keep bare pointers into them; c_str() of a temporary
  // would dangle by the time the loop runs.
  const std::string port = std::to_string(service_.port);
  const std::string refused_port = std::to_string(refused);
  const std::string both = nowhere + "," + Peer();
  const std::string admin = Admin();
  const std::vector<Row> rows = {
      {"REGCTL_PORT", nullptr, port.c_str(), nullptr, nullptr, {"get", "zone1"}, 0},
      {"REGCTL_HOST and REGCTL_PORT",
       "127.0.0.1",
       port.c_str(),
       nullptr,
       nullptr,
       {"get", "zone1"},
       0},
      {"--port over REGCTL_PORT",
       nullptr,
       refused_port.c_str(),
       nullptr,
       nullptr,
       {"get", "zone1", "--port", port},
       0},
      {"REGCTL_PORT over nothing, wrongly",
       nullptr,
       refused_port.c_str(),
       nullptr,
       nullptr,
       {"get", "zone1"},
       2},
      {"REGCTL_ENDPOINTS", nullptr, nullptr, both.c_str(), nullptr, {"get", "zone1"}, 0},
      {"--endpoints over REGCTL_ENDPOINTS",
       nullptr,
       nullptr,
       nowhere.c_str(),
       nullptr,
       {"get", "zone1", "--endpoints", Peer()},
       0},
      {"REGCTL_ADMIN", nullptr, nullptr, nullptr, admin.c_str(), {"show", "zone1"}, 0},
      {"--admin over REGCTL_ADMIN",
       nullptr,
       nullptr,
       nullptr,
       nowhere.c_str(),
       {"show", "zone1", "--admin", Admin()},
       0},
      {"REGCTL_ADMIN, wrongly", nullptr, nullptr, nullptr, nowhere.c_str(), {"stats"}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // All four variables are set or unset for each row and last until the end of its iteration, so
    // no row sees what another one set.
    const ScopedVariable host("REGCTL_HOST", row.host);
    const ScopedVariable peer_port("REGCTL_PORT", row.port);
    const ScopedVariable endpoints("REGCTL_ENDPOINTS", row.endpoints);
    const ScopedVariable admin("REGCTL_ADMIN", row.admin);
    const ToolRun run = Run(row.args);
    EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
    if (row.exit_code == 0) {
      EXPECT_NE(run.out.find("zone1"), std::string::npos) << run.out;
    } else {
      // The refused address tells which setting was used: in the rows marked "wrongly" it is the
      // variable's, which proves that the variable was read.
      EXPECT_NE(run.err.find("connection refused by " + nowhere), std::string::npos) << run.err;
    }
  }
}

TEST_F(RegctlE2e, ThePeerCommandsOnTheAdminPortSayWhichPortIsWhich) {
  const std::vector<std::vector<std::string>> commands = {
      {"get", "zone1", "--port", std::to_string(service_.admin_port)},
      {"set", "zone1", "--endpoints", Admin(), "--addr=a", "--server-port=1", "--state=OPEN"},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0]);
    const ToolRun run = Run(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "regctl: " + Admin() +
                           " answered in HTTP: this is the admin port; peers use "
                           "--port/--endpoints\n");
  }
  // Asked of the admin interface directly, since the refused set must not have left a record
  // behind its error.
  EXPECT_EQ(service_.Http("GET", "/v1/servers/zone1").status, 404) << "nothing was stored";
}

}  // namespace
