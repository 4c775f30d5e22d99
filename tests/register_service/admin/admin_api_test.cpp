// The admin interface's answers over a controller on the in-memory engine:
// records reported over the peers' protocol, then listed, read, deleted;
// the token; errors; and the figures of /metrics.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "admin_api.h"
#include "admin_json.h"
#include "json/json_text.h"
#include "log/files_manage.h"
#include "recorded_exchange.h"
#include "register_fixture.h"

namespace register_test {
namespace {

// The whole reply to a peer's lookup of an unknown name. One test also checks that a reply differs
// from it, and that check would pass for nothing if this text went out of date.
constexpr const char* kNotFound = "{\"des\":\"server not found\",\"result\":0}\n";

// A report whose name goes into the text as it is, bytes that are not
// UTF-8 included (the service stores them as sent); it must need no
// escaping.
std::string ReportJson(const std::string& name, const std::string& state = "OPEN") {
  // The address, port and time are fixed because the listing test reads the same values back.
  return "{\"server\":\"" + name + "\",\"addr\":\"10.0.0.7\",\"port\":7001,\"state\":\"" + state +
         "\",\"time\":99}";
}

// Records come in through the fixture's Report and are looked up with its Lookup, both over the
// peers' protocol. The helpers here put one recorded request to the same service, so a test can
// compare what peers and the administrator see.
class AdminApiTest : public RegisterFixture {
 protected:
  // Serves `exchange` and checks that it was answered once.
  CRecordedExchange& Serve(CRecordedExchange& exchange) {
    // ServeAdmin returns the status it answered with, which must agree with the one the exchange
    // recorded.
    const int status = service.ServeAdmin(&exchange);
    EXPECT_TRUE(exchange.AnsweredOnce()) << exchange.method() << " " << exchange.raw_path();
    EXPECT_EQ(status, exchange.status());
    return exchange;
  }
  // The JSON body of a GET, read back.
  Json::Value Get(const std::string& path, int status = 200) {
    // Error answers are read this way too, with their status passed in, since they are JSON like
    // the others. The checks do not stop the test, so a failed one still returns a value to the
    // caller.
    CRecordedExchange exchange("GET", path);
    Serve(exchange);
    EXPECT_EQ(exchange.status(), status) << path << ": " << exchange.body();
    EXPECT_EQ(exchange.content_type(), "application/json");
    Json::Value read;
    EXPECT_TRUE(json_text::Parse(exchange.body(), &read)) << exchange.body();
    return read;
  }
  // The exchange is taken by value: the copy is what gets served, and the caller's own object
  // records no answer.
  std::vector<std::string> ListedNames(CRecordedExchange exchange) {
    Serve(exchange);
    Json::Value read;
    EXPECT_TRUE(json_text::Parse(exchange.body(), &read)) << exchange.body();
    std::vector<std::string> names;
    // Names are kept in the order listed, so comparing the result with a vector checks the order
    // as well as the content. The count field must match the array's length.
    for (const Json::Value& record : read["servers"]) names.push_back(record["server"].asString());
    EXPECT_EQ(read["count"].asUInt(), names.size());
    return names;
  }
};

TEST_F(AdminApiTest, ListsEveryRecordByNameWithItsReporter) {
  // Reported as b, then a, so finding a first below shows the order by name and not by arrival.
  Report(ReportJson("b"));
  Report(ReportJson("a", "starting"));
  const Json::Value listing = Get("/v1/servers");
  ASSERT_EQ(listing["count"].asInt(), 2);
  const Json::Value& first = listing["servers"][0];
  EXPECT_EQ(first["server"].asString(), "a");
  EXPECT_EQ(first["state"].asString(), "starting");
  EXPECT_FALSE(first["ready"].asBool());
  EXPECT_EQ(first["addr"].asString(), "10.0.0.7");
  EXPECT_EQ(first["port"].asInt(), 7001);
  EXPECT_EQ(first["time"].asInt(), 99);
  EXPECT_EQ(first["reporter"].asString(), "127.0.0.1:40000");
  // A time in seconds would be near 1.7 thousand million and fail this bound. The value does not
  // fit 32 bits, hence asInt64.
  EXPECT_GT(first["reported_at_ms"].asInt64(), 1600000000000) << "milliseconds of the wall clock";
  EXPECT_TRUE(listing["servers"][1]["ready"].asBool());
}

TEST_F(AdminApiTest, FiltersTheListingByPrefixAndState) {
  // The names surround the prefix eu- on both sides: e and eu sort before it, us-1 after it. Only
  // eu-2 is down, so the state filter has one match.
  for (const char* name : {"eu-1", "eu-2", "eu", "e", "us-1", "eu-3"})
    Report(ReportJson(name, std::string(name) == "eu-2" ? "down" : "OPEN"));
  struct FilterCase {
    const char* label;
    // Null leaves the key out of the query while an empty string sends it without a value. For
    // prefix both list everything; for state the empty value matches no record.
    const char* prefix;  // null: no such key
    const char* state;
    std::vector<std::string> names;
  };
  // The byte 0xFF sorts after all the names here, so that row covers a search that starts at the
  // end of the records.
  const FilterCase cases[] = {
      {"everything", nullptr, nullptr, {"e", "eu", "eu-1", "eu-2", "eu-3", "us-1"}},
      {"prefix", "eu-", nullptr, {"eu-1", "eu-2", "eu-3"}},
      {"prefix is a whole name too", "eu", nullptr, {"eu", "eu-1", "eu-2", "eu-3"}},
      {"empty prefix", "", nullptr, {"e", "eu", "eu-1", "eu-2", "eu-3", "us-1"}},
      {"no match", "x", nullptr, {}},
      {"past every name", "\xFF", nullptr, {}},
      {"state", nullptr, "down", {"eu-2"}},
      {"both", "eu-", "OPEN", {"eu-1", "eu-3"}},
      {"empty state matches none", nullptr, "", {}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.label);
    CRecordedExchange exchange("GET", "/v1/servers");
    if (c.prefix != nullptr) exchange.WithQuery("prefix", c.prefix);
    if (c.state != nullptr) exchange.WithQuery("state", c.state);
    EXPECT_EQ(ListedNames(exchange), c.names);
  }
}

TEST_F(AdminApiTest, ListsALargeRegistryInChunks) {
  constexpr int kRecords = 1000;
  const int conn_id = Connect();
  std::string reports;
  for (int i = 0; i < kRecords; ++i) reports += ReportFrame(ReportJson("n" + std::to_string(i)));
  // All 1000 reports go out as one run of bytes, so the service has to split the frames itself.
  Send(conn_id, reports);
  CRecordedExchange exchange("GET", "/v1/servers");
  EXPECT_EQ(ListedNames(exchange).size(), static_cast<size_t>(kRecords));
  // A second exchange is needed because ListedNames served a copy, which took the chunk count with
  // it.
  CRecordedExchange counted("GET", "/v1/servers");
  Serve(counted);
  EXPECT_TRUE(counted.chunked());
  // Integer division gives 1000 / 256 = 3 full batches, so at least 1 + 3 + 1 = 5 chunks. The 232
  // records left over may add another, which the bound allows.
  EXPECT_GE(counted.chunks(), 1 + kRecords / 256 + 1) << "head, batches, tail";
}

struct NameCase {
  const char* label;
  std::string name;
  std::string path;
};

// Each name with its percent-encoded path. A slash has to be written %2F to stay within the name,
// 0xE9 alone is not valid UTF-8, and the empty name is told from the listing by the final slash
// alone.
const NameCase kNames[] = {
    {"plain", "zone1", "/v1/servers/zone1"},
    {"slash", "eu/zone1", "/v1/servers/eu%2Fzone1"},
    {"space", "zone 1", "/v1/servers/zone%201"},
    {"UTF-8", "z\xC3\xB6ne", "/v1/servers/z%C3%B6ne"},
    {"not UTF-8", "caf\xE9", "/v1/servers/caf%E9"},
    {"the empty name", "", "/v1/servers/"},
};

TEST_F(AdminApiTest, ReadsAndDeletesARecordUnderAnyName) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(c.label);
    Report(ReportJson(c.name));
    const Json::Value record = Get(c.path);
    // TextValue builds the expected value because a name like caf\xE9 cannot stand in JSON text as
    // it is.
    const Json::Value expected = TextValue(c.name);
    EXPECT_EQ(record["server"], expected);

