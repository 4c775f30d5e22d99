// The admin interface of the built service: records reported over the
// peers' protocol, then listed, read and deleted over HTTP under names of
// any bytes; the token; clients that misbehave while peers are served; a
// registry of 100,000 records; the metrics text; and a service without the
// key, or with a bad value of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "admin_service.h"
#include "raw_http.h"
#include "e2e_clients.h"
#include "http_body_decoder.h"
#include "json/json_text.h"
#include "service_process.h"
#include "test_support.h"

namespace {

using test_support::AdminService;
using test_support::RawReportFrame;
using test_support::ServiceProcess;
using Peer = test_support::LockstepPeer;

using admin_e2e::HttpConnection;
using admin_e2e::HttpReply;
using admin_e2e::ParseReply;
using admin_e2e::Request;

// The lookup uses the name as given, and the callers pass it in lower case. An absent header gives
// an empty string, so a comparison with an expected value fails instead of dereferencing the end
// iterator.
std::string HeaderOf(const HttpReply& reply, const std::string& name) {
  const auto found = reply.headers.find(name);
  return found == reply.headers.end() ? std::string() : found->second;
}

// A body that does not parse is recorded with EXPECT_TRUE because the ASSERT macros need a
// function returning void. The test is then marked failed but goes on with whatever the value
// holds.
Json::Value JsonOf(const HttpReply& reply) {
  Json::Value value;
  EXPECT_TRUE(json_text::Parse(reply.body, &value)) << reply.body;
  return value;
}

// Every byte but the unreserved ones as %HH.
std::string Encoded(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : name) {
    // Plain char may be signed: without the cast a byte such as 0xE9 would be negative, which
    // std::isalnum does not accept and which would index before the start of kHex. As 233 it gives
    // E and 9, hence %E9.
    const auto byte = static_cast<unsigned char>(c);
    // A slash is not in the unreserved set, so eu/zone1 becomes eu%2Fzone1 and stays a single path
    // segment behind /v1/servers/.
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
      continue;
    }
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

// One name in the forms it takes on its way through the service: raw bytes in the peer's frame
// and, once encoded, in the path; a JSON value in the record; and escaped text in the log.
struct NameCase {
  const char* label;
  std::string name;
  Json::Value shown;  // the "server" member of its record
  // Bytes outside ASCII are expected as a backslash, x and two upper-case hex digits, even where
  // they form valid UTF-8: the two bytes of the umlaut are logged as \xC3\xB6 though JSON shows
  // the letter itself.
  const char* logged;
};

// Builds the form expected for a name that is not UTF-8 and so cannot be a JSON string. The five
// bytes 63 61 66 E9 FF encode as Y2Fm6f8=, with one pad character because the last group has only
// two bytes.
Json::Value Base64Object(const char* encoded) {
  Json::Value value(Json::objectValue);
  value["base64"] = encoded;
  return value;
}

TEST(AdminE2e, NamesOfAnyBytesAreListedReadAndDeleted) {
  const NameCase cases[] = {
      {"plain", "zone1", "zone1", "zone1"},
      {"slash", "eu/zone1", "eu/zone1", "eu/zone1"},
      {"spaces", "zone one", "zone one", "zone one"},
      {"UTF-8", "z\xC3\xB6ne", "z\xC3\xB6ne", "z\\xC3\\xB6ne"},
      {"not UTF-8", "caf\xE9\xFF", Base64Object("Y2Fm6f8="), "caf\\xE9\\xFF"},
      {"empty", "", "", ""},
  };
  AdminService service;
  ASSERT_TRUE(service.Start()) << service.process.Stdout();
  Peer peer;
  ASSERT_TRUE(peer.Connect(service.port));
  std::string reports;
  // All the reports go out in one exchange, so the listing that follows must already hold every
  // name, the empty one included.
  for (const NameCase& c : cases) reports += RawReportFrame(c.name);
  ASSERT_TRUE(peer.Exchange(reports, std::size(cases)));

  const HttpReply listing = Request(service.admin_port, "GET", "/v1/servers");
  ASSERT_EQ(listing.status, 200) << listing.body;
  EXPECT_EQ(HeaderOf(listing, "content-type"), "application/json");
  EXPECT_EQ(JsonOf(listing)["count"].asUInt(), std::size(cases));
  EXPECT_EQ(JsonOf(listing)["servers"].size(), std::size(cases));

  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.label);
    // For the empty name the path is /v1/servers/ with nothing after the slash, which must mean
    // that record and not the listing at /v1/servers.
    const std::string path = "/v1/servers/" + Encoded(c.name);
    const HttpReply record = Request(service.admin_port, "GET", path);
    ASSERT_EQ(record.status, 200) << record.body;
    EXPECT_EQ(JsonOf(record)["server"], c.shown);
    EXPECT_TRUE(JsonOf(record)["ready"].asBool());

