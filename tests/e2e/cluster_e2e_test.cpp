// The cluster mode end to end: several built services sharing their
// records through a real redis-server (and, for a failover, a replica and
// a sentinel), each on free loopback ports, spoken to with the client
// library and the admin interface. Every wait polls until a condition or a
// generous deadline; the bounds only tell working from broken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin_service.h"
#include "e2e_clients.h"
#include "reg_client.h"
#include "redis_process.h"
#include "service_process.h"
#include "test_support.h"

namespace {

using regclient::CRegClient;
using test_support::AdminService;
using test_support::FoundAnswer;
using test_support::kNotFoundAnswer;
using test_support::PumpUntil;
using test_support::RedisOptions;
using test_support::RedisProcess;
using test_support::ReportJson;
using test_support::SentinelProcess;
using Clock = std::chrono::steady_clock;

constexpr auto kSeen = std::chrono::milliseconds(5000);  // ~1 s expected; margin for CI
constexpr const char* kPrefix = "register:";
constexpr const char* kNotReadyAnswer = "{\"des\":\"server not ready\",\"result\":0}\n";

std::string StoreLines(int redis_port, const std::string& extra = "") {
  return "store=redis://127.0.0.1:" + std::to_string(redis_port) + "\n" + extra;
}

// One instance: its peers' port, its admin port and a client of each.
struct Instance {
  AdminService service;
  std::unique_ptr<CRegClient> peer;

  bool Start(const std::string& lines) {
    if (!service.Start(lines)) return false;
    peer = std::make_unique<CRegClient>("127.0.0.1", service.port);
    return true;
  }
  bool Report(const std::string& name, const std::string& addr, int port = 7001,
              const std::string& state = "OPEN") {
    uint32_t res = 0;
    return peer->SetState(ReportJson(name, addr, port, state), &res) && res == 1;
  }
  std::string Lookup(const std::string& name) {
    std::string answer;
    if (!peer->GetState(name, &answer)) return "(no answer: " + peer->error().text + ")";
    return answer;
  }
  // Polls until `name` answers `answer` here.
  bool Answers(const std::string& name, const std::string& answer,
               std::chrono::milliseconds deadline = kSeen) {
    return PumpUntil([] {}, [&] { return Lookup(name) == answer; }, deadline);
  }
  std::string Metrics() { return service.Http("GET", "/metrics").body; }
  // The value of one sample line of /metrics ("register_store_connected").
  double Sample(const std::string& sample) {
    const std::string text = Metrics();
    const size_t at = text.find("\n" + sample + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + sample.size() + 2));
  }
};

std::string Found(const std::string& name, const std::string& addr, int port = 7001) {
  return FoundAnswer(name, addr, port);
}

// The address Redis holds for `name` (record_codec's version 1: the last
// text), empty when it holds none.
std::string StoredAddr(const RedisProcess& redis, const std::string& name) {
  const RedisReply value = redis.Call({"GET", std::string(kPrefix) + "r:" + name});
  if (value.kind != RedisReply::Kind::kString || value.text.size() < 42) return "";
  size_t at = 42;
  for (int field = 0; field < 2; ++field)
    at += 2 + std::stoul(value.text.substr(at, 2), nullptr, 16);
  return value.text.substr(at + 2);
}

TEST(ClusterEndToEnd, AReportOnOneInstanceIsAnsweredByTheOthers) {
  RedisProcess redis;
  ASSERT_TRUE(redis.Start());
  Instance a, b, c;
  for (Instance* instance : {&a, &b, &c})
    ASSERT_TRUE(instance->Start(StoreLines(redis.port())))
        << instance->service.process.Stdout() << instance->service.process.TodaysLog();

  ASSERT_TRUE(a.Report("alpha", "10.1.1.1"));
  // A answers from its own memory at once.
  EXPECT_EQ(a.Lookup("alpha"), Found("alpha", "10.1.1.1"));
  EXPECT_TRUE(b.Answers("alpha", Found("alpha", "10.1.1.1")));
  EXPECT_TRUE(c.Answers("alpha", Found("alpha", "10.1.1.1")));
  EXPECT_EQ(StoredAddr(redis, "alpha"), "10.1.1.1");

  // A change, and an operator's deletion on another instance, travel too.
  ASSERT_TRUE(c.Report("alpha", "10.1.1.2", 7001, "CLOSED"));
  EXPECT_TRUE(a.Answers("alpha", kNotReadyAnswer));
  EXPECT_EQ(b.service.Http("DELETE", "/v1/servers/alpha").status, 200);
  for (Instance* instance : {&a, &b, &c}) EXPECT_TRUE(instance->Answers("alpha", kNotFoundAnswer));
  EXPECT_EQ(redis.Call({"EXISTS", std::string(kPrefix) + "r:alpha"}).integer, 0);

  // The log tells of the first load; /healthz and /metrics of the store.
  EXPECT_TRUE(b.service.LogHolds("records loaded from the store, records:"));
  const regclient::HttpResponse health = b.service.Http("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body.rfind("ok\nstore: connected 127.0.0.1:", 0), 0u) << health.body;
  EXPECT_EQ(a.Sample("register_store_connected"), 1);
  EXPECT_GE(a.Sample("register_store_writes_total"), 1);
  EXPECT_GE(a.Sample("register_store_echo_delay_seconds_count"), 1);
}

}  // namespace
