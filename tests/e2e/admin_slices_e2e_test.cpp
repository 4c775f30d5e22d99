// Listings, snapshots and watchers of the built service that never hold
// its loop or its memory: a peer's lookups stay quick while a large
// registry is listed and snapshotted, and while clients that never read
// ask for listings; silent watchers under a storm of reports hold memory
// that levels off, and give it back for the next ones; watchers that read
// through a burst are never cut; one address without a token holds only
// its share of the watch streams.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "admin_service.h"
#include "e2e_clients.h"
#include "json/json_text.h"
#include "service_process.h"
#include "test_support.h"
#include "watch_test_client.h"

namespace {

using test_support::AdminService;
using test_support::PeerSocket;
using test_support::RawReportFrame;
using Peer = test_support::LockstepPeer;
using test_support::WatchClient;
using test_support::WatchEvent;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(60);
const std::string kToken = "s3cret";

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reports `count` records "NAME-000000"..., in batches.
void Fill(Peer* reporter, const std::string& name, int count) {
  constexpr int kBatch = 25000;
  char text[64];
  for (int first = 0; first < count; first += kBatch) {
    std::string frames;
    const int last = std::min(count, first + kBatch);
    for (int i = first; i < last; ++i) {
      std::snprintf(text, sizeof(text), "%s-%06d", name.c_str(), i);
      frames += RawReportFrame(text);
    }
    ASSERT_TRUE(reporter->Exchange(frames, static_cast<size_t>(last - first)));
  }
}

// A client that sends `request`, reads what has come once the answer has
// begun, and never reads again, with a small receive buffer so that the
// service's queue for it fills soon. Waiting for the answer's start keeps
// the clients from arriving all at once, when the newest would displace
// the oldest that have not been served yet.
PeerSocket Silent(int port, const std::string& request) {
  PeerSocket socket;
  EXPECT_TRUE(socket.Connect(port, std::chrono::seconds(5), 4096));
  EXPECT_TRUE(socket.SendAll(request));
  EXPECT_TRUE(test_support::PumpUntil([&] { socket.ReadAvailable(); },
                                      [&] { return socket.PendingBytes() > 0; },
                                      std::chrono::milliseconds(30000)))
      << "no answer began";
  return socket;
}

std::string Get(const std::string& target, const std::string& token = kToken) {
  return "GET " + target + " HTTP/1.1\r\nHost: admin\r\nAuthorization: Bearer " + token +
         "\r\n\r\n";
}

TEST(AdminSlicesE2e, ListingsAndSnapshotsOfALargeRegistryLeaveThePeersAnswered) {
  constexpr int kRecords = 400000;
  AdminService service;
  ASSERT_TRUE(service.Start("loop=event\nadmin_token=" + kToken + "\n"));
  Peer reporter;
  ASSERT_TRUE(reporter.Connect(service.port));
  Fill(&reporter, "server", kRecords);
  Peer asker;
  ASSERT_TRUE(asker.Connect(service.port));
  ASSERT_TRUE(asker.Report("steady"));
  const std::string found = test_support::FoundAnswer("steady", "10.0.0.7", 7001);

  // Clients that ask for listings and read nothing hold the loop no more
  // than those that read.
  std::vector<PeerSocket> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(Silent(service.admin_port, Get("/v1/servers")));

  std::atomic<int> done{0};
  Json::Value listing;
  size_t snapshot_records = 0;
  std::thread lister([&] {
    const regclient::HttpResponse reply = service.Http("GET", "/v1/servers", kToken);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(json_text::Parse(reply.body, &listing));
    ++done;
  });
  std::thread watcher_thread([&] {
    WatchClient watcher;
    WatchEvent snapshot;
    EXPECT_TRUE(watcher.Open(service.admin_port, {}, kToken));
    EXPECT_TRUE(watcher.NextEvent(&snapshot, kDeadline));
    EXPECT_EQ(snapshot.name, "snapshot");
    Json::Value read;
    EXPECT_TRUE(json_text::Parse(snapshot.data, &read));
    snapshot_records = read["servers"].size();
    ++done;
  });
  double slowest_ms = 0;
  int lookups = 0;
  const Clock::time_point give_up = Clock::now() + kDeadline;
  while (done < 2 && Clock::now() < give_up) {
    const Clock::time_point asked = Clock::now();
    ASSERT_EQ(asker.LookUp("steady"), found);
    slowest_ms = std::max(slowest_ms, MillisecondsSince(asked));
    ++lookups;
  }
  lister.join();
  watcher_thread.join();
  std::printf("%d lookups during a listing and a snapshot of %d records, slowest %.1f ms\n",
              lookups, kRecords + 1, slowest_ms);
  EXPECT_EQ(listing["count"].asInt(), kRecords + 1);
  ASSERT_EQ(listing["servers"].size(), static_cast<unsigned>(kRecords + 1));
  EXPECT_EQ(listing["servers"][0]["server"].asString(), "server-000000");
  EXPECT_EQ(listing["servers"][kRecords]["server"].asString(), "steady");
  EXPECT_EQ(snapshot_records, static_cast<size_t>(kRecords + 1));
  // Broken, a listing held the loop for about a second at this size.
  EXPECT_LT(slowest_ms, 500.0) << "a coarse bound; the figure is in the benchmarks";
  EXPECT_EQ(asker.LookUp("steady"), found);
}

TEST(AdminSlicesE2e, SilentWatchersUnderAStormHoldMemoryThatLevelsOffAndIsReused) {
  constexpr int kWatchers = 128;
  constexpr int kRounds = 2;
  constexpr int kBatches = 40;
  constexpr int kBatch = 500;
  AdminService service;
  ASSERT_TRUE(service.Start("loop=event\nadmin_token=" + kToken + "\n"));
  Peer reporter;
  ASSERT_TRUE(reporter.Connect(service.port));
  Peer asker;
  ASSERT_TRUE(asker.Connect(service.port));
  ASSERT_TRUE(asker.Report("steady"));
  const std::string found = test_support::FoundAnswer("steady", "10.0.0.7", 7001);
  const pid_t pid = service.process.pid();
  // Names of 1 KiB: each change is an event of more than that to every watcher.
  const std::string long_name(1024, 'n');

  long peaks_kib[kRounds] = {};
  const long start_kib = test_support::ResidentKiB(pid);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<PeerSocket> watchers;
    for (int i = 0; i < kWatchers; ++i)
      watchers.push_back(Silent(service.admin_port, Get("/v1/watch")));
    for (int batch = 0; batch < kBatches; ++batch) {
      std::string frames;
      for (int i = 0; i < kBatch; ++i)
        frames += RawReportFrame(long_name + std::to_string(i % 200), i % 2 ? "OPEN" : "busy");
      ASSERT_TRUE(reporter.Exchange(frames, kBatch));
      ASSERT_EQ(asker.LookUp("steady"), found) << "round " << round << " batch " << batch;
      peaks_kib[round] = std::max(peaks_kib[round], test_support::ResidentKiB(pid));
    }
    WatchClient extra;
    ASSERT_TRUE(extra.Open(service.admin_port, {}, kToken));
    EXPECT_EQ(extra.status(), 503) << "the silent ones hold every stream";
    for (PeerSocket& watcher : watchers) watcher.Close();
    EXPECT_EQ(service.Http("GET", "/healthz").status, 200);
  }
  std::printf("resident: %ld KiB at the start, peaks %ld and %ld KiB\n", start_kib, peaks_kib[0],
              peaks_kib[1]);
  EXPECT_EQ(service.process.WaitForExit(std::chrono::milliseconds(0)), -1) << "still running";
  if (test_support::kAddressSanitized) return;  // its quarantine keeps freed blocks
  // Broken, they held gigabytes within seconds; the history's 64 MiB and
  // 128 queues near the low mark are what they may hold now.
  EXPECT_LT(peaks_kib[0] - start_kib, 512L * 1024) << "levels off";
  EXPECT_LT(peaks_kib[1] - peaks_kib[0], 96L * 1024) << "what the first ones held is used again";
}