    CRecordedExchange deletion("DELETE", c.path);
    deletion.WithPeer("127.0.0.1:6000");
    Serve(deletion);
    EXPECT_EQ(deletion.status(), 200);
    Json::Value removed;
    ASSERT_TRUE(json_text::Parse(deletion.body(), &removed));
    EXPECT_EQ(removed, record) << "the body is the removed record";
    // The deletion has to show on all three sides: to a peer's lookup, to the admin interface and
    // in the registry itself.
    EXPECT_EQ(Lookup(c.name), kNotFound);
    EXPECT_EQ(Get(c.path, 404)["error"].asString(), "server not found");
    EXPECT_TRUE(service.registry().records().empty());

    // The same through the forms that carry the name as the body.
    Report(ReportJson(c.name));
    // Read afresh instead of compared with the first record, as the second report may carry a
    // different reported_at_ms.
    const Json::Value reported = Get(c.path);
    CRecordedExchange read("POST", "/v1/servers/get");
    read.WithBody(c.name);
    Serve(read);
    EXPECT_EQ(read.status(), 200);
    Json::Value by_body;
    ASSERT_TRUE(json_text::Parse(read.body(), &by_body)) << read.body();
    EXPECT_EQ(by_body, reported);
    CRecordedExchange erase("POST", "/v1/servers/delete");
    erase.WithBody(c.name);
    Serve(erase);
    EXPECT_EQ(erase.status(), 200);
    Json::Value erased;
    ASSERT_TRUE(json_text::Parse(erase.body(), &erased)) << erase.body();
    EXPECT_EQ(erased, reported);
    EXPECT_TRUE(service.registry().records().empty());
    // Deleting the same name twice: the second request finds no record and gets 404, not a
    // repeated 200.
    CRecordedExchange again("POST", "/v1/servers/delete");
    again.WithBody(c.name);
    Serve(again);
    EXPECT_EQ(again.status(), 404);
    EXPECT_EQ(again.body(), "{\"error\":\"server not found\"}\n");
  }
}