    const HttpReply deleted = Request(service.admin_port, "DELETE", path);
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    // The answer to a deletion is the whole record as it was just read. The lookup after it goes
    // through the peers' protocol, which shows that both interfaces work on the same registry.
    EXPECT_EQ(JsonOf(deleted), JsonOf(record));
    EXPECT_EQ(peer.LookUp(c.name), test_support::kNotFoundAnswer);
    const HttpReply gone = Request(service.admin_port, "GET", path);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "{\"error\":\"server not found\"}\n");
    // The log names the admin client by address and port. Its port differs from run to run, so the
    // text searched for ends at the colon.
    EXPECT_TRUE(
        service.LogHolds(std::string("server deleted, name:") + c.logged + " admin:127.0.0.1:"));
  }
  EXPECT_EQ(JsonOf(Request(service.admin_port, "GET", "/v1/servers"))["count"].asInt(), 0);
}

// A row is one request and the parts of its reply that are fixed. Where the body varies or is
// checked further down, only the status and type are compared.
struct EndpointCase {
  const char* label;
  const char* method;
  const char* target;
  int status;
  const char* content_type;
  const char* body;  // null: not compared
};

TEST(AdminE2e, EveryEndpointAnswersWithItsTypeAndStatus) {
  AdminService service;
  ASSERT_TRUE(service.Start());
  Peer peer;
  ASSERT_TRUE(peer.Connect(service.port));
  // These frames set the figures checked at the end: three reports make three records, and the
  // single lookup is the one counted as found.
  ASSERT_TRUE(peer.Exchange(RawReportFrame("eu-1") + RawReportFrame("eu-2") +
                                RawReportFrame("us-1") + test_support::LookupFrame("eu-1"),
                            4));
  const EndpointCase cases[] = {
      {"health", "GET", "/healthz", 200, "text/plain", "ok\n"},
      {"metrics", "GET", "/metrics", 200, "text/plain; version=0.0.4", nullptr},
      {"listing by prefix", "GET", "/v1/servers?prefix=eu-", 200, "application/json", nullptr},
      {"unknown path", "GET", "/v1/nothing", 404, "application/json",
       "{\"error\":\"not found\"}\n"},
      {"wrong method", "POST", "/v1/servers", 405, "application/json",
       "{\"allow\":\"GET\",\"error\":\"method not allowed\"}\n"},
      {"bad escape", "GET", "/v1/servers/%zz", 400, "application/json", nullptr},
  };
  // The table must run before the metrics are read below, and exactly one of its rows may answer
  // 404: the sample for that code is expected to be 1, so another such row changes the figure.
  for (const EndpointCase& c : cases) {
    SCOPED_TRACE(c.label);
    const HttpReply reply = Request(service.admin_port, c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(HeaderOf(reply, "content-type"), c.content_type);
    if (c.body != nullptr) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
  const Json::Value eu = JsonOf(Request(service.admin_port, "GET", "/v1/servers?prefix=eu-"));
  ASSERT_EQ(eu["count"].asInt(), 2);
  EXPECT_EQ(eu["servers"][1]["server"].asString(), "eu-2");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix;
  // the reporter's port after the colon is not fixed.
  EXPECT_EQ(eu["servers"][0]["reporter"].asString().rfind("127.0.0.1:", 0), 0u);
  const std::string metrics = Request(service.admin_port, "GET", "/metrics").body;
  // The newlines on both sides pin the whole line, so a count of 30 or a longer metric name ending
  // in the same words does not match.
  EXPECT_NE(metrics.find("\nregister_records 3\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nregister_lookups_total{answer=\"found\"} 1\n"), std::string::npos);
  EXPECT_NE(metrics.find("\nregister_admin_requests_total{code=\"404\"} 1\n"), std::string::npos);
}

// The figure on the sample line `sample` of the metrics text, as a number.
double MetricsFigure(const std::string& text, const std::string& sample) {
  // The newline before and the space after keep a name from matching inside a longer one or in a
  // comment line. A sample on the very first line of the text would not be found.
  const size_t at = text.find("\n" + sample + " ");
  // None of the figures compared here can be negative, so -1 for a missing sample cannot pass for
  // a real value.
  if (at == std::string::npos) return -1;
  // The 2 skips the newline and the space around the name: for register_records, 16 characters
  // long, the number starts 18 past the match. strtod stops at the line's end.
  return std::strtod(text.c_str() + at + sample.size() + 2, nullptr);
}

// Both documents come from the same figures: with no peer traffic between
// the two requests, the peers' counters agree exactly, and the uptime only
// moves forward, by far less than the test takes.
TEST(AdminE2e, StatsAgreeWithTheMetrics) {
  AdminService service;
  ASSERT_TRUE(service.Start("expire=30\n"));
  Peer peer;
  ASSERT_TRUE(peer.Connect(service.port));
  ASSERT_TRUE(peer.Exchange(RawReportFrame("eu-1") + RawReportFrame("eu-2") +
                                test_support::LookupFrame("eu-1") +
                                test_support::LookupFrame("nobody"),
                            4));
  // The metrics must be fetched before the statistics, since the uptime check below expects the
  // second document to be the later one.
  const HttpReply metrics = Request(service.admin_port, "GET", "/metrics");
  const HttpReply reply = Request(service.admin_port, "GET", "/v1/stats");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(HeaderOf(reply, "content-type"), "application/json");
  const Json::Value stats = JsonOf(reply);
  const Json::Value& counters = stats["counters"];
  // The pairs hold references into stats, which has to outlive them. As stats is const, a missing
  // member reads as null without being inserted, and null converts to 0.
  const std::pair<const char*, const Json::Value&> figures[] = {
      {"register_records", stats["records"]},
      {"register_ready_records", stats["ready_records"]},
      {"register_connections_open", stats["connections_open"]},
      {"register_reports_total", counters["reports"]},
      {"register_lookups_total{answer=\"found\"}", counters["lookups_found"]},
      {"register_lookups_total{answer=\"not_found\"}", counters["lookups_not_found"]},
      {"register_connections_accepted_total", counters["accepted"]},
      {"register_received_bytes_total", counters["bytes_received"]},
      {"register_sent_bytes_total", counters["bytes_sent"]},
  };
  // A figure missing from both documents still fails, because the metrics side gives -1 and the
  // JSON side 0.
  for (const auto& [sample, value] : figures)
    EXPECT_EQ(MetricsFigure(metrics.body, sample), value.asDouble()) << sample;
  EXPECT_EQ(stats["records"].asInt(), 2);
  EXPECT_EQ(counters["lookups_found"].asInt(), 1);
  EXPECT_EQ(counters["lookups_not_found"].asInt(), 1);
  // Only the peer's connection counts: the admin connection that carries this very request is not
  // included.
  EXPECT_EQ(stats["connections_open"].asInt(), 1);
  EXPECT_GT(counters["bytes_received"].asUInt64(), 0u);
  const double uptime = MetricsFigure(metrics.body, "register_uptime_seconds");
  // The statistics may lag the earlier metrics figure by at most a millisecond, which leaves room
  // for rounding.
  EXPECT_GE(stats["uptime_seconds"].asDouble(), uptime - 0.001);
  EXPECT_LT(stats["uptime_seconds"].asDouble(), uptime + 60.0);
  EXPECT_FALSE(stats["version"].asString().empty());
  EXPECT_EQ(stats["expire_seconds"].asInt(), 30) << "the configured period";
}

struct TokenCase {
  const char* label;
  const char* target;
  const char* authorization;  // the header line, or ""
  int status;
};

TEST(AdminE2e, TheTokenGuardsAllButTheHealthCheck) {
  // The rows below spell this token out again, so a change here has to be made in them too.
  constexpr const char* kToken = "Vq3-token-8Zp";
  AdminService service;
  ASSERT_TRUE(service.Start(std::string("admin_token=") + kToken + "\n"));
  // The wrong token has the right length and differs only in its last character, so a check of the
  // length or of a prefix would let it through. The Basic row carries the right token, so there
  // the scheme alone must cause the refusal.
  const TokenCase cases[] = {
      {"missing", "/v1/servers", "", 401},
      {"wrong", "/v1/servers", "Authorization: Bearer Vq3-token-8Zq\r\n", 401},
      {"another scheme", "/metrics", "Authorization: Basic Vq3-token-8Zp\r\n", 401},
      {"right", "/v1/servers", "Authorization: Bearer Vq3-token-8Zp\r\n", 200},
      {"right, metrics", "/metrics", "Authorization: Bearer Vq3-token-8Zp\r\n", 200},
      {"health without", "/healthz", "", 200},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.label);
    const HttpReply reply = Request(service.admin_port, "GET", c.target, c.authorization);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 401) {
      EXPECT_EQ(reply.body, "{\"error\":\"unauthorized\"}\n");
    }
  }
  // The log must first be seen to hold the interface's own line. Without that, an empty log would
  // satisfy the search for the token.
  ASSERT_TRUE(service.LogHolds("admin interface listening"));
  EXPECT_EQ(service.process.TodaysLog().find(kToken), std::string::npos) << "never logged";
}

