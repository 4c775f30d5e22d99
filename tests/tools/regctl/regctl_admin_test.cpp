// The built regctl's list, del, stats and watch against a fake admin
// interface on loopback: what it asks, what it prints and its exit status.
#if !defined(_WIN32)
#include <csignal>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_http_server.h"
#include "test_support.h"

namespace {

using register_test::Chunked;
using register_test::FakeHttpServer;
using register_test::HttpReply;
using register_test::JsonReply;
using test_support::ExitCode;
using test_support::Lines;

// Shared by the fixture, which holds the variable at null during each test, and by the token test,
// which sets it row by row.
constexpr const char* kTokenVariable = "REGCTL_TOKEN";

// An exit code of -1 with "not started" in `err` means that the child could not be launched. The
// tests here expect 0, 1 or 2, so a launch failure cannot pass for an answer.
struct ToolRun {
  int exit_code;
  std::string out;
  std::string err;
};

using ScopedVariable = test_support::ScopedEnvironmentVariable;

// Runs the real binary once per call and gathers its exit status and both outputs. Run puts
// --admin in front for the commands that use the admin interface, and RunPlain leaves the
// arguments alone, since the option parser refuses --admin on a peer command such as get.
class RegctlAdmin : public ::testing::Test {
 protected:
  // Runs regctl with `args` after --admin naming `port`.
  ToolRun Run(int port, const std::vector<std::string>& args) {
    // The option goes before the row's own words, so a row may begin with further options of its
    // own, as `--timeout=1 stats` does.
    std::vector<std::string> words = {"--admin", "127.0.0.1:" + std::to_string(port)};
    words.insert(words.end(), args.begin(), args.end());
    test_support::ChildProcess tool(dir_.path());
    if (!tool.Start(REGCTL_BINARY_PATH, words)) return ToolRun{-1, "", "not started"};
    // Wait for the end before reading either output. Read earlier, the text could stop in the
    // middle of what the tool was still writing.
    const int status = tool.WaitForExit();
    return ToolRun{ExitCode(status), Lines(tool.Stdout()), Lines(tool.Stderr())};
  }

  // Runs regctl with `args` alone, for the peer commands.
  ToolRun RunPlain(const std::vector<std::string>& args) {
    test_support::ChildProcess tool(dir_.path());
    // The caller names the port itself with --port, as the get and set rows below do.
    if (!tool.Start(REGCTL_BINARY_PATH, args)) return ToolRun{-1, "", "not started"};
    const int status = tool.WaitForExit();
    return ToolRun{ExitCode(status), Lines(tool.Stdout()), Lines(tool.Stderr())};
  }

