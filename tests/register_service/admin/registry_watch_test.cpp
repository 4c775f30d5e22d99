// The change stream's watchers on the real engine and HTTP server, over
// loopback: a client that leaves is forgotten at once, and a controller
// destroyed with watchers still open closes their streams and leaves
// nothing behind (the sanitized build checks the second).
#include "registry_watch.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_network.h"
#include "json/json_text.h"
#include "recorded_exchange.h"
#include "register.h"
#include "register_fixture.h"
#include "test_support.h"
#include "watch_events.h"
#include "watch_test_client.h"

namespace {

using test_support::WatchClient;
using test_support::WatchEvent;

// A controller with its admin interface on ports the system chose.
std::unique_ptr<CRegister> ListeningService() {
  // The controller's Start readies the sockets; Listen alone does not.
  if (!test_support::StartSockets()) return nullptr;
  auto service = std::make_unique<CRegister>();
  ServerConfig& config = CRegisterTestAccess::configuration(*service);
  config.addr = "127.0.0.1";
  config.admin = "127.0.0.1:0";
  config.admin_address.host = "127.0.0.1";
  config.admin_address.port = 0;
  if (!service->Listen()) return nullptr;
  return service;
}

// Runs the controller's loop on a thread of its own while it lives; the
// test touches the controller only once it is gone.
class LoopThread {
 public:
  explicit LoopThread(CRegister* service)
      : thread_([this, service] {
          while (!stop_) service->RunLoopPass();
        }) {}
  ~LoopThread() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Opens `watcher` while the loop runs, and reads its snapshot.
bool OpenWatching(CRegister* service, WatchClient* watcher) {
  LoopThread loop(service);
  WatchEvent snapshot;
  return watcher->Open(service->admin_port()) && watcher->status() == 200 &&
         watcher->NextEvent(&snapshot) && snapshot.name == "snapshot";
}

TEST(RegistryWatch, AClientThatLeavesIsForgottenAtOnce) {
  test_support::LogCapture log;
  const std::unique_ptr<CRegister> service = ListeningService();
  ASSERT_NE(service, nullptr);
  WatchClient staying;
  WatchClient leaving;
  ASSERT_TRUE(OpenWatching(service.get(), &staying));
  ASSERT_TRUE(OpenWatching(service.get(), &leaving));
  ASSERT_EQ(service->watch()->watchers(), 2u);
  leaving.Close();
  EXPECT_TRUE(test_support::PumpUntil([&] { service->RunLoopPass(); },
                                      [&] { return service->watch()->watchers() == 1; }));
}

TEST(RegistryWatch, AControllerDestroyedWithWatchersClosesTheirStreams) {
  test_support::LogCapture log;
  std::unique_ptr<CRegister> service = ListeningService();
  ASSERT_NE(service, nullptr);
  WatchClient watchers[3];
  for (WatchClient& watcher : watchers) ASSERT_TRUE(OpenWatching(service.get(), &watcher));
  ASSERT_EQ(service->watch()->watchers(), 3u);
  service.reset();
  for (WatchClient& watcher : watchers) EXPECT_TRUE(watcher.WaitForClose());
}

// The watch alone, over an engine whose timers the test fires, and
// recorded streams whose client the test plays.
class PacedWatchTest : public ::testing::Test {
 protected:
  PacedWatchTest() {
    for (int i = 0; i < 2000; ++i) Put("server-" + std::to_string(i), "OPEN");
  }
  void Put(const std::string& name, const char* state) {
    store_.Create(name, CRecordStore::HashOf(name),
                  register_test::RecordOf("10.0.0.7", 7001, state), 0);
  }
  std::unique_ptr<CRecordedExchange> Watching(const std::string& peer = "127.0.0.1:50000",
                                              bool cap_per_address = true) {
    auto exchange = std::make_unique<CRecordedExchange>("GET", "/v1/watch");
    exchange->WithStreams().WithPeer(peer);
    opened_ = watch_.Open(exchange.get(), store_, 0, cap_per_address);
    return exchange;
  }
  // A watcher that asked for renew events, of the names under `prefix`.
  std::unique_ptr<CRecordedExchange> AskingForRenewals(const std::string& prefix,
                                                       const std::string& peer) {
    auto exchange = std::make_unique<CRecordedExchange>("GET", "/v1/watch");
    exchange->WithStreams().WithPeer(peer).WithQuery("renew", "1");
    if (!prefix.empty()) exchange->WithQuery("prefix", prefix);
    opened_ = watch_.Open(exchange.get(), store_, 0, true);
    return exchange;
  }
  void Renew(const std::string& name) {
    const RegisteredServer record = register_test::RecordOf("10.0.0.7", 7001, "OPEN");
    watch_.Publish(RecordChange::kRenew, name, &record);
  }
  // A change the registry does not hold: only its event matters here.
  std::string Publish(int i) {
    const RegisteredServer record = register_test::RecordOf("10.0.0.9", i, "busy");
    const std::string name = "changed-" + std::to_string(i % 50);
    const uint64_t revision = watch_.history().revision() + 1;
    watch_.Publish(RecordChange::kPut, name, &record);
    return ChangeEvent(revision, RecordChange::kPut, name, &record);
  }
  // Plays the loop until the snapshot's head is out.
  void Copied(const CRecordedExchange& exchange) {
    for (int tick = 0; tick < 10000 && exchange.stream()->bytes.empty(); ++tick)
      engine_.FireTimers();
  }
  // The client reads all it is sent: drained calls until one sends nothing.
  void ReadAll(CRecordedExchange* exchange) {
    for (int call = 0; call < 100000; ++call) {
      const int sends = exchange->stream()->sends;
      engine_.FireTimers();
      if (!exchange->Drain() || exchange->stream()->sends == sends) return;
    }
  }
  // ReadAll for a watcher of renewals, whose every tick sends: until a
  // round sends nothing but the empty renew event that says it is current.
  void ReadQuiet(CRecordedExchange* exchange) {
    for (int call = 0; call < 100000; ++call) {
      const size_t size = exchange->stream()->bytes.size();
      engine_.FireTimers();
      if (!exchange->Drain()) return;
      const std::string sent = exchange->stream()->bytes.substr(size);
      if (sent.empty() ||
          (sent.rfind("event: renew\n", 0) == 0 && sent.find("event:", 1) == std::string::npos &&
           sent.find("\"servers\":[]}\n\n") == sent.size() - 15))
        return;
    }
  }
  std::string Snapshot(uint64_t revision) {
    std::string bytes;
    WriteSnapshotEvent(revision, 0, store_.InNameOrder(""),
                       [&](std::string_view piece) { bytes.append(piece); });
    return bytes;
  }