// True when `connection`'s whole exchange was a 4xx answer or an end
// without one: what a malformed request may get.
bool RefusedOrEnded(HttpConnection* connection) {
  // A connection that is not closed counts as a failure whatever was received, so a service that
  // answers 400 but keeps the connection open does not pass.
  if (!connection->ReadUntilClosed()) return false;
  const HttpReply reply = ParseReply(connection->received());
  return connection->received().empty() || (reply.status >= 400 && reply.status < 500);
}

TEST(AdminE2e, MisbehavingClientsLeaveThePeersAndOtherClientsServed) {
  // Together with the idle and the half-sent connection this has to exceed the service's bound on
  // admin connections, or nothing is displaced and the last checks lose their meaning.
  constexpr int kAtOnce = 70;
  AdminService service;
  ASSERT_TRUE(service.Start());
  Peer peer;
  ASSERT_TRUE(peer.Connect(service.port));
  ASSERT_TRUE(peer.Exchange(RawReportFrame("steady"), 1));
  const std::string found = test_support::FoundAnswer("steady", "10.0.0.7", 7001);

  const struct {
    const char* label;
    // This is a std::string because the first row contains a zero byte, at which a C string would
    // end after three bytes.
    std::string bytes;
  } hostile[] = {
      {"garbage", std::string("\x16\x03\x01\x00\xFF garbage\r\n\r\n", 16)},
      {"request line of garbage", "HELLO THERE\r\n\r\n"},
      {"oversized headers",
       "GET /healthz HTTP/1.1\r\nX-Fill: " + std::string(20000, 'a') + "\r\n\r\n"},
      {"oversized body", "DELETE /v1/servers/steady HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" +
                             std::string(200000, 'b')},
  };
  for (const auto& c : hostile) {
    SCOPED_TRACE(c.label);
    HttpConnection connection;
    ASSERT_TRUE(connection.Connect(service.admin_port));
    // The result is not checked: the service may refuse and close while a large request is still
    // being written, and a failed send is then a legitimate outcome.
    connection.Send(c.bytes);
    EXPECT_TRUE(RefusedOrEnded(&connection)) << connection.received().substr(0, 200);
    // The oversized request is a DELETE of this very record, so finding it afterwards also shows
    // that a refused request had no effect.
    EXPECT_EQ(peer.LookUp("steady"), found);
  }

  // These two must connect before the crowd, because displacement takes the oldest connections
  // without a whole request.
  HttpConnection idle;
  ASSERT_TRUE(idle.Connect(service.admin_port));
  HttpConnection half;
  ASSERT_TRUE(half.Connect(service.admin_port));
  ASSERT_TRUE(half.Send("GET /heal"));
  EXPECT_EQ(Request(service.admin_port, "GET", "/healthz").status, 200) << "beside idle ones";

  std::vector<HttpConnection> crowd(kAtOnce);
  // All of them connect before any sends, so the whole crowd is open at once. Connecting and
  // sending in one loop would let early ones finish and might never reach the bound.
  for (HttpConnection& connection : crowd) ASSERT_TRUE(connection.Connect(service.admin_port));
  for (HttpConnection& connection : crowd)
    connection.Send("GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(peer.LookUp("steady"), found) << "with the crowd connected";
  int answered = 0;
  for (HttpConnection& connection : crowd) {
    ASSERT_TRUE(connection.ReadUntilClosed());
    const HttpReply reply = ParseReply(connection.received());
    // A newcomer may be closed without a byte, but a partial reply or an error status fails. At
    // least 35 of the 70 must still be answered, so that closing them all does not pass.
    EXPECT_TRUE(reply.status == 200 || connection.received().empty())
        << "answered or closed past the bound: " << connection.received().substr(0, 100);
    answered += reply.status == 200 ? 1 : 0;
  }
  EXPECT_GE(answered, kAtOnce / 2);
  // Past the bound, the newcomers took the places of the oldest connections
  // that had sent no whole request (the idle one and the half one), if the
  // header deadline had not closed them first.
  ASSERT_TRUE(idle.ReadUntilClosed());
  EXPECT_EQ(idle.received(), "") << "displaced";
  ASSERT_TRUE(half.ReadUntilClosed());
  EXPECT_EQ(half.received(), "") << "displaced";
  EXPECT_EQ(Request(service.admin_port, "GET", "/healthz").status, 200) << "room again";
  EXPECT_EQ(peer.LookUp("steady"), found);
  // A wait of zero only polls, and -1 means that the process has not exited.
  EXPECT_EQ(service.process.WaitForExit(std::chrono::milliseconds(0)), -1) << "still running";
}

TEST(AdminE2e, ListsAHundredThousandRecordsWithinSeconds) {
  constexpr int kRecords = 100000;
  // The batches must divide the records evenly, here 25,000 each, since every exchange expects
  // kRecords / kBatches answers.
  constexpr int kBatches = 4;
  AdminService service;
  // The default loop reads 4 KiB a connection a pass: the reports would
  // take minutes to go in.
  ASSERT_TRUE(service.Start("loop=event\n"));
  Peer peer;
  ASSERT_TRUE(peer.Connect(service.port));
  char name[32];
  for (int batch = 0; batch < kBatches; ++batch) {
    std::string frames;
    for (int i = batch * kRecords / kBatches; i < (batch + 1) * kRecords / kBatches; ++i) {
      // Padding to six digits makes the order of the names equal to the order of the numbers, on
      // which the checks of the first and last entry rest. Unpadded, server-10 would sort before
      // server-2.
      std::snprintf(name, sizeof(name), "server-%06d", i);
      frames += RawReportFrame(name);
    }
    ASSERT_TRUE(peer.Exchange(frames, kRecords / kBatches));
  }

  // The time covers the request and the transfer of its body, but not the reports before it or the
  // parsing after it.
  const auto start = std::chrono::steady_clock::now();
  const HttpReply listing = Request(service.admin_port, "GET", "/v1/servers");
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("100,000 records listed in %.3f s, %zu bytes\n", seconds, listing.body.size());
  ASSERT_EQ(listing.status, 200);
  EXPECT_LT(seconds, 10.0) << "a coarse bound";
  const Json::Value read = JsonOf(listing);
  EXPECT_EQ(read["count"].asInt(), kRecords);
  ASSERT_EQ(read["servers"].size(), static_cast<unsigned>(kRecords));
  EXPECT_EQ(read["servers"][0]["server"].asString(), "server-000000");
  EXPECT_EQ(read["servers"][kRecords - 1]["server"].asString(), "server-099999");
  // A lookup in the middle of the range shows that peers are still answered after the large
  // listing.
  EXPECT_EQ(peer.LookUp("server-050000"),
            test_support::FoundAnswer("server-050000", "10.0.0.7", 7001));
}

TEST(AdminE2e, WithoutTheKeyNoAdminPortIsOpenAndNothingIsLogged) {
  test_support::TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  const int admin_port = test_support::FreePort();
  // The token alone must not switch the interface on; only the admin key does.
  ASSERT_TRUE(service.StartListening(port, "admin_token=unused\n"));
  Peer peer;
  ASSERT_TRUE(peer.Connect(port));
  // An answered lookup proves that the service is up, so the failed connection below cannot be put
  // down to a service that has not started yet.
  EXPECT_EQ(peer.LookUp("x"), test_support::kNotFoundAnswer);
  HttpConnection admin;
  EXPECT_FALSE(admin.Connect(admin_port)) << "connection refused";
  EXPECT_EQ(service.TodaysLog().find("admin"), std::string::npos) << service.TodaysLog();
}

// Takes the wait status that std::system returns, not an exit code. The value -1 means that no
// child could be run and must be ruled out before the macros are applied; a child killed by a
// signal fails WIFEXITED.
bool ExitedWithZero(int status) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(AdminE2e, ABadAdminValueRefusesTheStart) {
  // This socket stays open until after the loop, so the port in the last row is certain to be
  // taken when the service tries to bind it.
  const test_support::LoopbackSocket taken = test_support::OpenLoopbackSocket(1);
  ASSERT_GT(taken.port, 0);
  const std::string in_use = "127.0.0.1:" + std::to_string(taken.port);
  const struct {
    const char* label;
    std::string value;
    const char* reason;
    int status;  // 2: the configuration, 3: the listener
  } cases[] = {
      {"no port", "localhost", "host:port", 2},
      {"port zero", "127.0.0.1:0", "host:port", 2},
      {"port too high", "127.0.0.1:65536", "host:port", 2},
      {"port not a number", "127.0.0.1:http", "host:port", 2},
      {"address in use", in_use, "in use", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh directory for each row keeps the log to a single start, so a line left by an earlier
    // row cannot satisfy the search.
    test_support::TempDir dir;
    ServiceProcess service(dir.path());
    // Start has to succeed even here: it launches the process, and the refusal shows only in the
    // exit status and the output.
    ASSERT_TRUE(service.Start(
        ServiceProcess::ConfigFor(test_support::FreePort(), "admin=" + c.value + "\n")));
    EXPECT_EQ(test_support::ExitCode(service.WaitForExit()), c.status);
    EXPECT_NE(service.Stdout().find(" register server started failed \r\n"), std::string::npos)
        << service.Stdout();
    const std::string log = service.TodaysLog();
    const size_t at =
        log.find("bad value of key admin in section [registration service]: " + c.value + " (");
    ASSERT_NE(at, std::string::npos) << log;
    // When no newline precedes the match, rfind gives npos and adding 1 wraps to 0, the start of
    // the log. A missing newline at the end is harmless too, as substr stops at the end of the
    // text.
    const size_t line_start = log.rfind('\n', at) + 1;
    const std::string line = log.substr(line_start, log.find('\n', at) - line_start);
    // The level and the reason are sought in the line that names the value, so an unrelated error
    // elsewhere in the log does not count.
    EXPECT_NE(line.find("] ERROR, (CRegister::"), std::string::npos) << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
  }
  test_support::CloseSocket(taken.handle);
}

TEST(AdminE2e, PromtoolAcceptsTheMetrics) {
  constexpr const char* kPromtool = "/usr/bin/promtool";
  if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is not installed";
  AdminService service;
  ASSERT_TRUE(service.Start());
  Peer peer;
  ASSERT_TRUE(peer.Connect(service.port));
  // Four frames are sent but only three answers are awaited: none is expected for the frame of
  // type 9999. The lookups of a and b give one found and one not found, so both outcomes have a
  // count in the text checked.
  ASSERT_TRUE(peer.Exchange(RawReportFrame("a") + test_support::LookupFrame("a") +
                                test_support::LookupFrame("b") +
                                test_support::EncodeFrame(9999, ""),
                            3));
  // The second round checks the text again once the service has an earlier admin request behind
  // it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the first request" : "after others");
    const HttpReply metrics = Request(service.admin_port, "GET", "/metrics");
    ASSERT_EQ(metrics.status, 200);
    const std::string text_file = service.dir.File("metrics.txt");
    const std::string out_file = service.dir.File("promtool.txt");
    test_support::WriteFile(text_file, metrics.body);
    // The error stream is redirected after the output, so both land in the same file and the check
    // for an empty file covers remarks written to either.
    const int status = std::system(
        (std::string(kPromtool) + " check metrics < " + text_file + " > " + out_file + " 2>&1")
            .c_str());
    EXPECT_TRUE(ExitedWithZero(status)) << test_support::ReadFile(out_file) << metrics.body;
    EXPECT_EQ(test_support::ReadFile(out_file), "") << "no lint remark";
  }
}

}  // namespace