// A NUL byte and a name far longer than a request line may be: the body
// carries them as they are.
TEST_F(AdminApiTest, TheBodyFormsCarryAnyName) {
  // The length 3 is passed because a string built from the bare literal would end at the NUL. The
  // second name is 100 KiB.
  const std::string names[] = {std::string("a\0b", 3), std::string(100 * 1024, 'n')};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    Report(ReportJson(name));
    CRecordedExchange read("POST", "/v1/servers/get");
    read.WithBody(name);
    Serve(read);
    EXPECT_EQ(read.status(), 200);
    Json::Value record;
    ASSERT_TRUE(json_text::Parse(read.body(), &record));
    EXPECT_EQ(record["server"], TextValue(name));
    CRecordedExchange erase("POST", "/v1/servers/delete");
    erase.WithBody(name);
    Serve(erase);
    EXPECT_EQ(erase.status(), 200);
    EXPECT_TRUE(service.registry().records().empty());
  }
}

// Without a token, only a Host that names the interface is served, on
// every path; with one, the token is the guard and any Host is served.
TEST_F(AdminApiTest, WithoutATokenTheHostMustNameTheInterface) {
  // Host and port are set straight in the configuration. No token is set until the loop is done,
  // because a token would switch the Host check off.
  CRegisterTestAccess::configuration(service).admin_address.host = "admin.example";
  CRegisterTestAccess::configuration(service).admin_address.port = 7501;
  // A Host without a port passes, but a port that is given must be 7501, so localhost:80 is
  // refused. The status 421 means the request was directed at a server that does not answer for
  // that name.
  const struct {
    const char* label;
    const char* host;  // null: none
    int status;
  } cases[] = {
      {"localhost", "localhost", 200},
      {"localhost with the port", "localhost:7501", 200},
      {"the configured host", "admin.example:7501", 200},
      {"the address reached", "192.0.2.10", 200},
      {"a name pointed here", "attacker.example", 421},
      {"a name pointed here with the port", "attacker.example:7501", 421},
      {"another port", "localhost:80", 421},
      {"no Host", nullptr, 421},
  };
  for (const char* path : {"/healthz", "/v1/servers", "/metrics"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.label);
      CRecordedExchange exchange("GET", path);
      exchange.WithLocalAddress("192.0.2.10");
      if (c.host != nullptr) {
        exchange.WithHeader("Host", c.host);
      } else {
        // The header is taken off explicitly, so this row does not depend on what a new exchange
        // carries.
        exchange.WithoutHeader("Host");
      }
      Serve(exchange);
      EXPECT_EQ(exchange.status(), c.status) << exchange.body();
      if (c.status == 421) {
        EXPECT_EQ(exchange.body(),
                  "{\"error\":\"the Host header does not name this interface\"}\n");
        EXPECT_EQ(exchange.content_type(), "application/json");
      }
    }
  }
  CRegisterTestAccess::configuration(service).admin_token = "s3cret";
  // The same Host that got 421 above is served now that the request shows the token.
  CRecordedExchange guarded("GET", "/v1/servers");
  guarded.WithHeader("Host", "attacker.example").WithHeader("Authorization", "Bearer s3cret");
  Serve(guarded);
  EXPECT_EQ(guarded.status(), 200);
}

