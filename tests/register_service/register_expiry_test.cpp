// Expiry of silent records over the in-memory engine, on a clock the test
// moves by hand: the `expire` key, lookups and reports at and around a
// record's time, the sweep the engine's timer runs and the slices the loop
// goes on with, the log queue's room that paces them, the admin interface's
// view and the counters of its metrics, and a registry without the key.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "log/msg_queue.h"

#include "json/json_text.h"
#include "recorded_exchange.h"
#include "register_fixture.h"

namespace register_test {
namespace {

constexpr const char* kNotFound = "{\"des\":\"server not found\",\"result\":0}\n";
// This has to stay equal to the expire_seconds of ExpiringConfig, in milliseconds, because the
// tests compute their boundary times from it.
constexpr int64_t kExpireMs = 2000;

// The clock the controller reads; the tests set it.
int64_t g_now_ms = 0;
// The clock is handed over as a plain function, so the time it returns has to live in a global.
// That global outlasts a test, and Start therefore sets it again for each one.
int64_t TestClock() { return g_now_ms; }

// The log queue's room the controller sees when a test stands in for it.
uint64_t g_log_room_bytes = 0;
uint64_t TestLogRoom() { return g_log_room_bytes; }

// The figure of a sample without labels in a /metrics text; -1 when the
// text has no such line.
long long MetricFigure(const std::string& text, const std::string& name) {
  const std::string lead = "\nregister_" + name + " ";
  const size_t at = text.find(lead);
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + lead.size()));
}

// The name goes into the JSON unescaped, so a test can pass escape sequences in it for the
// service's parser to resolve.
std::string ReportJson(const std::string& name, const std::string& state = "OPEN") {
  return "{\"server\":\"" + name + "\",\"addr\":\"10.0.0.7\",\"port\":7001,\"state\":\"" + state +
         "\",\"time\":1}";
}

std::string FoundAnswer(const std::string& name) {
  return "{\"addr\":\"10.0.0.7\",\"port\":7001,\"result\":1,\"server\":\"" + name +
         "\",\"state\":\"OPEN\"}\n";
}

ServerConfig ExpiringConfig() {
  ServerConfig config;
  config.expire_seconds = 2;
  return config;
}

class ExpiryTest : public RegisterFixture {
 protected:
  ExpiryTest() : RegisterFixture(ExpiringConfig()) { Start(); }
  explicit ExpiryTest(const ServerConfig& config) : RegisterFixture(config) { Start(); }

  void At(int64_t now_ms) { g_now_ms = now_ms; }
  void ReportAt(int64_t now_ms, const std::string& name) {
    At(now_ms);
    Report(ReportJson(name));
  }
  // The whole frame a lookup of `name` is answered with.
  std::string LookupBytes(const std::string& name) {
    const int conn_id = Connect();
    Send(conn_id, LookupFrame(name));
    return TakeSent(conn_id);
  }
  bool Holds(const std::string& name) const {
    return service.registry().records().count(name) == 1;
  }
  // Reports names "NAME-0" .. "NAME-(count - 1)" on one connection, one
  // after the other, ready.
  void ReportMany(const std::string& name, int count) {
    const int conn_id = Connect();
    std::string frames;
    for (int i = 0; i < count; ++i) {
      frames += ReportFrame(ReportJson(name + "-" + std::to_string(i)));
      if (frames.size() > 60000 || i == count - 1) {
        Send(conn_id, frames);
        frames.clear();
      }
    }
    TakeSent(conn_id);
  }
  // The names of the expiry lines logged so far, in their order.
  std::vector<std::string> ExpiredNames() const {
    std::vector<std::string> names;
    const std::string lead = "server expired, name:";
    for (const std::string& line : log.Lines()) {
      const size_t at = line.find(lead);
      if (at == std::string::npos) continue;
      const size_t from = at + lead.size();
      names.push_back(line.substr(from, line.find(' ', from) - from));
    }
    return names;
  }
  // A GET of the admin interface, its body read back.
  Json::Value AdminGet(const std::string& path, int status) {
    CRecordedExchange exchange("GET", path);
    EXPECT_EQ(service.ServeAdmin(&exchange), status) << path << ": " << exchange.body();
    Json::Value read;
    EXPECT_TRUE(json_text::Parse(exchange.body(), &read)) << exchange.body();
    return read;
  }

 private:
  void Start() {
    At(1000000);
    CRegisterTestAccess::set_clock(service, &TestClock);
  }
};