TEST(AdminSlicesE2e, WatchersThatReadThroughABurstAreNeverCut) {
  constexpr int kWatchers = 8;
  constexpr int kChanges = 60000;
  constexpr int kBatch = 2000;
  AdminService service;
  ASSERT_TRUE(service.Start("loop=event\nadmin_token=" + kToken + "\n"));
  Peer reporter;
  ASSERT_TRUE(reporter.Connect(service.port));
  Fill(&reporter, "before", 20000);

  std::vector<WatchClient> watchers(kWatchers);
  for (WatchClient& watcher : watchers) ASSERT_TRUE(watcher.Open(service.admin_port, {}, kToken));
  std::atomic<int> finished{0};
  std::vector<int> reached(kWatchers, 0);
  std::vector<std::thread> readers;
  for (int w = 0; w < kWatchers; ++w) {
    readers.emplace_back([&, w] {
      WatchEvent event;
      while (watchers[w].NextEvent(&event, kDeadline)) {
        if (event.data.find("the-end") != std::string::npos) {
          reached[w] = 1;
          break;
        }
      }
      ++finished;
    });
  }
  for (int sent = 0; sent < kChanges; sent += kBatch) {
    std::string frames;
    for (int i = 0; i < kBatch; ++i)
      frames +=
          RawReportFrame("burst-" + std::to_string((sent + i) % 5000), i % 2 ? "OPEN" : "busy");
    ASSERT_TRUE(reporter.Exchange(frames, kBatch));
  }
  ASSERT_TRUE(reporter.Report("the-end"));
  for (std::thread& reader : readers) reader.join();
  for (int w = 0; w < kWatchers; ++w) {
    EXPECT_EQ(reached[w], 1) << "watcher " << w;
    EXPECT_FALSE(watchers[w].closed()) << "watcher " << w << " cut";
  }
  EXPECT_EQ(test_support::Occurrences(service.process.TodaysLog(), "watcher too slow"), 0);
}

TEST(AdminSlicesE2e, WithoutATokenOneAddressHoldsSixteenWatchStreams) {
  AdminService service;
  ASSERT_TRUE(service.Start());
  std::vector<WatchClient> watchers(16);
  for (WatchClient& watcher : watchers) {
    ASSERT_TRUE(watcher.Open(service.admin_port));
    ASSERT_EQ(watcher.status(), 200);
  }
  WatchClient refused;
  ASSERT_TRUE(refused.Open(service.admin_port));
  EXPECT_EQ(refused.status(), 503);
  EXPECT_EQ(refused.ReadWholeBody(), "{\"error\":\"no room for another watcher\"}\n");
  EXPECT_EQ(service.Http("GET", "/v1/servers").status, 200) << "other requests are served";
  watchers.front().Close();
  WatchClient again;
  const Clock::time_point give_up = Clock::now() + kDeadline;
  do {
    ASSERT_TRUE(again.Open(service.admin_port));
  } while (again.status() == 503 && Clock::now() < give_up);
  EXPECT_EQ(again.status(), 200) << "the one that left gave its room back";
}

}  // namespace