  CRecordStore store_;
  test_support::CFakeNetWork engine_;
  CRegistryWatch watch_{&engine_};
  bool opened_ = false;
};

TEST_F(PacedWatchTest, AWatcherThatKeepsReadingGetsEveryChangeOnceInOrderCoalescedWhenBehind) {
  const std::unique_ptr<CRecordedExchange> watcher = Watching();
  ASSERT_TRUE(opened_);
  Copied(*watcher);
  ReadAll(watcher.get());
  std::string expected = Snapshot(0);
  ASSERT_EQ(watcher->stream()->bytes, expected) << "the snapshot, as written in one go";

  // Bursts far faster than one drained call per change.
  int changes = 0;
  const int sends_before = watcher->stream()->sends;
  for (int burst = 0; burst < 16; ++burst) {
    for (int i = 0; i < 500; ++i) expected += Publish(changes++);
    ReadAll(watcher.get());
  }
  EXPECT_TRUE(watcher->Streaming()) << "never cut";
  EXPECT_EQ(watch_.watchers(), 1u);
  EXPECT_EQ(watcher->stream()->bytes, expected) << "the bytes of every change, in order";
  // Broken, each change was a send of its own.
  EXPECT_LT(watcher->stream()->sends - sends_before, changes / 20);
}

TEST_F(PacedWatchTest, AWatcherBehindFurtherThanTheHistoryIsSentAFreshSnapshot) {
  const std::unique_ptr<CRecordedExchange> watcher = Watching();
  Copied(*watcher);
  ReadAll(watcher.get());
  Publish(0);  // sent at once; the rest waits for the drained call
  for (size_t i = 1; i <= kChangeHistoryEvents + 10; ++i) Publish(static_cast<int>(i));
  const size_t before = watcher->stream()->bytes.size();
  watcher->Drain();
  Copied(*watcher);
  ReadAll(watcher.get());
  EXPECT_TRUE(watcher->Streaming()) << "not cut";
  const std::string after = watcher->stream()->bytes.substr(before);
  EXPECT_EQ(after, Snapshot(watch_.history().revision())) << "a snapshot at the latest revision";
}

// The names of the renew events in `bytes`, with their times; false when
// any renew event carries an id or is not one line of JSON.
bool RenewedNames(const std::string& bytes, std::multiset<std::string>* names,
                  std::vector<int64_t>* times) {
  const std::string head = "event: renew\ndata: ";
  for (size_t at = bytes.find(head); at != std::string::npos; at = bytes.find(head, at + 1)) {
    if (at >= 1 && bytes[at - 1] != '\n') return false;
    if (at >= 4 && bytes.compare(at - 4, 4, "id: ") == 0) return false;
    const size_t start = at + head.size();
    const size_t end = bytes.find("\n\n", start);
    Json::Value data;
    if (end == std::string::npos || !json_text::Parse(bytes.substr(start, end - start), &data))
      return false;
    times->push_back(data["at_ms"].asInt64());
    for (const Json::Value& name : data["servers"]) names->insert(name.asString());
  }
  return true;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(PacedWatchTest, OnlyAWatcherThatAsksIsToldOfRenewalsEachTickUnderItsPrefix) {
  const std::unique_ptr<CRecordedExchange> plain = Watching("127.0.0.1:50001");
  const std::unique_ptr<CRecordedExchange> all = AskingForRenewals("", "127.0.0.1:50002");
  const std::unique_ptr<CRecordedExchange> some = AskingForRenewals("server-1", "127.0.0.1:50003");
  CRecordedExchange* watchers[] = {plain.get(), all.get(), some.get()};
  for (CRecordedExchange* watcher : watchers) {
    Copied(*watcher);
    ReadQuiet(watcher);
  }
  ASSERT_EQ(plain->stream()->bytes, Snapshot(0));
  size_t before[3];
  for (int i = 0; i < 3; ++i) before[i] = watchers[i]->stream()->bytes.size();

  const int64_t first_ms = NowMs();
  for (const char* name : {"server-5", "server-12", "server-1999", "elsewhere"}) Renew(name);
  const std::string put = Publish(0);
  for (CRecordedExchange* watcher : watchers) ReadQuiet(watcher);
  const int64_t last_ms = NowMs();

  EXPECT_EQ(plain->stream()->bytes.substr(before[0]), put) << "a plain watcher sees today's bytes";
  const struct {
    const char* label;
    int at;
    bool sees_put;  // "changed-0"
    std::multiset<std::string> expected;
  } cases[] = {
      {"everything", 1, true, {"elsewhere", "server-12", "server-1999", "server-5"}},
      {"a prefix", 2, false, {"server-12", "server-1999"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string after = watchers[c.at]->stream()->bytes.substr(before[c.at]);
    EXPECT_EQ(after.find(put) != std::string::npos, c.sees_put) << "the change as to anyone";
    std::multiset<std::string> names;
    std::vector<int64_t> times;
    ASSERT_TRUE(RenewedNames(after, &names, &times)) << after;
    EXPECT_EQ(names, c.expected);
    ASSERT_FALSE(times.empty());
    for (int64_t at : times) {
      EXPECT_GE(at, first_ms);
      EXPECT_LE(at, last_ms);
    }
  }
  // Ticks without renewals still tell the asking watcher that it is current.
  all->Drain();
  const size_t quiet = all->stream()->bytes.size();
  engine_.FireTimers();
  EXPECT_EQ(all->stream()->bytes.substr(quiet).rfind("event: renew\ndata: {\"at_ms\":", 0), 0u);
  EXPECT_EQ(all->stream()->bytes.substr(quiet).find("\"servers\":[]}\n\n"),
            all->stream()->bytes.size() - quiet - std::strlen("\"servers\":[]}\n\n"));
}

TEST_F(PacedWatchTest, RenewalsAWatcherCannotTakeYetAreKeptThenAFreshSnapshotWhenTooMany) {
  const std::unique_ptr<CRecordedExchange> watcher = AskingForRenewals("", "127.0.0.1:50004");
  Copied(*watcher);
  ReadQuiet(watcher.get());
  const size_t before = watcher->stream()->bytes.size();
  const std::string put = Publish(0);  // sent at once: the watcher waits for its drained call
  Renew("server-7");
  engine_.FireTimers();
  EXPECT_EQ(watcher->stream()->bytes.substr(before), put) << "nothing before the drained call";
  watcher->Drain();
  std::multiset<std::string> names;
  std::vector<int64_t> times;
  ASSERT_TRUE(RenewedNames(watcher->stream()->bytes.substr(before), &names, &times));
  EXPECT_EQ(names, std::multiset<std::string>{"server-7"}) << "kept, and sent once drained";

  // Far behind: more renewed names than it may be kept.
  ReadQuiet(watcher.get());
  Publish(1);
  for (int tick = 0; tick < 4; ++tick) {
    for (int i = 0; i < 8000; ++i) Renew("elsewhere-" + std::to_string(tick * 8000 + i));
    engine_.FireTimers();
  }
  const size_t behind = watcher->stream()->bytes.size();
  watcher->Drain();
  Copied(*watcher);
  ReadQuiet(watcher.get());
  EXPECT_TRUE(watcher->Streaming()) << "not cut";
  const std::string snapshot = Snapshot(watch_.history().revision());
  const std::string after = watcher->stream()->bytes.substr(behind);
  EXPECT_NE(after.find(snapshot), std::string::npos) << "a fresh snapshot instead of the names";
  EXPECT_EQ(after.find("elsewhere-"), std::string::npos) << "none of the names";
}

TEST_F(PacedWatchTest, OneClientAddressHoldsAtMostItsShareWithoutAToken) {
  struct Case {
    const char* label;
    bool cap_per_address;
    size_t opened;
    std::string address;  // each its own, as the watch outlives the case
  };
  const Case cases[] = {
      {"without a token", true, kWatchersPerAddress, "10.1.1.1"},
      {"with a token", false, kWatchersPerAddress + 4, "10.2.2.2"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    std::vector<std::unique_ptr<CRecordedExchange>> held;
    size_t opened = 0;
    for (size_t i = 0; i < kWatchersPerAddress + 4; ++i) {
      held.push_back(Watching(row.address + ":" + std::to_string(40000 + i), row.cap_per_address));
      if (opened_) ++opened;
    }
    EXPECT_EQ(opened, row.opened);
    const std::unique_ptr<CRecordedExchange> other =
        Watching("10.9.9.9:40000", row.cap_per_address);
    EXPECT_TRUE(opened_) << "another address has its room";
    EXPECT_EQ(other->stream()->kind, AdminStreamKind::kEndless);
    held.front()->ClientGoes();
    const std::unique_ptr<CRecordedExchange> again =
        Watching(row.address + ":50000", row.cap_per_address);
    EXPECT_TRUE(opened_) << "one left, one more may come";
  }
}

}  // namespace
