// The cluster mode end to end: several built services sharing their
// records through a real redis-server (and, for a failover, a replica and
// a sentinel), each on free loopback ports, spoken to with the client
// library and the admin interface. Every wait polls until a condition or a
// generous deadline; the bounds only tell working from broken.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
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
#include "watch_test_client.h"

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

  // The store's families pass the Prometheus linter with the rest.
  constexpr const char* kPromtool = "/usr/bin/promtool";
  if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is not installed";
  const std::string metrics = a.Metrics();
  const std::string text_file = a.service.dir.File("metrics.txt");
  const std::string out_file = a.service.dir.File("promtool.txt");
  test_support::WriteFile(text_file, metrics);
  const int status = std::system(
      (std::string(kPromtool) + " check metrics < " + text_file + " > " + out_file + " 2>&1")
          .c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << test_support::ReadFile(out_file) << metrics;
  EXPECT_EQ(test_support::ReadFile(out_file), "") << "no lint remark";
}

// Instances that all agree with Redis on `names`: each answers what Redis
// holds (found at that address, or not found when Redis has no record).
bool AllAgree(const RedisProcess& redis, std::vector<Instance*> instances,
              const std::vector<std::string>& names, std::string* differences) {
  differences->clear();
  for (const std::string& name : names) {
    const std::string stored = StoredAddr(redis, name);
    const std::string expected = stored.empty() ? kNotFoundAnswer : Found(name, stored);
    for (size_t i = 0; i < instances.size(); ++i) {
      const std::string answer = instances[i]->Lookup(name);
      if (answer != expected)
        *differences += "instance " + std::to_string(i) + " " + name + ": " + answer +
                        " (Redis: " + stored + ")\n";
    }
  }
  return differences->empty();
}

bool AgreeWithin(const RedisProcess& redis, std::vector<Instance*> instances,
                 const std::vector<std::string>& names, std::string* differences,
                 std::chrono::milliseconds deadline = std::chrono::milliseconds(15000)) {
  return PumpUntil([] {}, [&] { return AllAgree(redis, instances, names, differences); }, deadline);
}