TEST(ExpiryConfiguration, TheKeyTakesWholeSecondsUpToADayAndRefusesTheRest) {
  const struct {
    const char* value;  // nullptr: no such line
    int32_t seconds;    // -1: the start is refused
  } cases[] = {
      {nullptr, 0}, {"", 0},    {"0", 0},     {"1", 1},      {"86400", 86400},
      {"007", 7},   {"-1", -1}, {"abc", -1},  {"86401", -1}, {"1.5", -1},
      {"2s", -1},   {"+2", -1}, {"0x10", -1}, {"1e3", -1},   {"99999999999999999999", -1},
  };
  for (const auto& row : cases) {
    const std::string value = row.value == nullptr ? "(none)" : row.value;
    SCOPED_TRACE("expire=" + value);
    test_support::TempDir dir;
    std::string text = "[registration service]\naddr=127.0.0.1\nport=7500\n";
    if (row.value != nullptr) text += std::string("expire=") + row.value + "\n";
    test_support::WriteFile(dir.File("register.ini"), text);
    test_support::LogCapture log;
    CRegister service;
    const bool read = service.ReadConfiguration(dir.File("register.ini"));
    if (row.seconds >= 0) {
      EXPECT_TRUE(read);
      EXPECT_EQ(service.configuration().expire_seconds, row.seconds);
      EXPECT_EQ(log.Count("ERROR"), 0);
      continue;
    }
    EXPECT_FALSE(read);
    EXPECT_EQ(log.Count("ERROR, (CRegister::Init) bad value of key expire in section "
                        "[registration service]: " +
                        value + " (0..86400 seconds) "),
              1);
    EXPECT_EQ(log.Count("ERROR"), 1);
  }
}

TEST_F(ExpiryTest, TheSweepRunsOnARepeatingTimerOfTheEngineAboutOnceASecond) {
  // Comparing the whole map also shows that no second timer was started.
  EXPECT_EQ(fake->timer_intervals(), (std::map<int, int>{{1, 1000}}));
}

// The limit itself counts as expired: at an age of 1999 ms the record is found, at 2000 ms it is
// gone. The answer is compared byte for byte with that for a name never reported, so a client
// cannot tell the two apart.
TEST_F(ExpiryTest, ARecordPastItsTimeIsAnsweredAsAnUnknownNameWithoutASweep) {
  const std::string unknown = LookupBytes("never-reported");
  ReportAt(1000000, "zone1");
  At(1000000 + kExpireMs - 1);
  EXPECT_EQ(AnswerIn(LookupBytes("zone1")), FoundAnswer("zone1"));
  EXPECT_FALSE(log.Contains("server expired"));

  At(1000000 + kExpireMs);
  EXPECT_EQ(LookupBytes("zone1"), unknown);
  EXPECT_FALSE(Holds("zone1")) << "the lookup gave the record back";
  EXPECT_EQ(log.Count("INFO, (CRegister::ExpireRecord) server expired, name:zone1 age:2 "), 1);
  EXPECT_EQ(LookupBytes("zone1"), unknown);
  // The first lookup removed the record, so the second has nothing left to expire and logs
  // nothing.
  EXPECT_EQ(log.Count("server expired"), 1);
}

TEST_F(ExpiryTest, AnyAcceptedReportRenewsAndAnIgnoredOneDoesNot) {
  ReportAt(0, "renewed");
  ReportAt(0, "changed");
  ReportAt(0, "ignored");
  At(1500);
  Report(ReportJson("renewed"));                // the same content again
  Report(ReportJson("changed", "CLOSED"));      // another state
  Report("[\"ignored\"]");                      // not a JSON object
  Report("{\"server\":\"ignored\",\"port\":");  // not JSON at all

  // At 2000 the ignored record is 2000 ms old and gone, while the two renewed at 1500 are only 500
  // ms old and last through 3499. The changed one is still held, but its state CLOSED makes the
  // answer "not ready" instead of "not found".
  At(kExpireMs);
  EXPECT_EQ(Lookup("ignored"), kNotFound);
  EXPECT_EQ(Lookup("renewed"), FoundAnswer("renewed"));
  EXPECT_EQ(Lookup("changed"), "{\"des\":\"server not ready\",\"result\":0}\n");
  At(1500 + kExpireMs - 1);
  EXPECT_EQ(Lookup("renewed"), FoundAnswer("renewed"));
  At(1500 + kExpireMs);
  EXPECT_EQ(Lookup("renewed"), kNotFound);
  EXPECT_EQ(Lookup("changed"), kNotFound);
}