  test_support::TempDir dir_;
  // Keeps a token set in the environment of whoever runs the tests out of the child's requests.
  // Without it the "neither" row of the token test would depend on the machine.
  ScopedVariable no_token_{kTokenVariable, nullptr};
};

// Wall-clock time since the epoch, because the tool compares `reported_at_ms` in a reply with its
// own clock. A steady clock has another starting point and would give meaningless ages.
int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One run of the tool against one canned reply. `reply` holds the raw bytes that the server sends,
// status line included, so a row can also send a broken or truncated answer.
struct Case {
  const char* label;
  std::vector<std::string> args;
  std::string reply;
  int exit_code;
  std::string out;
  // May contain the word PORT where the message shows the server's port, which is not known until
  // the row's server exists. The loop fills it in.
  std::string err;
  // The expected first line of the request, without its line ending, which the comparison adds.
  std::string request_line;
};

TEST_F(RegctlAdmin, CommandsPrintTheAnswerAndExitWithItsStatus) {
  // Ages well inside their unit, so that a slow run shows the same.
  const int64_t now = NowMilliseconds();
  // The first record is 320 s old, or 5m20s, and shows as 5m; the second is 11400 s old, or 3h10m,
  // and shows as 3h. That leaves 40 s and 50 min before either text changes. The keys are in no
  // sorted order, and the --json rows expect these very bytes back, so the tool must pass the list
  // through rather than write it anew.
  const std::string list =
      R"({"count":2,"servers":[{"server":"zone1","addr":"10.0.0.7","port":7001,"state":"OPEN",)"
      R"("time":1,"ready":true,"reported_at_ms":)" +
      std::to_string(now - 320000) +
      R"(,"reporter":"127.0.0.1:4000"},{"server":{"base64":"/w=="},"addr":"h","port":9,)"
      R"("state":"starting","time":1,"ready":false,"reported_at_ms":)" +
      std::to_string(now - 11400000) + R"(,"reporter":"127.0.0.1:4001"}]})" + "\n";
  // The keys are in alphabetical order, which is also the order in which watch --json writes an
  // event's data, so this text can serve both as input and as expected output there.
  const std::string record =
      R"({"addr":"h","port":1,"ready":false,"reported_at_ms":1,"reporter":"127.0.0.1:1",)"
      R"("server":"a/b","state":"x","time":0})"
      "\n";
  const std::string not_found = "{\"error\":\"server not found\"}\n";
  // The uptime of 90.5 prints as "90s (1m)": the fraction is dropped, and the part in brackets is
  // the largest whole unit.
  const std::string stats =
      "{\"connections_open\":0,\"counters\":{\"lookups_found\":3,\"lookups_not_found\":2,"
      "\"lookups_not_ready\":1,\"reports\":7},\"ready_records\":1,\"records\":2,"
      "\"uptime_seconds\":90.5}\n";
  // The same record without its final newline. A newline ends a data field in an event stream, so
  // the record has to sit on one line inside the events below.
  const std::string one_line = record.substr(0, record.size() - 1);
  // One event of each kind that watch prints, with a keep-alive between the first two. A line that
  // starts with a colon is a comment in this format, so it must yield no output. The snapshot
  // gives `revision` before `expire`, while the expected --json line has them the other way round,
  // which shows that the tool writes event data anew.
  const std::string events =
      "id: 42\nevent: snapshot\ndata: {\"revision\":42,\"expire\":0,\"servers\":[" + one_line +
      "]}\n\n"
      ": keepalive\n\n"
      "id: 43\nevent: put\ndata: " +
      one_line +
      "\n\n"
      "id: 44\nevent: delete\ndata: {\"server\":\"a/b\"}\n\n"
      "id: 45\nevent: expire\ndata: {\"server\":\"zone9\"}\n\n";
  // The rows that use this head send a finite stream. The tool prints the events that arrived and
  // then still exits with 2, because a watch is not meant to end from the server's side.
  const std::string stream_head =
      "Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n";
  // The exit status follows one rule: 0 for an answer, 1 when del or show names a server that is
  // not there, and 2 for other failures. A 404 to list, stats or watch is therefore 2, not 1. In
  // the row cut short, the chunk size 10 is hexadecimal and its 16 bytes do arrive, but the
  // closing chunk does not, so nothing may reach standard output. A name of 5000 characters goes
  // in a POST instead of the path of a DELETE.
  const std::vector<Case> cases = {
      {"list as a table",
       {"list"},
       JsonReply(200, "OK", list),
       0,
       "NAME      STATE     ADDR      PORT  AGE\n"
       "zone1     OPEN      10.0.0.7  7001  5m\n"
       "b64:/w==  starting  h         9     3h\n",
       "",
       "GET /v1/servers HTTP/1.1"},
      {"list --json with a prefix, chunked",
       {"list", "--prefix", "zone 1/", "--json"},
       HttpReply(200, "OK", "Transfer-Encoding: chunked\r\n", Chunked(list, {4, 100})),
       0,
       list,
       "",
       "GET /v1/servers?prefix=zone%201%2F HTTP/1.1"},
      {"del",
       {"del", "a/b"},
       JsonReply(200, "OK", record),
       0,
       record,
       "",
       "DELETE /v1/servers/a%2Fb HTTP/1.1"},
      {"del of a name too long for a path",
       {"del", std::string(5000, 'n')},
       JsonReply(200, "OK", "{\"server\":\"n\"}\n"),
       0,
       "{\"server\":\"n\"}\n",
       "",
       "POST /v1/servers/delete HTTP/1.1"},
      {"a list cut short",
       {"list"},
       HttpReply(200, "OK", "Transfer-Encoding: chunked\r\n", "10\r\n{\"count\":1,\"serv"),
       2,
       "",
       "regctl: connection closed by 127.0.0.1:PORT before a whole reply: the answer was cut "
       "short\n",
       "GET /v1/servers HTTP/1.1"},
      {"del of an unknown server",
       {"del", "nope"},
       JsonReply(404, "Not Found", not_found),
       1,
       not_found,
       "",
       "DELETE /v1/servers/nope HTTP/1.1"},
      {"stats",
       {"stats"},
       JsonReply(200, "OK", stats),
       0,
       "records: 2\nready: 1\nconnections open: 0\nreports: 7\nlookups found: 3\n"
       "lookups not found: 2\nlookups not ready: 1\nuptime: 90s (1m)\n",
       "",
       "GET /v1/stats HTTP/1.1"},
      {"stats -o json",
       {"stats", "-o", "json"},
       JsonReply(200, "OK", stats),
       0,
       stats,
       "",
       "GET /v1/stats HTTP/1.1"},
      {"stats of a document without the counters",
       {"stats"},
       JsonReply(200, "OK", "{\"counters\":7}\n"),
       2,
       "",
       "regctl: malformed reply from 127.0.0.1:PORT: none of the service's counters in its "
       "stats\n",
       "GET /v1/stats HTTP/1.1"},
      {"unauthorized",
       {"stats"},
       JsonReply(401, "Unauthorized", "{\"error\":\"unauthorized\"}\n"),
       2,
       "",
       "regctl: unauthorized (401): set --token or REGCTL_TOKEN\n",
       "GET /v1/stats HTTP/1.1"},
      {"list --state with a prefix",
       {"list", "--state", "down now", "--prefix=eu-", "-o", "json"},
       JsonReply(200, "OK", list),
       0,
       list,
       "",
       "GET /v1/servers?prefix=eu-&state=down%20now HTTP/1.1"},
      {"list --state empty",
       {"list", "--state="},
       JsonReply(200, "OK", "{\"count\":0,\"servers\":[]}\n"),
       0,
       "NAME  STATE  ADDR  PORT  AGE\n",
       "",
       "GET /v1/servers?state= HTTP/1.1"},
      {"show of an unknown server",
       {"show", "nope"},
       JsonReply(404, "Not Found", not_found),
       1,
       not_found,
       "",
       "GET /v1/servers/nope HTTP/1.1"},
      {"del -o json",
       {"del", "a/b", "-o", "json"},
       JsonReply(200, "OK", record),
       0,
       record,
       "",
       "DELETE /v1/servers/a%2Fb HTTP/1.1"},
      {"another failing status",
       {"list"},
       JsonReply(503, "Service Unavailable", "{}\n"),
       2,
       "",
       "regctl: the admin interface at 127.0.0.1:PORT answered 503 Service Unavailable\n",
       "GET /v1/servers HTTP/1.1"},
      {"404 from list",
       {"list"},
       JsonReply(404, "Not Found", not_found),
       2,
       "",
       "regctl: the admin interface at 127.0.0.1:PORT answered 404 Not Found\n",
       "GET /v1/servers HTTP/1.1"},
      {"a list that is not one",
       {"list"},
       JsonReply(200, "OK", "[]"),
       2,
       "",
       "regctl: malformed reply from 127.0.0.1:PORT: not a list of servers\n",
       "GET /v1/servers HTTP/1.1"},
      {"a reply that is not HTTP",
       {"stats"},
       "hello\r\n\r\n",
       2,
       "",
       "regctl: malformed reply from 127.0.0.1:PORT: a status line that is not HTTP/1.x\n",
       "GET /v1/stats HTTP/1.1"},
      {"watch until the stream is lost",
       {"watch", "--prefix", "a/"},
       HttpReply(200, "OK", stream_head, Chunked(events, {10, 64})),
       2,
       "42 snapshot a/b h:1 x\n43 put a/b h:1 x\n44 delete a/b\n45 expire zone9\n",
       "regctl: connection closed by 127.0.0.1:PORT\n",
       "GET /v1/watch?prefix=a%2F HTTP/1.1"},
      {"watch --json",
       {"watch", "--json"},
       HttpReply(200, "OK", stream_head, Chunked(events, {1000})),
       2,
       "{\"id\":42,\"event\":\"snapshot\",\"data\":{\"expire\":0,\"revision\":42,"
       "\"servers\":[" +
           one_line +
           "]}}\n"
           "{\"id\":43,\"event\":\"put\",\"data\":" +
           one_line +
           "}\n"
           "{\"id\":44,\"event\":\"delete\",\"data\":{\"server\":\"a/b\"}}\n"
           "{\"id\":45,\"event\":\"expire\",\"data\":{\"server\":\"zone9\"}}\n",
       "regctl: connection closed by 127.0.0.1:PORT\n",
       "GET /v1/watch HTTP/1.1"},
      {"watch of a malformed event",
       {"watch"},
       HttpReply(200, "OK", stream_head,
                 Chunked("id: 1\nevent: delete\ndata: {\"server\":\"z\"}\n\n"
                         "id: 2\nevent: put\ndata: {\"server\"\n\n",
                         {100})),
       2,
       "1 delete z\n",
       "regctl: malformed reply from 127.0.0.1:PORT: a put event whose data is not its JSON "
       "object\n",
       "GET /v1/watch HTTP/1.1"},
      {"watch refused its token",
       {"watch"},
       JsonReply(401, "Unauthorized", "{\"error\":\"unauthorized\"}\n"),
       2,
       "",
       "regctl: unauthorized (401): set --token or REGCTL_TOKEN\n",
       "GET /v1/watch HTTP/1.1"},
      {"watch of a service without the stream",
       {"watch"},
       JsonReply(404, "Not Found", "{\"error\":\"not found\"}\n"),
       2,
       "",
       "regctl: the admin interface at 127.0.0.1:PORT answered 404 Not Found\n",
       "GET /v1/watch HTTP/1.1"},
      {"watch of an answer that is no stream",
       {"watch"},
       JsonReply(200, "OK", "{}\n"),
       2,
       "",
       "regctl: malformed reply from 127.0.0.1:PORT: not an event stream\n",
       "GET /v1/watch HTTP/1.1"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    // A new server for each row, so the request read back below belongs to this run alone.
    FakeHttpServer server(row.reply);
    const ToolRun run = Run(server.port(), row.args);
    std::string err = row.err;
    const std::size_t port_at = err.find("PORT");
    if (port_at != std::string::npos) err.replace(port_at, 4, std::to_string(server.port()));
    EXPECT_EQ(run.exit_code, row.exit_code) << run.err;
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, err);
    // The two extra characters are the CR and LF, so the request line must end exactly there and a
    // longer query would fail. A request shorter than that compares unequal instead of throwing.
    EXPECT_EQ(server.request().compare(0, row.request_line.size() + 2, row.request_line + "\r\n"),
              0)
        << server.request();
  }
}

// The option wins over the variable, and with neither the request carries no Authorization header.
TEST_F(RegctlAdmin, TokenComesFromTheOptionElseTheEnvironment) {
  struct TokenCase {
    const char* label;
    std::vector<std::string> args;
    // Null leaves the variable unset for the run.
    const char* variable;
    std::string authorization;  // the header line sent, empty for none
  };
  const std::vector<TokenCase> cases = {
      {"--token", {"--token", "opt-token", "stats"}, nullptr, "Authorization: Bearer opt-token"},
      {"REGCTL_TOKEN", {"stats"}, "env-token", "Authorization: Bearer env-token"},
      {"--token over REGCTL_TOKEN", {"--token=opt", "stats"}, "env", "Authorization: Bearer opt"},
      {"neither", {"stats"}, nullptr, ""},
  };
  for (const TokenCase& row : cases) {
    SCOPED_TRACE(row.label);
    // Must be in place before Run starts the child, which takes its environment at launch. It
    // lasts for one pass of the loop, nested inside the fixture's own setting.
    const ScopedVariable variable(kTokenVariable, row.variable);
    // One known figure is enough for stats to succeed, so the exit status here depends on nothing
    // but the request being made.
    FakeHttpServer server(JsonReply(200, "OK", "{\"records\":0}\n"));
    const ToolRun run = Run(server.port(), row.args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::string request = server.request();
    // The header is matched with the line breaks on both sides. Without them an expected "Bearer
    // opt" would also be found in "Bearer opt-token".
    if (row.authorization.empty())
      EXPECT_EQ(request.find("Authorization"), std::string::npos) << request;
    else
      EXPECT_NE(request.find("\r\n" + row.authorization + "\r\n"), std::string::npos) << request;
    // Both "opt-token" and "env-token" contain this word, so the check catches either of them
    // being echoed to standard output.
    EXPECT_EQ(run.out.find("token"), std::string::npos) << run.out;
  }
}

// Each connection failure says what to check: for the admin commands
// whether the service runs with its `admin` key, for the peer commands
// whether it runs at that address.
TEST_F(RegctlAdmin, NothingListeningExitsTwoSayingWhatToCheck) {
  // Nothing listens on this port, so connecting to it is refused at once rather than timing out.
  const int port = test_support::FreePort();
  const std::string refused = "regctl: connection refused by 127.0.0.1:" + std::to_string(port);
  for (const char* command : {"list", "watch", "stats", "show", "del"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command};
    // These two need a NAME. Without one, del is refused while its options are parsed and never
    // gets as far as connecting.
    if (std::string(command) == "show" || std::string(command) == "del") args.push_back("z");
    const ToolRun run = Run(port, args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, refused + ": is the service running, and is `admin=` set?\n");
  }
  const std::vector<std::vector<std::string>> peer_commands = {
      {"get", "z", "--port", std::to_string(port)},
      {"set", "z", "--port", std::to_string(port), "--addr=a", "--server-port=1", "--state=OPEN"},
  };
  for (const std::vector<std::string>& args : peer_commands) {
    SCOPED_TRACE(args[0]);
    const ToolRun run = RunPlain(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              refused + ": is the service running on 127.0.0.1:" + std::to_string(port) + "?\n");
  }
}

// A port that takes the connection and never answers costs the time-out,
// not the client library's longer default; the bound tells waiting for
// the time-out from waiting for something else, with room for a slow
// machine.
TEST_F(RegctlAdmin, ASilentPortCostsTheTimeOut) {
  // Added to the time-out of one second, this makes the upper bound nine seconds.
  const auto kMargin = std::chrono::seconds(8);
  struct Row {
    const char* label;
    std::vector<std::string> args;
  };
  // The option stands after the command in some rows and before it in another, and has to work in
  // both places, for the admin commands as well as for get.
  const std::vector<Row> rows = {
      {"list", {"list", "--timeout", "1"}},
      {"stats", {"--timeout=1", "stats"}},
      {"watch", {"watch", "--timeout", "1"}},
      {"get", {"get", "z", "--timeout", "1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // With an empty reply the server accepts the connection and sends nothing, so the tool can end
    // only through its own time-out.
    FakeHttpServer silent("");
    // The first word decides, which holds as long as the get row starts with its command. The
    // stats row starts with an option and still counts as an admin command.
    const bool peer = row.args[0] == "get";
    std::vector<std::string> args = row.args;
    // The port is added here because it exists only once the server has been created.
    if (peer) args.insert(args.end(), {"--port", std::to_string(silent.port())});
    // A steady clock, so that a change of the system time during the run cannot distort the
    // measurement. The time to start the process is included.
    const auto started = std::chrono::steady_clock::now();
    const ToolRun run = peer ? RunPlain(args) : Run(silent.port(), args);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(run.exit_code, 2);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(run.err.rfind("regctl: timed out ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("127.0.0.1:" + std::to_string(silent.port())), std::string::npos)
        << run.err;
    // The lower bound proves that the tool really waited. It is 100 ms short of the full second to
    // allow for timer rounding.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(1) + kMargin);
  }
}

// When /v1/stats answers 404, the tool asks for /metrics and prints the same lines from it, so the
// user sees no difference between the two sources.
TEST_F(RegctlAdmin, StatsFromAServiceWithoutTheDocumentReadsItsMetrics) {
  // The three lookup figures share one metric name and differ only in their `answer` label, so the
  // reader has to look at the label to tell them apart.
  const std::string metrics =
      "# TYPE register_records gauge\nregister_records 2\nregister_ready_records 1\n"
      "register_connections_open 0\nregister_reports_total 7\n"
      "register_lookups_total{answer=\"found\"} 3\nregister_lookups_total{answer=\"not_found\"} "
      "2\nregister_lookups_total{answer=\"not_ready\"} 1\nregister_uptime_seconds 90\n";
  // The replies are given out in the order of the requests: first the 404, then the metrics.
  FakeHttpServer server(std::vector<std::string>{
      JsonReply(404, "Not Found", "{\"error\":\"not found\"}\n"),
      HttpReply(200, "OK", "Content-Type: text/plain; version=0.0.4\r\n", metrics)});
  const ToolRun run = Run(server.port(), {"stats"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "records: 2\nready: 1\nconnections open: 0\nreports: 7\nlookups found: 3\n"
            "lookups not found: 2\nlookups not ready: 1\nuptime: 90s (1m)\n");
  // The indexes pin the order as well. The stats document is tried first, and the metrics are the
  // fallback.
  EXPECT_EQ(server.request(0).rfind("GET /v1/stats HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(server.request(1).rfind("GET /metrics HTTP/1.1\r\n", 0), 0u);
}

struct ShowCase {
  const char* label;
  std::vector<std::string> args;
  // The answer to the second request, from which show takes the service's expiry time. The first
  // answer is the same record in each row.
  std::string stats_reply;
  std::string out;
};

// Show needs two answers, the record and the service's `expire_seconds`. It works out the expiry
// as the report time plus that many seconds.
TEST_F(RegctlAdmin, ShowPrintsTheRecordWithItsAgeAndExpiry) {
  const int64_t reported = NowMilliseconds() - 10000;
  const std::string record =
      R"({"addr":"10.0.0.7","port":7001,"ready":true,"reported_at_ms":)" +
      std::to_string(reported) +
      R"(,"reporter":"127.0.0.1:4000","server":"eu/1","state":"OPEN","time":5})"
      "\n";
  const std::string lines_before_expiry =
      "name: eu/1\nstate: OPEN\naddr: 10.0.0.7\nport: 7001\nreporter: 127.0.0.1:4000\nage: 10s\n";
  // The record is 10 s old. With an expiry of 3600 s, 3590 s remain, which is 59m50s and shows as
  // 59m; with 5 s the moment has passed, so it is due now; 0 means never. A service without the
  // stats document gives "-" and is still a success. In JSON, 60 s puts `expires_at_ms` 60000
  // after the report, and never is null.
  const std::vector<ShowCase> cases = {
      {"expiring",
       {"show", "eu/1"},
       JsonReply(200, "OK", "{\"expire_seconds\":3600}\n"),
       lines_before_expiry + "expires: in 59m\n"},
      {"past its time",
       {"show", "eu/1"},
       JsonReply(200, "OK", "{\"expire_seconds\":5}\n"),
       lines_before_expiry + "expires: due now\n"},
      {"never",
       {"show", "eu/1"},
       JsonReply(200, "OK", "{\"expire_seconds\":0}\n"),
       lines_before_expiry + "expires: never\n"},
      {"a service that does not say",
       {"show", "eu/1"},
       JsonReply(404, "Not Found", "{\"error\":\"not found\"}\n"),
       lines_before_expiry + "expires: -\n"},
      {"json",
       {"show", "eu/1", "-o", "json"},
       JsonReply(200, "OK", "{\"expire_seconds\":60}\n"),
       R"({"addr":"10.0.0.7","expires_at_ms":)" + std::to_string(reported + 60000) +
           R"(,"port":7001,"ready":true,"reported_at_ms":)" + std::to_string(reported) +
           R"(,"reporter":"127.0.0.1:4000","server":"eu/1","state":"OPEN","time":5})"
           "\n"},
      {"json that never expires",
       {"show", "eu/1", "--json"},
       JsonReply(200, "OK", "{\"expire_seconds\":0}\n"),
       R"({"addr":"10.0.0.7","expires_at_ms":null,"port":7001,"ready":true,"reported_at_ms":)" +
           std::to_string(reported) +
           R"(,"reporter":"127.0.0.1:4000","server":"eu/1","state":"OPEN","time":5})"
           "\n"},
  };
  for (const ShowCase& row : cases) {
    SCOPED_TRACE(row.label);
    // The order matters: the record must be first, since the tool asks for it before the stats.
    FakeHttpServer server(std::vector<std::string>{JsonReply(200, "OK", record), row.stats_reply});
    const ToolRun run = Run(server.port(), row.args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, "");
    // The slash in the name travels as %2F, so that eu/1 stays one segment of the path.
    EXPECT_EQ(server.request(0).rfind("GET /v1/servers/eu%2F1 HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(server.request(1).rfind("GET /v1/stats HTTP/1.1\r\n", 0), 0u);
  }
}

// The revision travels in the Last-Event-ID header, as a reconnecting event stream client sends
// it, and not in the query: the request line stays the plain one.
TEST_F(RegctlAdmin, WatchSinceAsksForTheChangesAfterThatRevision) {
  FakeHttpServer server(
      HttpReply(200, "OK", "Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n",
                Chunked("id: 43\nevent: delete\ndata: {\"server\":\"a\"}\n\n", {100})));
  const ToolRun run = Run(server.port(), {"watch", "--since", "42"});
  // The event was printed and the stream ended properly, yet the status is 2, as whenever the
  // server ends a watch.
  EXPECT_EQ(run.exit_code, 2) << "the stream ended";
  EXPECT_EQ(run.out, "43 delete a\n");
  const std::string request = server.request();
  EXPECT_EQ(request.rfind("GET /v1/watch HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nLast-Event-ID: 42\r\n"), std::string::npos) << request;
}

#if !defined(_WIN32)
// On Windows the test's ChildProcess::Signal ends the child at once, as
// TerminateProcess does, so there is no Ctrl+C to send it there.
TEST_F(RegctlAdmin, WatchEndsWithZeroOnCtrlC) {
  const std::string events = "id: 7\nevent: delete\ndata: {\"server\":\"zone1\"}\n\n";
  const std::string chunks = Chunked(events, {100});
  // The closing chunk "0\r\n\r\n" is cut off and the connection is held open, so to the tool the
  // stream is still going on. With either one missing, it would see an end and exit with 2 before
  // the signal came.
  FakeHttpServer server(
      HttpReply(200, "OK", "Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n",
                chunks.substr(0, chunks.size() - std::string("0\r\n\r\n").size())),
      FakeHttpServer::AfterResponse::kHoldOpen);
  // Started by hand because Run blocks until the child ends, and this child has to be signalled
  // while it runs.
  test_support::ChildProcess tool(dir_.path());
  ASSERT_TRUE(tool.Start(REGCTL_BINARY_PATH,
                         {"--admin", "127.0.0.1:" + std::to_string(server.port()), "watch"}));
  // Seeing the line before the signal goes out proves that the tool is reading the stream and
  // writes each event at once instead of holding it until exit.
  ASSERT_TRUE(tool.WaitForStdout("7 delete zone1\n")) << tool.Stdout() << tool.Stderr();
  // Here -1 means that the child was still running after 300 ms.
  EXPECT_EQ(tool.WaitForExit(std::chrono::milliseconds(300)), -1) << "it waits for more";
  tool.Signal(SIGINT);
  // Ending on the user's request counts as success, unlike a stream that the server ends.
  EXPECT_EQ(ExitCode(tool.WaitForExit()), 0) << tool.Stderr();
  EXPECT_EQ(tool.Stdout(), "7 delete zone1\n");
  EXPECT_EQ(tool.Stderr(), "");
}
#endif

TEST_F(RegctlAdmin, HelpNamesTheNewCommands) {
  // Nothing listens on the port, so a status of 0 also shows that --help needs no service.
  const ToolRun run = Run(test_support::FreePort(), {"--help"});
  EXPECT_EQ(run.exit_code, 0);
  for (const char* usage : {"show NAME", "list [--prefix P] [--state S] [--json]", "del NAME",
                            "stats", "watch [--prefix P] [--since REV] [--json]", "--endpoints",
                            "--timeout", "-o json", "REGCTL_TOKEN", "REGCTL_HOST", "REGCTL_PORT",
                            "REGCTL_ENDPOINTS", "REGCTL_ADMIN", "--version"})
    EXPECT_NE(run.out.find(usage), std::string::npos) << usage << "\n" << run.out;
}

}  // namespace