TEST(ClusterEndToEnd, AKilledInstanceLosesNothingAcknowledgedAndComesBackWhole) {
  // With Redis answering, the peers go on until A is killed. With Redis
  // stalled (frozen: it reads and answers nothing, well within the link's
  // reply time-out), two peers make a few reports each, all acknowledged
  // while many more batches than the store keeps in flight for renewals
  // wait unanswered, and then A is killed: what A wrote is
  // only in the system's hands, and small enough for Redis to take in one
  // read once it runs again (the replies it then writes to a dead process
  // end that connection, and with it whatever of it Redis had not read).
  struct Case {
    const char* what;
    bool stall_redis;
    int peers;     // reporting at once, each one report after another
    int reports;   // acknowledged by all peers together before the kill
    int per_peer;  // each peer's reports; 0: until the kill
  };
  constexpr int kMostPeers = 8;
  const Case cases[] = {{"Redis answering", false, kMostPeers, 400, 0},
                        {"Redis stalled", true, 2, 40, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RedisProcess redis;
    ASSERT_TRUE(redis.Start());
    Instance a, b;
    ASSERT_TRUE(a.Start(StoreLines(redis.port()))) << a.service.process.TodaysLog();
    ASSERT_TRUE(b.Start(StoreLines(redis.port()))) << b.service.process.TodaysLog();
    if (c.stall_redis) redis.Freeze();

    // Several peers report to A at once, so that A's passes are busy when
    // it is killed while they do.
    std::atomic<int> acknowledged[kMostPeers] = {};
    std::atomic<bool> stop{false};
    std::atomic<bool> killing{false};  // a failed report from now on is the kill's
    std::atomic<bool> failed{false};
    std::string failure;
    auto name_of = [](int peer, int i) {
      return "peer-" + std::to_string(peer) + "-" + std::to_string(i);
    };
    auto report = [&](int peer) {
      CRegClient client("127.0.0.1", a.service.port);
      for (int i = 0; !stop && (c.per_peer == 0 || i < c.per_peer); ++i) {
        uint32_t res = 0;
        if (!client.SetState(ReportJson(name_of(peer, i), "10.2.0.1", 7000 + i % 1000), &res)) {
          if (!killing && !failed.exchange(true)) failure = client.error().text;
          return;
        }
        acknowledged[peer] = i + 1;
      }
    };
    std::vector<std::thread> peers;
    for (int peer = 0; peer < c.peers; ++peer) peers.emplace_back(report, peer);
    auto total = [&] {
      int sum = 0;
      for (const std::atomic<int>& count : acknowledged) sum += count;
      return sum;
    };
    const bool reported_enough =
        PumpUntil([] {}, [&] { return total() >= c.reports || failed; }, std::chrono::seconds(20));
    killing = true;
    a.service.process.Kill();
    stop = true;
    for (std::thread& peer : peers) peer.join();
    if (c.stall_redis) redis.Thaw();
    ASSERT_TRUE(reported_enough);
    ASSERT_FALSE(failed) << failure;
    int reported[kMostPeers] = {};
    for (int peer = 0; peer < c.peers; ++peer) reported[peer] = acknowledged[peer];

    // Every acknowledged report, the last of each peer included, was in the
    // system's hands on its way to Redis before its reply left A: B holds it.
    for (int peer = 0; peer < c.peers; ++peer) {
      for (int i = 0; i < reported[peer]; ++i) {
        const std::string name = name_of(peer, i);
        ASSERT_TRUE(b.Answers(name, Found(name, "10.2.0.1", 7000 + i % 1000))) << name;
      }
    }

    // A comes back and answers every record the moment its port opens. It
    // listens on ports of its own: A's, free since the kill, may have been
    // taken meanwhile by a test running alongside.
    Instance again;
    ASSERT_TRUE(again.Start(StoreLines(redis.port()))) << again.service.process.TodaysLog();
    for (int peer = 0; peer < c.peers; ++peer) {
      for (int i = 0; i < reported[peer]; ++i) {
        const std::string name = name_of(peer, i);
        ASSERT_EQ(again.Lookup(name), Found(name, "10.2.0.1", 7000 + i % 1000)) << name;
      }
    }
  }
}

TEST(ClusterEndToEnd, RedisAwayUnderLoadEveryLookupIsAnsweredAndAllAgreeAfter) {
  RedisProcess redis;
  ASSERT_TRUE(redis.Start());
  Instance a, b, c;
  for (Instance* instance : {&a, &b, &c})
    ASSERT_TRUE(instance->Start(StoreLines(redis.port()))) << instance->service.process.TodaysLog();
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) names.push_back("load-" + std::to_string(i));
  for (const std::string& name : names) ASSERT_TRUE(a.Report(name, "10.3.0.1"));
  std::string differences;
  ASSERT_TRUE(AgreeWithin(redis, {&a, &b, &c}, names, &differences)) << differences;

  // Peers go on reporting and looking up on A and B while Redis is gone
  // (killed: it comes back empty, as a restart without saved data does).
  std::atomic<bool> stop{false};
  std::atomic<int> unanswered{0};
  std::atomic<int> rounds{0};
  // The longest report and lookup of a round, in milliseconds: a loop that
  // waited on the missing Redis (its connect, its time-outs) would show
  // here as seconds.
  std::atomic<int64_t> slowest_round_ms{0};
  auto load = [&](int port, const std::string& addr) {
    CRegClient peer("127.0.0.1", port);
    for (int round = 0; !stop; ++round) {
      const std::string& name = names[static_cast<size_t>(round) % names.size()];
      uint32_t res = 0;
      std::string answer;
      const Clock::time_point started = Clock::now();
      if (!peer.SetState(ReportJson(name, addr + std::to_string(round % 7), 7001), &res) ||
          !peer.GetState(name, &answer) || answer == kNotFoundAnswer)
        ++unanswered;
      const int64_t took =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      int64_t slowest = slowest_round_ms;
      while (took > slowest && !slowest_round_ms.compare_exchange_weak(slowest, took)) {
      }
      ++rounds;
    }
  };
  std::thread on_a(load, a.service.port, "10.4.0.");
  std::thread on_b(load, b.service.port, "10.5.0.");
  redis.Kill();
  const Clock::time_point down = Clock::now();
  // The link hears of the loss at once from the closed connection, or at
  // the latest from its keepalive's time-out (about 6 s).
  ASSERT_TRUE(PumpUntil([] {}, [&] { return a.Sample("register_store_connected") == 0; },
                        std::chrono::seconds(15)))
      << a.service.process.TodaysLog();
  // Away for a while under load; the lookups never wait for it.
  const int before = rounds;
  ASSERT_TRUE(PumpUntil([] {}, [&] { return Clock::now() - down > std::chrono::seconds(10); },
                        std::chrono::seconds(15)));
  EXPECT_GT(rounds - before, 100);
  EXPECT_EQ(unanswered, 0);
  // Far above a loop pass, even sanitized on a small machine; far below the
  // link's 5 s time-out.
  EXPECT_LT(slowest_round_ms, 1500);
  EXPECT_GT(a.Sample("register_store_queued_changes"), 0);
  const regclient::HttpResponse health = a.service.Http("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find("store: disconnected"), std::string::npos) << health.body;
  ASSERT_TRUE(redis.Restart());
  stop = true;
  on_a.join();
  on_b.join();
  EXPECT_EQ(unanswered, 0);

  // Redis came back empty: the instances fill it again from memory, and
  // all end with the same records as Redis.
  ASSERT_TRUE(AgreeWithin(redis, {&a, &b, &c}, names, &differences)) << differences;
  for (const std::string& name : names) EXPECT_FALSE(StoredAddr(redis, name).empty()) << name;
  for (Instance* instance : {&a, &b, &c}) {
    const std::string log = instance->service.process.TodaysLog();
    EXPECT_EQ(test_support::Occurrences(log, "store unreachable, serving from memory"), 1) << log;
    EXPECT_EQ(test_support::Occurrences(log, "store connected again"), 1) << log;
  }
}

TEST(ClusterEndToEnd, ConflictingReportsOnTwoInstancesEndAsRedisHoldsThem) {
  RedisProcess redis;
  ASSERT_TRUE(redis.Start());
  // The event loop answers each report and lookup as it comes, where the
  // default loop's 10 ms sleep between passes would make every round wait
  // several of them; the two reports race all the closer for it.
  Instance a, b;
  ASSERT_TRUE(a.Start(StoreLines(redis.port(), "loop=event\n")));
  ASSERT_TRUE(b.Start(StoreLines(redis.port(), "loop=event\n")));
  CRegClient second_peer_of_b("127.0.0.1", b.service.port);
  constexpr int kRounds = 1000;
  std::string differences;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Addresses of this round only, so that an earlier round's value left
    // anywhere cannot pass for this one's.
    const std::string octets = std::to_string(round / 250) + "." + std::to_string(round % 250);
    const std::string on_a = "10.6." + octets;
    const std::string on_b = "10.7." + octets;
    auto report_on_a = [&] { EXPECT_TRUE(a.Report("contested", on_a)); };
    auto report_on_b = [&] {
      uint32_t res = 0;
      EXPECT_TRUE(second_peer_of_b.SetState(ReportJson("contested", on_b, 7001), &res));
      EXPECT_EQ(res, 1u);
    };
    // The report made on this thread mostly goes first, the other one
    // waiting for its thread to start: they take turns, so that either
    // instance's write is the later one in about half the rounds.
    const bool a_here = round % 2 == 0;
    std::thread other(a_here ? std::function<void()>(report_on_b) : report_on_a);
    if (a_here)
      report_on_a();
    else
      report_on_b();
    other.join();
    ASSERT_TRUE(AgreeWithin(redis, {&a, &b}, {"contested"}, &differences)) << differences;
    const std::string stored = StoredAddr(redis, "contested");
    ASSERT_TRUE(stored == on_a || stored == on_b) << stored;
  }
}