TEST_F(ExpiryTest, TheSweepRemovesWhatHasExpiredOldestFirstAndKeepsTheRest) {
  ReportAt(0, "a");
  ReportAt(100, "b");
  ReportAt(200, "c");
  ReportAt(300, "a");  // now the newest
  ReportAt(400, "d");

  At(200 + kExpireMs);
  fake->FireTimers();
  EXPECT_FALSE(Holds("b"));
  EXPECT_FALSE(Holds("c"));
  EXPECT_TRUE(Holds("a"));
  EXPECT_TRUE(Holds("d"));
  const std::vector<std::string> lines = log.Lines();
  std::vector<std::string> expired;
  for (const std::string& line : lines)
    if (line.find("server expired") != std::string::npos) expired.push_back(line);
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_NE(expired[0].find("server expired, name:b age:2 "), std::string::npos) << expired[0];
  EXPECT_NE(expired[1].find("server expired, name:c age:2 "), std::string::npos) << expired[1];

  At(5400);  // long past every time: ages in whole seconds since the report
  fake->FireTimers();
  EXPECT_TRUE(service.registry().records().empty());
  EXPECT_TRUE(log.Contains("server expired, name:a age:5 "));
  EXPECT_TRUE(log.Contains("server expired, name:d age:5 "));
  fake->FireTimers();
  EXPECT_EQ(log.Count("server expired"), 4);
}

TEST_F(ExpiryTest, AReportForARecordPastItsTimeStartsItAnew) {
  ReportAt(0, "zone1");
  // The old record is 2500 ms old when this report arrives, so it is logged as expired first and
  // the name then starts a new life, ending at 4500.
  ReportAt(2500, "zone1");
  EXPECT_EQ(log.Count("server expired, name:zone1 age:2 "), 1);
  At(2500 + kExpireMs - 1);
  fake->FireTimers();
  EXPECT_EQ(Lookup("zone1"), FoundAnswer("zone1"));
  At(2500 + kExpireMs);
  fake->FireTimers();
  EXPECT_FALSE(Holds("zone1"));
  EXPECT_EQ(log.Count("server expired"), 2);
}

// The doubled backslashes reach the service as JSON escapes and become a real CR and LF in the
// name. Logged as \x0D\x0A, they cannot break the entry into a second line that looks genuine.
TEST_F(ExpiryTest, TheNameIsLoggedInPrintableForm) {
  ReportAt(0, "evil\\r\\n[2026] INFO fake");
  At(kExpireMs);
  fake->FireTimers();
  EXPECT_TRUE(log.Contains("server expired, name:evil\\x0D\\x0A[2026] INFO fake age:2 "))
      << (log.Lines().empty() ? "" : log.Lines().back());
}

TEST_F(ExpiryTest, TheAdminInterfaceNeverShowsARecordPastItsTime) {
  ReportAt(0, "old");
  ReportAt(1000, "new");
  At(kExpireMs);  // no sweep has run: the request sweeps first
  const Json::Value listing = AdminGet("/v1/servers", 200);
  EXPECT_EQ(listing["count"].asUInt(), 1u);
  EXPECT_EQ(listing["servers"][0]["server"].asString(), "new");
  EXPECT_EQ(AdminGet("/v1/servers/old", 404)["error"].asString(), "server not found");
  EXPECT_EQ(log.Count("server expired, name:old age:2 "), 1);

  // The record from 1000 reaches its limit at 3000, so the deletion finds nothing: it answers 404
  // and logs an expiry, not a deletion.
  At(1000 + kExpireMs);
  CRecordedExchange deletion("DELETE", "/v1/servers/new");
  EXPECT_EQ(service.ServeAdmin(&deletion), 404) << deletion.body();
  EXPECT_FALSE(log.Contains("server deleted"));

  ReportAt(5000, "fresh");
  At(5000 + kExpireMs);
  CRecordedExchange metrics("GET", "/metrics");
  EXPECT_EQ(service.ServeAdmin(&metrics), 200);
  EXPECT_NE(metrics.body().find("register_records 0\n"), std::string::npos) << metrics.body();
}

TEST_F(ExpiryTest, AnOperatorsDeletionTakesTheRecordOutOfTheOrder) {
  ReportAt(0, "deleted");
  ReportAt(100, "kept");
  CRecordedExchange deletion("DELETE", "/v1/servers/deleted");
  EXPECT_EQ(service.ServeAdmin(&deletion), 200);
  At(100 + kExpireMs - 1);
  fake->FireTimers();
  EXPECT_TRUE(Holds("kept"));
  At(100 + kExpireMs);
  fake->FireTimers();
  EXPECT_TRUE(service.registry().records().empty());
  EXPECT_EQ(log.Count("server expired"), 1);
}