TEST_F(AdminApiTest, AMalformedEscapeInTheQueryOfAListingOrAWatchIs400) {
  // In this fixture a well-formed watch is answered 503, as there is no room for a watcher.
  // Getting 400 therefore shows that the query is checked before a place is sought.
  for (const char* path : {"/v1/servers", "/v1/watch"}) {
    SCOPED_TRACE(path);
    CRecordedExchange exchange("GET", path);
    exchange.WithMalformedQuery();
    Serve(exchange);
    EXPECT_EQ(exchange.status(), 400);
    EXPECT_EQ(exchange.body(), "{\"error\":\"bad percent-encoding in the query\"}\n");
  }
  CRecordedExchange health("GET", "/healthz");
  health.WithMalformedQuery();
  Serve(health);
  EXPECT_EQ(health.status(), 200) << "a path that reads no query";
}

// A request marks its connection authorized only when it showed what the
// interface asks for, so that open paths cannot hold the operator's room.
TEST_F(AdminApiTest, OnlyARequestWithTheCredentialIsMarkedAuthorized) {
  // With no token configured even an unknown path marks the connection, so the mark does not
  // depend on the status. With one, an open path such as /healthz is served without it but marks
  // the connection only when the right token came along.
  const struct {
    const char* label;
    const char* token;  // configured
    const char* path;
    const char* authorization;
    bool marked;
  } cases[] = {
      {"no token configured", "", "/healthz", nullptr, true},
      {"no token configured, an unknown path", "", "/nowhere", nullptr, true},
      {"health without the token", "s3cret", "/healthz", nullptr, false},
      {"dashboard without the token", "s3cret", "/", nullptr, false},
      {"a listing without the token", "s3cret", "/v1/servers", nullptr, false},
      {"a wrong token", "s3cret", "/healthz", "Bearer nope", false},
      {"the token", "s3cret", "/healthz", "Bearer s3cret", true},
      {"the token on a listing", "s3cret", "/v1/servers", "Bearer s3cret", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The service is shared by all rows, so each one sets its own token, the empty one included.
    CRegisterTestAccess::configuration(service).admin_token = c.token;
    CRecordedExchange exchange("GET", c.path);
    if (c.authorization != nullptr) exchange.WithHeader("Authorization", c.authorization);
    Serve(exchange);
    EXPECT_EQ(exchange.marked_authorized(), c.marked);
  }
}

TEST_F(AdminApiTest, DeletionIsLoggedInPrintableForm) {
  // The doubled backslashes put the JSON escapes \r and \n into the report, so the stored name
  // holds a real carriage return and line feed. The path below spells the same bytes as %0D%0A.
  Report(ReportJson("evil\\r\\n[2026] INFO fake"));
  CRecordedExchange deletion("DELETE", "/v1/servers/evil%0D%0A%5B2026%5D%20INFO%20fake");
  deletion.WithPeer("127.0.0.1:6001");
  Serve(deletion);
  EXPECT_EQ(deletion.status(), 200);
  // The two control bytes come out as \x0D\x0A, so the name cannot begin a new line in the log,
  // while its printable part stays readable.
  EXPECT_TRUE(
      log.Contains("server deleted, name:evil\\x0D\\x0A[2026] INFO fake admin:127.0.0.1:6001"))
      << (log.Lines().empty() ? "" : log.Lines().back());
}

TEST_F(AdminApiTest, DeletingAnUnknownNameIsNotFoundAndLogsNothing) {
  Report(ReportJson("kept"));
  // Drops what the report itself logged, so the check below sees just the lines of the deletion.
  log.Clear();
  CRecordedExchange deletion("DELETE", "/v1/servers/gone");
  Serve(deletion);
  EXPECT_EQ(deletion.status(), 404);
  EXPECT_EQ(deletion.body(), "{\"error\":\"server not found\"}\n");
  EXPECT_FALSE(log.Contains("server deleted"));
  EXPECT_EQ(service.registry().records().size(), 1u);
}

TEST_F(AdminApiTest, AReportAfterADeletionStoresTheRecordAgain) {
  Report(ReportJson("again"));
  CRecordedExchange deletion("DELETE", "/v1/servers/again");
  Serve(deletion);
  // Checked between the two reports; otherwise a deletion that did nothing would let the rest of
  // the test pass on the old record.
  EXPECT_EQ(Lookup("again"), kNotFound);
  Report(ReportJson("again"));
  EXPECT_NE(Lookup("again"), kNotFound);
  EXPECT_EQ(Get("/v1/servers/again")["server"].asString(), "again");
}

// The body is compared whole, so the order of its keys and the final newline are part of what is
// checked.
struct ErrorCase {
  const char* label;
  const char* method;
  const char* path;
  int status;
  const char* body;
};

TEST_F(AdminApiTest, AnswersErrorsWithJson) {
  // The path /v1/servers/get is also the path of a record named get, so its allow list holds GET
  // and DELETE beside POST. An unknown path is 404 whatever the method, while a known one answers
  // a wrong method with 405 and the methods it takes.
  const ErrorCase cases[] = {
      {"unknown path", "GET", "/v2/servers", 404, "{\"error\":\"not found\"}\n"},
      {"a page that is not the dashboard", "GET", "/index.html", 404,
       "{\"error\":\"not found\"}\n"},
      {"a watch without an admin interface to stream on", "GET", "/v1/watch", 503,
       "{\"error\":\"no room for another watcher\"}\n"},
      {"unknown method on an unknown path", "POST", "/x", 404, "{\"error\":\"not found\"}\n"},
      {"delete the listing", "DELETE", "/v1/servers", 405,
       "{\"allow\":\"GET\",\"error\":\"method not allowed\"}\n"},
      {"post a record", "POST", "/v1/servers/a", 405,
       "{\"allow\":\"GET, DELETE\",\"error\":\"method not allowed\"}\n"},
      {"put a body form", "PUT", "/v1/servers/get", 405,
       "{\"allow\":\"GET, DELETE, POST\",\"error\":\"method not allowed\"}\n"},
      {"bad escape", "GET", "/v1/servers/a%zz", 400,
       "{\"error\":\"bad percent-encoding in the name\"}\n"},
      {"unknown record", "GET", "/v1/servers/none", 404, "{\"error\":\"server not found\"}\n"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    CRecordedExchange exchange(c.method, c.path);
    Serve(exchange);
    EXPECT_EQ(exchange.status(), c.status);
    EXPECT_EQ(exchange.body(), c.body);
    EXPECT_EQ(exchange.content_type(), "application/json");
  }
}

TEST_F(AdminApiTest, HealthIsPlainOk) {
  CRecordedExchange exchange("GET", "/healthz");
  Serve(exchange);
  EXPECT_EQ(exchange.status(), 200);
  EXPECT_EQ(exchange.content_type(), "text/plain");
  EXPECT_EQ(exchange.body(), "ok\n");
}

struct TokenCase {
  const char* label;
  const char* method;
  const char* path;
  const char* authorization;  // null: none
  int status;
};

TEST_F(AdminApiTest, TheDashboardIsOnePageThatFetchesNothingFromElsewhere) {
  CRecordedExchange exchange("GET", "/");
  Serve(exchange);
  EXPECT_EQ(exchange.status(), 200);
  EXPECT_EQ(exchange.content_type(), "text/html; charset=utf-8");
  const std::string& page = exchange.body();
  EXPECT_EQ(page.rfind("<!doctype html>", 0), 0u);
  EXPECT_NE(page.find("</html>"), std::string::npos) << "the whole file";
  // These are the ways a page would pull in scripts, images or styles. The check is by plain text,
  // so a mere link with http: or a src= to the same host fails it too.
  for (const char* outside : {"src=", "http:", "https:", "@import", "url("})
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  // The watch is named by its path alone, so the page asks the host it was loaded from.
  EXPECT_NE(page.find("\"/v1/watch\""), std::string::npos);
}

TEST_F(AdminApiTest, TheTokenGuardsEverythingButHealthAndTheDashboard) {
  CRegisterTestAccess::configuration(service).admin_token = "s3cret";
  Report(ReportJson("a"));
  // The wrong token has the right length and differs in its last byte, so a comparison that stops
  // early would show. The right token under the Basic scheme is refused as well. An unknown path
  // gives 401 before 404, and the two open pages are open to GET alone.
  const TokenCase cases[] = {
      {"listing without", "GET", "/v1/servers", nullptr, 401},
      {"listing with a wrong one", "GET", "/v1/servers", "Bearer s3crex", 401},
      {"listing with it", "GET", "/v1/servers", "Bearer s3cret", 200},
      {"metrics without", "GET", "/metrics", nullptr, 401},
      {"metrics with it", "GET", "/metrics", "Bearer s3cret", 200},
      {"stats without", "GET", "/v1/stats", nullptr, 401},
      {"stats with a wrong one", "GET", "/v1/stats", "Bearer s3crex", 401},
      {"stats with it", "GET", "/v1/stats", "Bearer s3cret", 200},
      {"unknown path without", "GET", "/nowhere", nullptr, 401},
      {"unknown path with it", "GET", "/nowhere", "Bearer s3cret", 404},
      {"delete without", "DELETE", "/v1/servers/a", "Basic s3cret", 401},
      {"health without", "GET", "/healthz", nullptr, 200},
      {"health with a wrong one", "GET", "/healthz", "Bearer nope", 200},
      {"health by another method", "POST", "/healthz", nullptr, 401},
      {"dashboard without", "GET", "/", nullptr, 200},
      {"dashboard by another method", "POST", "/", nullptr, 401},
      {"watch without", "GET", "/v1/watch", nullptr, 401},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.label);
    CRecordedExchange exchange(c.method, c.path);
    // The header name is in lower case here and capitalized in other tests; both must be found, as
    // HTTP header names ignore case.
    if (c.authorization != nullptr) exchange.WithHeader("authorization", c.authorization);
    Serve(exchange);
    EXPECT_EQ(exchange.status(), c.status) << exchange.body();
    if (c.status == 401) {
      EXPECT_EQ(exchange.body(), "{\"error\":\"unauthorized\"}\n");
    }
  }
  EXPECT_EQ(service.registry().records().size(), 1u) << "the unauthorized delete removed nothing";
  // The right token came with several of these requests, and none of them may leave it in the log.
  EXPECT_FALSE(log.Contains("s3cret"));
}

// The figure on the sample line `sample` of the metrics text.
std::string Figure(const std::string& text, const std::string& sample) {
  // The line break before and the space after make the match exact: register_records finds neither
  // register_records_refused_total nor a comment line that mentions the name. A sample on the very
  // first line would not be found.
  const size_t at = text.find("\n" + sample + " ");
  if (at == std::string::npos) return "missing";
  // The 2 stands for the line break and the space around the sample name. The figure then runs to
  // the end of its line.
  const size_t begin = at + sample.size() + 2;
  return text.substr(begin, text.find('\n', begin) - begin);
}

TEST_F(AdminApiTest, MetricsCountWhatPeersSent) {
  Report(ReportJson("ready"));
  Report(ReportJson("waiting", "starting"));
  Lookup("ready");
  Lookup("waiting");
  Lookup("nobody");
  Lookup("nobody");
  const int peer = Connect();
  // Three pieces on one connection: an unknown message id, a lookup whose body cannot be decoded,
  // and a length of 2, less than the 8 bytes of a frame header. The bad length goes last so that
  // the frames before it are still read and counted.
  Send(peer,
       Frame(9999, "x") + Frame(s2s::kGetStateRequest, "\xFF") + Bytes({0x02, 0x00, 0x00, 0x00}));
  CRecordedExchange unknown("GET", "/nowhere");
  Serve(unknown);

  CRecordedExchange exchange("GET", "/metrics");
  Serve(exchange);
  EXPECT_EQ(exchange.content_type(), "text/plain; version=0.0.4");
  const std::string& text = exchange.body();
  // The lookup frames are 5, four answered ones and the undecodable one, while the answers add up
  // to 1 + 2 + 1 = 4. The bad body is counted by itself.
  const std::pair<const char*, const char*> figures[] = {
      {"register_records", "2"},
      {"register_ready_records", "1"},
      {"register_frames_received_total{msg_id=\"8192\"}", "2"},
      {"register_frames_received_total{msg_id=\"8194\"}", "5"},
      {"register_frames_received_total{msg_id=\"other\"}", "1"},
      {"register_reports_total", "2"},
      {"register_lookups_total{answer=\"found\"}", "1"},
      {"register_lookups_total{answer=\"not_found\"}", "2"},
      {"register_lookups_total{answer=\"not_ready\"}", "1"},
      {"register_unknown_msg_ids_total", "1"},
      {"register_bad_bodies_total", "1"},
      {"register_refused_lengths_total", "1"},
      {"register_stuck_connections", "1"},
      {"register_admin_requests_total{code=\"404\"}", "1"},
      {"register_connections_open", "0"},
      {"register_build_info{version=\"" REGISTER_TEST_VERSION "\"}", "1"},
  };
  for (const auto& [sample, figure] : figures) EXPECT_EQ(Figure(text, sample), figure) << sample;

  // Stuck connections are a present state and fall back to 0 when the peer goes. Refused lengths
  // are a running total and stay at 1.
  fake->PeerClose(peer);
  CRecordedExchange later("GET", "/metrics");
  Serve(later);
  EXPECT_EQ(Figure(later.body(), "register_stuck_connections"), "0") << "its connection closed";
  EXPECT_EQ(Figure(later.body(), "register_refused_lengths_total"), "1");
  // The first metrics request is the one counted. A request is added after its own text is
  // written, so this second one does not include itself.
  EXPECT_EQ(Figure(later.body(), "register_admin_requests_total{code=\"200\"}"), "1");
}

// /v1/stats is written from the same snapshot as /metrics: between two
// requests with nothing else happening, each figure is the same in both.
TEST_F(AdminApiTest, StatsHoldTheFiguresOfTheMetrics) {
  Report(ReportJson("ready"));
  Report(ReportJson("waiting", "starting"));
  Lookup("ready");
  Lookup("waiting");
  Lookup("nobody");
  const int peer = Connect();
  Send(peer, Frame(9999, "x") + Frame(s2s::kGetStateRequest, "\xFF"));

  // The two requests are themselves admin requests, so the count of those would differ between the
  // answers and is not in the table below.
  CRecordedExchange metrics("GET", "/metrics");
  Serve(metrics);
  const Json::Value stats = Get("/v1/stats");
  const Json::Value& counters = stats["counters"];
  // The pairs hold references into stats, which therefore has to outlive the table.
  const std::pair<std::string, const Json::Value&> figures[] = {
      {"register_records", stats["records"]},
      {"register_ready_records", stats["ready_records"]},
      {"register_connections_open", stats["connections_open"]},
      {"register_frames_received_total{msg_id=\"8192\"}", counters["report_frames"]},
      {"register_frames_received_total{msg_id=\"8194\"}", counters["lookup_frames"]},
      {"register_frames_received_total{msg_id=\"other\"}", counters["other_frames"]},
      {"register_reports_total", counters["reports"]},
      {"register_lookups_total{answer=\"found\"}", counters["lookups_found"]},
      {"register_lookups_total{answer=\"not_found\"}", counters["lookups_not_found"]},
      {"register_lookups_total{answer=\"not_ready\"}", counters["lookups_not_ready"]},
      {"register_bad_bodies_total", counters["bad_bodies"]},
      {"register_records_refused_total", counters["records_refused"]},
      {"register_connections_accepted_total", counters["accepted"]},
      {"register_connections_closed_total", counters["closed"]},
      {"register_received_bytes_total", counters["bytes_received"]},
      {"register_sent_bytes_total", counters["bytes_sent"]},
      {"register_refused_lengths_total", counters["refused_lengths"]},
      {"register_log_lines_dropped_total", counters["log_lines_dropped"]},
  };
  for (const auto& [sample, value] : figures) {
    // A key missing from the JSON reads as null, which is not integral. Without this check it
    // would convert to 0 and agree with a metric that is 0.
    EXPECT_TRUE(value.isIntegral()) << sample;
    EXPECT_EQ(Figure(metrics.body(), sample), std::to_string(value.asUInt64())) << sample;
  }
  // Fixed numbers as well, since two answers that were both wrong in the same way would still
  // agree with each other.
  EXPECT_EQ(stats["records"].asUInt64(), 2u);
  EXPECT_EQ(counters["lookups_not_found"].asUInt64(), 1u);
  EXPECT_EQ(counters["other_frames"].asUInt64(), 1u);
  EXPECT_EQ(stats["version"].asString(), REGISTER_TEST_VERSION);
  EXPECT_GE(stats["uptime_seconds"].asDouble(), 0.0);
}

TEST_F(AdminApiTest, MetricsCountLogLinesAFullQueueDropped) {
  // The queue belongs to the whole process, so earlier tests may have dropped lines already. The
  // test counts from the present figure instead of from 0.
  CMsgQueue* queue = CFilesManage::GetInstance()->queue();
  const std::string record(1 << 20, 'x');
  const uint64_t before = queue->Dropped();
  // Records of 1 MiB fill the queue in few steps. The push that ends the loop is itself the first
  // drop, and the single byte after it is the second, hence before + 2. This holds as long as
  // nothing empties the queue meanwhile.
  while (queue->Push(FILE_MSG_LOG, 0, record.data(), record.size())) {
  }
  EXPECT_FALSE(queue->Push(FILE_MSG_LOG, 0, "y", 1));
  CRecordedExchange exchange("GET", "/metrics");
  Serve(exchange);
  EXPECT_EQ(Figure(exchange.body(), "register_log_lines_dropped_total"),
            std::to_string(before + 2));
}

}  // namespace
}  // namespace register_test