TEST(ClusterEndToEnd, RenewalsAnywhereKeepARecordAndSilenceRemovesItEverywhere) {
  RedisProcess redis;
  ASSERT_TRUE(redis.Start());
  Instance a, b, c;
  for (Instance* instance : {&a, &b, &c})
    ASSERT_TRUE(instance->Start(StoreLines(redis.port(), "expire=2\n")));
  ASSERT_TRUE(a.Report("kept", "10.8.0.1"));
  ASSERT_TRUE(a.Report("silent", "10.8.0.2"));
  ASSERT_TRUE(b.Answers("kept", Found("kept", "10.8.0.1")));
  ASSERT_TRUE(c.Answers("silent", Found("silent", "10.8.0.2")));
  const RedisReply ttl = redis.Call({"PTTL", std::string(kPrefix) + "r:kept"});
  EXPECT_GT(ttl.integer, 0);
  EXPECT_LE(ttl.integer, 2000);

  // Renewed on A for three periods: alive on B and C all along.
  const Clock::time_point began = Clock::now();
  while (Clock::now() - began < std::chrono::seconds(6)) {
    ASSERT_TRUE(a.Report("kept", "10.8.0.1"));
    EXPECT_EQ(b.Lookup("kept"), Found("kept", "10.8.0.1"));
    EXPECT_EQ(c.Lookup("kept"), Found("kept", "10.8.0.1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // a peer's reporting period
  }
  // The silent one went everywhere, and from Redis.
  for (Instance* instance : {&a, &b, &c}) EXPECT_EQ(instance->Lookup("silent"), kNotFoundAnswer);
  EXPECT_EQ(redis.Call({"EXISTS", std::string(kPrefix) + "r:silent"}).integer, 0);

  // Now nobody renews "kept": gone everywhere within the period and a
  // second (bounded generously here).
  const Clock::time_point last = Clock::now();
  for (Instance* instance : {&a, &b, &c})
    EXPECT_TRUE(instance->Answers("kept", kNotFoundAnswer, std::chrono::seconds(8)));
  EXPECT_LT(Clock::now() - last, std::chrono::seconds(8));
}

// A valid record of the store's encoding, as another instance would have
// written it, for content put into Redis by hand.
std::string RecordValue(const std::string& addr) {
  auto hex = [](uint64_t value, int digits) {
    std::string out;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
      out.push_back("0123456789abcdef"[(value >> shift) & 0xF]);
    return out;
  };
  auto text = [&](const std::string& t) { return hex(t.size(), 2) + t; };
  return "r1" + hex(1700000000000, 16) + hex(7001, 8) + hex(0, 8) + hex(5555, 8) +
         text("127.0.0.9") + text("OPEN") + text(addr);
}

TEST(ClusterEndToEnd, HostileContentIsCountedAndSkippedAndPeersAreAnswered) {
  RedisProcess redis;
  ASSERT_TRUE(redis.Start());
  const std::string key = std::string(kPrefix) + "r:";
  const std::string megabyte(1 << 20, 'x');
  ASSERT_EQ(redis.Call({"SET", key + "good", RecordValue("10.9.0.1")}).kind,
            RedisReply::Kind::kStatus);
  redis.Call({"SET", key + "junk", "not a record"});
  redis.Call({"SET", key + "cut", RecordValue("10.9.0.1").substr(0, 30)});
  redis.Call({"SET", key + "huge", "r1" + megabyte});
  redis.Call({"HSET", key + "hash", "field", "value"});
  redis.Call({"SET", key + "long-addr", RecordValue(std::string(200, 'a'))});

  Instance a, b;
  ASSERT_TRUE(a.Start(StoreLines(redis.port()))) << a.service.process.TodaysLog();
  ASSERT_TRUE(b.Start(StoreLines(redis.port())));
  EXPECT_EQ(a.Lookup("good"), Found("good", "10.9.0.1"));
  for (const char* skipped : {"junk", "cut", "huge", "hash", "long-addr"})
    EXPECT_EQ(a.Lookup(skipped), kNotFoundAnswer) << skipped;
  EXPECT_TRUE(a.service.LogHolds("records loaded from the store, records:1 "));
  const std::string skipped_records = "register_store_skipped_total{what=\"record\"}";
  // The hash reads as no value (MGET answers nil for another type), like a
  // key deleted between the scan and the read: passed by, not counted.
  EXPECT_EQ(a.Sample(skipped_records), 4);

  // Messages that are none of this encoding, one of them a megabyte, and
  // one well formed carrying a value that is not a record.
  const std::string channel = std::string(kPrefix) + "changes";
  for (const std::string& junk :
       {std::string("garbage"), std::string("m1"), std::string("m100000010"), megabyte,
        std::string("m100000001z0000000000000000P00000001n")})
    redis.Call({"PUBLISH", channel, junk});
  redis.Call({"PUBLISH", channel, "m100000001z0000000000000000P00000001n00000003bad"});
  const std::string skipped_messages = "register_store_skipped_total{what=\"message\"}";
  EXPECT_TRUE(PumpUntil([] {}, [&] { return a.Sample(skipped_messages) == 5; })) << a.Metrics();
  EXPECT_TRUE(PumpUntil([] {}, [&] { return a.Sample(skipped_records) == 5; })) << a.Metrics();
  EXPECT_EQ(a.Lookup("n"), kNotFoundAnswer);
  EXPECT_TRUE(a.service.LogHolds("message of the store skipped, not of this encoding"));

  // A Redis that stops answering (stopped, then busy in DEBUG SLEEP): the
  // peers are answered from memory meanwhile, and what they reported
  // travels once it answers again.
  redis.Freeze();
  Clock::time_point asked = Clock::now();
  EXPECT_TRUE(a.Report("while-stopped", "10.9.0.2"));
  EXPECT_EQ(a.Lookup("while-stopped"), Found("while-stopped", "10.9.0.2"));
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
  redis.Thaw();
  EXPECT_TRUE(b.Answers("while-stopped", Found("while-stopped", "10.9.0.2")));
  std::thread busy([&] { redis.Call({"DEBUG", "SLEEP", "2"}); });
  asked = Clock::now();
  EXPECT_TRUE(a.Report("while-busy", "10.9.0.5"));
  EXPECT_EQ(a.Lookup("while-busy"), Found("while-busy", "10.9.0.5"));
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(1));
  busy.join();
  EXPECT_TRUE(b.Answers("while-busy", Found("while-busy", "10.9.0.5")));

  // Error replies (Redis out of memory refuses writes): counted; once it
  // has room again the next report is written.
  redis.Call({"CONFIG", "SET", "maxmemory-policy", "noeviction"});
  redis.Call({"CONFIG", "SET", "maxmemory", "1"});
  EXPECT_TRUE(a.Report("refused", "10.9.0.3"));
  EXPECT_TRUE(PumpUntil([] {}, [&] { return a.Sample("register_store_errors_total") >= 1; }))
      << a.Metrics();
  EXPECT_EQ(a.Lookup("refused"), Found("refused", "10.9.0.3"));
  redis.Call({"CONFIG", "SET", "maxmemory", "0"});
  EXPECT_TRUE(a.Report("refused", "10.9.0.4"));
  EXPECT_TRUE(b.Answers("refused", Found("refused", "10.9.0.4")));
}

TEST(ClusterEndToEnd, InstancesFollowASentinelFailover) {
  RedisProcess master;
  ASSERT_TRUE(master.Start());
  RedisOptions replica_options;
  replica_options.replica_of_port = master.port();
  RedisProcess replica;
  ASSERT_TRUE(replica.Start(replica_options));
  SentinelProcess sentinel;
  ASSERT_TRUE(sentinel.Start("group", master.port()));
  ASSERT_TRUE(sentinel.WaitForReplicas(1));
  const std::string lines =
      "store=sentinel://127.0.0.1:" + std::to_string(sentinel.port()) + "/group\n";
  Instance a, b;
  ASSERT_TRUE(a.Start(lines)) << a.service.process.TodaysLog();
  ASSERT_TRUE(b.Start(lines)) << b.service.process.TodaysLog();
  ASSERT_TRUE(a.Report("before", "10.10.0.1"));
  ASSERT_TRUE(b.Answers("before", Found("before", "10.10.0.1")));
  // The replica has it before its master goes.
  ASSERT_TRUE(
      PumpUntil([] {},
                [&] {
                  return replica.Call({"EXISTS", std::string(kPrefix) + "r:before"}).integer == 1;
                }));

  master.Kill();
  ASSERT_TRUE(sentinel.WaitForMaster(replica.port()));
  // Both follow the new master: a report on A reaches B through it.
  ASSERT_TRUE(a.Report("after", "10.10.0.2"));
  EXPECT_TRUE(b.Answers("after", Found("after", "10.10.0.2"), std::chrono::seconds(30)))
      << b.service.process.TodaysLog();
  EXPECT_EQ(b.Lookup("before"), Found("before", "10.10.0.1"));
  EXPECT_TRUE(
      PumpUntil([] {},
                [&] {
                  return replica.Call({"EXISTS", std::string(kPrefix) + "r:after"}).integer == 1;
                }));
}

TEST(ClusterEndToEnd, PeersWaitForTheFirstLoadAndAnUnreachableStoreDoesNotRefuseTheStart) {
  // Nothing listens on the store's port until the test starts Redis there.
  const int redis_port = test_support::FreePort();
  AdminService service;
  ASSERT_TRUE(service.process.Start(test_support::ServiceProcess::ConfigFor(
      service.port, "admin=127.0.0.1:" + std::to_string(service.admin_port) + "\n" +
                        StoreLines(redis_port, "store_load_timeout=3\n"))));
  // The admin interface answers before the peers' port opens.
  std::string health;
  ASSERT_TRUE(PumpUntil([] {},
                        [&] {
                          regclient::CHttpClient client("127.0.0.1", service.admin_port);
                          regclient::HttpRequest request;
                          request.method = "GET";
                          request.target = "/healthz";
                          regclient::HttpResponse response;
                          if (!client.Exchange(request, &response) || response.status != 503)
                            return false;
                          health = response.body;
                          return true;
                        }));
  EXPECT_EQ(health, "store not reachable yet\n");
  test_support::PeerSocket early;
  EXPECT_FALSE(early.Connect(service.port, std::chrono::milliseconds(200)));

  // Past the time-out it serves with what it has, and says so.
  ASSERT_TRUE(service.process.WaitForStdout("server started successfully"))
      << service.process.TodaysLog();
  EXPECT_TRUE(
      service.LogHolds("store not loaded within store_load_timeout, serving with what "
                       "is held, records:0 seconds:3"));
  EXPECT_EQ(service.Http("GET", "/healthz").status, 200);
  Instance late;
  late.service.port = service.port;
  late.peer = std::make_unique<CRegClient>("127.0.0.1", service.port);
  ASSERT_TRUE(late.Report("queued", "10.11.0.1"));
  EXPECT_EQ(late.Lookup("queued"), Found("queued", "10.11.0.1"));

  // Redis appears: what was queued is written.
  RedisProcess redis;
  ASSERT_TRUE(redis.Start(RedisOptions(), redis_port));
  EXPECT_TRUE(PumpUntil([] {}, [&] { return StoredAddr(redis, "queued") == "10.11.0.1"; },
                        std::chrono::seconds(15)))
      << service.process.TodaysLog();
}

TEST(ClusterEndToEnd, ABadValueOfAStoreKeyRefusesTheStart) {
  struct Case {
    const char* line;
    const char* expected;
  };
  const Case cases[] = {
      {"store=http://127.0.0.1:6379",
       "bad value of key store in section [registration service]: "
       "http://127.0.0.1:6379 (redis://HOST:PORT[/DB] or "
       "sentinel://HOST:PORT[,HOST:PORT...]/MASTER_NAME)"},
      {"store=redis://127.0.0.1", "redis://127.0.0.1 (redis://HOST:PORT[/DB], port 1..65535)"},
      {"store=redis://127.0.0.1:70000", "(redis://HOST:PORT[/DB], port 1..65535)"},
      {"store=redis://127.0.0.1:6379/16", "(redis://HOST:PORT[/DB], DB 0..15)"},
      {"store=sentinel://127.0.0.1:26379", "(sentinel://HOST:PORT[,HOST:PORT...]/MASTER_NAME)"},
      {"store=sentinel://127.0.0.1:26379,x/group",
       "(sentinel://HOST:PORT[,HOST:PORT...]/MASTER_NAME)"},
      {"store_load_timeout=0",
       "bad value of key store_load_timeout in section [registration "
       "service]: 0 (1..3600 seconds)"},
      {"store_queue_max=many",
       "bad value of key store_queue_max in section [registration "
       "service]: many (1..100000000 changes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    test_support::TempDir dir;
    test_support::ServiceProcess service(dir.path());
    ASSERT_TRUE(service.Start(test_support::ServiceProcess::ConfigFor(test_support::FreePort(),
                                                                      c.line + std::string("\n"))));
    const int status = service.WaitForExit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "a bad configuration: " << status;
    EXPECT_NE(service.Stdout().find(" register server started failed \r\n"), std::string::npos);
    const std::string log = service.TodaysLog();
    EXPECT_NE(log.find(c.expected), std::string::npos) << log;
  }
}

TEST(ClusterEndToEnd, TheStorePasswordIsUsedAndNeverLogged) {
  RedisOptions options;
  options.password = "s3cret-word";
  RedisProcess redis;
  ASSERT_TRUE(redis.Start(options));
  Instance a, b;
  const std::string lines =
      StoreLines(redis.port(), "store_password=s3cret-word\nstore_prefix=lab:{x}*\n");
  ASSERT_TRUE(a.Start(lines)) << a.service.process.TodaysLog();
  ASSERT_TRUE(b.Start(lines));
  ASSERT_TRUE(a.Report("guarded", "10.12.0.1"));
  EXPECT_TRUE(b.Answers("guarded", Found("guarded", "10.12.0.1")));
  EXPECT_EQ(redis.Call({"EXISTS", "lab:{x}*r:guarded"}).integer, 1);
  for (Instance* instance : {&a, &b}) {
    EXPECT_EQ(instance->service.process.TodaysLog().find("s3cret"), std::string::npos);
    EXPECT_EQ(instance->service.process.Stdout().find("s3cret"), std::string::npos);
    EXPECT_EQ(instance->Metrics().find("s3cret"), std::string::npos);
  }
}

TEST(ClusterEndToEnd, TheChangeStreamShowsEveryInstancesChangesOnceWithItsOwnRevisions) {
  RedisProcess redis;
  ASSERT_TRUE(redis.Start());
  Instance a, b;
  ASSERT_TRUE(a.Start(StoreLines(redis.port())));
  ASSERT_TRUE(b.Start(StoreLines(redis.port())));
  test_support::WatchClient watcher;
  ASSERT_TRUE(watcher.Open(b.service.admin_port));
  test_support::WatchEvent event;
  ASSERT_TRUE(watcher.NextEvent(&event));
  ASSERT_EQ(event.name, "snapshot");
  const long first = std::stol(event.id);

  ASSERT_TRUE(a.Report("from-a", "10.13.0.1"));
  ASSERT_TRUE(b.Answers("from-a", Found("from-a", "10.13.0.1")));
  ASSERT_TRUE(b.Report("from-b", "10.13.0.2"));
  ASSERT_TRUE(a.Report("from-a", "10.13.0.1"));  // a renewal: no event
  ASSERT_TRUE(a.Answers("from-b", Found("from-b", "10.13.0.2")));
  EXPECT_EQ(a.service.Http("DELETE", "/v1/servers/from-a").status, 200);
  ASSERT_TRUE(b.Answers("from-a", kNotFoundAnswer));
  ASSERT_TRUE(a.Report("marker", "10.13.0.3"));

  std::vector<std::string> seen;
  while (watcher.NextEvent(&event, std::chrono::seconds(10))) {
    seen.push_back(std::to_string(std::stol(event.id) - first) + " " + event.name + " " +
                   (event.data.find("from-a") != std::string::npos   ? "from-a"
                    : event.data.find("from-b") != std::string::npos ? "from-b"
                                                                     : "marker"));
    if (event.data.find("marker") != std::string::npos) break;
  }
  const std::vector<std::string> expected = {"1 put from-a", "2 put from-b", "3 delete from-a",
                                             "4 put marker"};
  EXPECT_EQ(seen, expected);
}

TEST(ClusterEndToEnd, PastTheQueueBoundChangesAreDroppedAndCountedYetNothingIsLostAfter) {
  RedisProcess redis;
  ASSERT_TRUE(redis.Start());
  Instance a, b;
  ASSERT_TRUE(a.Start(StoreLines(redis.port(), "store_queue_max=10\n")));
  ASSERT_TRUE(b.Start(StoreLines(redis.port())));
  ASSERT_TRUE(a.Report("kept-before", "10.14.0.1"));
  ASSERT_TRUE(b.Answers("kept-before", Found("kept-before", "10.14.0.1")));

  // Redis stops answering (its data kept): A notices, and holds ten
  // changes of the hundred its peers make meanwhile.
  redis.Freeze();
  ASSERT_TRUE(PumpUntil([] {}, [&] { return a.Sample("register_store_connected") == 0; },
                        std::chrono::seconds(20)));
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    names.push_back("queued-" + std::to_string(i));
    ASSERT_TRUE(a.Report(names.back(), "10.14.1.1"));
  }
  EXPECT_EQ(a.Sample("register_store_queued_changes"), 10);
  EXPECT_EQ(a.Sample("register_store_dropped_changes_total"), 90);
  redis.Thaw();

  // Back: what A dropped from its queue is written from its memory, not
  // taken for deleted by another instance.
  names.push_back("kept-before");
  std::string differences;
  EXPECT_TRUE(AgreeWithin(redis, {&a, &b}, names, &differences))
      << differences.substr(0, 500) << a.service.process.TodaysLog();
  for (const std::string& name : names) EXPECT_FALSE(StoredAddr(redis, name).empty()) << name;
}

}  // namespace