// A million records falling silent together must not hold the loop for all
// of them: the timer's sweep takes a slice, and the loop's passes go on
// with the rest, until every record is gone with its line, in the order of
// the reports.
TEST_F(ExpiryTest, AMassExpiryIsSweptInSlicesWithEveryLineInOrder) {
  constexpr int kRecords = 40000;
  constexpr size_t kMostPerSlice = 16384;
  At(0);
  ReportMany("mass", kRecords);
  ReportAt(kExpireMs, "fresh");
  At(kExpireMs);
  fake->FireTimers();
  const size_t left = service.registry().records().size();
  EXPECT_GE(left, kRecords + 1 - kMostPerSlice) << "one slice did them all";
  EXPECT_LT(left, size_t{kRecords + 1}) << "the slice did nothing";
  EXPECT_TRUE(service.sweep_pending());
  EXPECT_EQ(Lookup("mass-" + std::to_string(kRecords - 1)), kNotFound);

  int passes = 0;
  while (service.sweep_pending() && passes < kRecords) {
    service.RunLoopPass();
    ++passes;
  }
  EXPECT_FALSE(service.sweep_pending());
  EXPECT_GE(passes, 2);
  EXPECT_EQ(service.registry().records().size(), 1u);
  EXPECT_TRUE(Holds("fresh"));
  const std::vector<std::string> names = ExpiredNames();
  ASSERT_EQ(names.size(), size_t{kRecords});
  const std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), size_t{kRecords}) << "a line twice";
  // The lookup took the newest one out of turn; the sweep did the rest in
  // the order they were reported.
  const std::string looked_up = "mass-" + std::to_string(kRecords - 1);
  std::vector<std::string> swept;
  for (const std::string& name : names)
    if (name != looked_up) swept.push_back(name);
  ASSERT_EQ(swept.size(), size_t{kRecords - 1});
  for (int i = 0; i < kRecords - 1; ++i)
    ASSERT_EQ(swept[i], "mass-" + std::to_string(i)) << "line " << i;
}

// With the log queue short of room the sweep waits rather than overrun it;
// lookups and the admin interface treat the records past their time as
// gone meanwhile, and the sweep finishes once the writer has caught up.
TEST_F(ExpiryTest, ASweepWaitsForTheLogQueueAndTheRecordsAreGoneMeanwhile) {
  CRegisterTestAccess::set_log_room(service, &TestLogRoom);
  At(0);
  ReportMany("waiting", 300);
  ReportAt(1000, "fresh");
  const struct {
    const char* label;
    uint64_t room_bytes;
  } full_queues[] = {
      {"a full queue", 0},
      {"only the room kept for other lines", kQueueMaxBytes / 8},
  };
  At(kExpireMs);
  for (const auto& queue : full_queues) {
    SCOPED_TRACE(queue.label);
    g_log_room_bytes = queue.room_bytes;
    fake->FireTimers();
    service.RunLoopPass();
    EXPECT_EQ(service.registry().records().size(), 301u);
    EXPECT_TRUE(service.sweep_pending());
    EXPECT_TRUE(ExpiredNames().empty());
  }

  const Json::Value listing = AdminGet("/v1/servers", 200);
  EXPECT_EQ(listing["count"].asUInt(), 1u);
  EXPECT_EQ(listing["servers"][0]["server"].asString(), "fresh");
  CRecordedExchange prefixed("GET", "/v1/servers");
  prefixed.WithQuery("prefix", "waiting");
  EXPECT_EQ(service.ServeAdmin(&prefixed), 200);
  EXPECT_NE(prefixed.body().find("\"count\":0,"), std::string::npos) << prefixed.body();
  EXPECT_EQ(AdminGet("/v1/servers/waiting-7", 404)["error"].asString(), "server not found");
  EXPECT_EQ(Lookup("waiting-8"), kNotFound);
  CRecordedExchange deletion("DELETE", "/v1/servers/waiting-9");
  EXPECT_EQ(service.ServeAdmin(&deletion), 404) << deletion.body();
  EXPECT_FALSE(log.Contains("server deleted"));
  EXPECT_EQ(ExpiredNames(), (std::vector<std::string>{"waiting-7", "waiting-8", "waiting-9"}));

  g_log_room_bytes = kQueueMaxBytes;
  service.RunLoopPass();
  EXPECT_FALSE(service.sweep_pending());
  EXPECT_EQ(service.registry().records().size(), 1u);
  EXPECT_EQ(ExpiredNames().size(), 300u);
}

// The figures of /metrics are counters kept as records change. After every
// step of a random run of reports (ready and not, so rewrites turn a
// record ready and back), lookups (which build answers and move records),
// deletions, sweeps and lookups past a record's time, they must be what a
// walk of the registry counts; and whenever the registry has been swept,
// what a model of it holds.
TEST_F(ExpiryTest, TheMetricsCountersAgreeWithAWalkThroughARandomRun) {
  struct Modelled {
    bool ready;
    int64_t expires_at_ms;
  };
  std::map<std::string, Modelled> model;
  const auto drop_overdue = [&](int64_t now_ms) {
    for (auto it = model.begin(); it != model.end();)
      it = it->second.expires_at_ms <= now_ms ? model.erase(it) : std::next(it);
  };
  const auto modelled_ready = [&] {
    size_t ready = 0;
    for (const auto& entry : model) ready += entry.second.ready ? 1 : 0;
    return ready;
  };
  const char* const states[] = {"OPEN", "CLOSED", "open", "OPEN "};
  std::mt19937 random(20270103);
  int64_t now_ms = 0;
  At(now_ms);
  int turned_ready = 0, turned_not_ready = 0, deleted = 0, swept = 0;
  for (int step = 0; step < 4000; ++step) {
    const std::string name = "model-" + std::to_string(random() % 48);
    const auto found = model.find(name);
    const bool in_time = found != model.end() && found->second.expires_at_ms > now_ms;
    switch (random() % 8) {
      case 0:
      case 1:
      case 2: {
        const bool ready = random() % 2 == 0;
        const std::string state = ready ? "OPEN" : states[1 + random() % 3];
        if (in_time && found->second.ready != ready) ++(ready ? turned_ready : turned_not_ready);
        Report(ReportJson(name, state));
        model[name] = Modelled{ready, now_ms + kExpireMs};
        break;
      }
      case 3:
        Lookup(name);
        if (found != model.end() && !in_time) model.erase(found);
        break;
      case 4: {
        CRecordedExchange deletion("DELETE", "/v1/servers/" + name);
        service.ServeAdmin(&deletion);
        drop_overdue(now_ms);  // the request swept first
        if (model.erase(name) == 1 && in_time) ++deleted;
        break;
      }
      case 5:
      case 6:
        now_ms += random() % 700;
        At(now_ms);
        if (random() % 2 == 0) {
          fake->FireTimers();
          drop_overdue(now_ms);
          ++swept;
        }
        break;
      case 7: {
        CRecordedExchange metrics("GET", "/metrics");
        ASSERT_EQ(service.ServeAdmin(&metrics), 200);
        drop_overdue(now_ms);
        EXPECT_EQ(MetricFigure(metrics.body(), "records"), static_cast<long long>(model.size()))
            << "step " << step;
        EXPECT_EQ(MetricFigure(metrics.body(), "ready_records"),
                  static_cast<long long>(modelled_ready()))
            << "step " << step;
        break;
      }
    }
    size_t walked = 0, walked_ready = 0;
    service.registry().records().ForEach([&](const StoredRecord& record) {
      ++walked;
      walked_ready += record.ready() ? 1 : 0;
    });
    const MetricsSnapshot snapshot = service.CollectMetrics();
    ASSERT_EQ(snapshot.records, walked) << "step " << step;
    ASSERT_EQ(snapshot.ready_records, walked_ready) << "step " << step;
  }
  EXPECT_GE(turned_ready, 20);
  EXPECT_GE(turned_not_ready, 20);
  EXPECT_GE(deleted, 20);
  EXPECT_GE(swept, 100);
  EXPECT_GE(log.Count("server expired"), 100);
}

class NoExpiryTest : public ExpiryTest {
 protected:
  NoExpiryTest() : ExpiryTest(ServerConfig()) {}
};

TEST_F(NoExpiryTest, WithoutTheKeyRecordsNeverAgeAndNoTimerRuns) {
  EXPECT_TRUE(fake->timer_intervals().empty());
  ReportAt(0, "zone1");
  // The first factor is 64-bit so that the product, 31536365000 ms or about a year, is not
  // computed in 32 bits.
  At(int64_t{86401} * 1000 * 365);
  EXPECT_EQ(Lookup("zone1"), FoundAnswer("zone1"));
  // With no timer to fire, the sweep is called directly to show that it removes nothing when
  // expiry is off.
  service.SweepExpired();
  CRecordedExchange listing("GET", "/v1/servers");
  EXPECT_EQ(service.ServeAdmin(&listing), 200);
  EXPECT_NE(listing.body().find("\"count\":1"), std::string::npos) << listing.body();
  EXPECT_FALSE(log.Contains("server expired"));
}

}  // namespace
}  // namespace register_test
