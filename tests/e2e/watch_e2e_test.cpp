// The change stream of the built service, GET /v1/watch: the snapshot and
// then every change in revision order, byte for byte as the admin API
// shows the records; the prefix filter; coming back with Last-Event-ID
// inside and beyond the history; a watcher that stops reading, cut off
// once it stalls while peers are answered; a crowd of watchers up to the cap; the
// keepalive comment; and, with `expire`, the expiry event.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <string>
#include <vector>

#include "admin_service.h"
#include "e2e_clients.h"
#include "json/json_text.h"
#include "service_process.h"
#include "test_support.h"
#include "watch_test_client.h"

namespace {

using test_support::AdminService;
using test_support::RawReportFrame;
using Peer = test_support::LockstepPeer;
using test_support::WatchClient;
using test_support::WatchEvent;

constexpr auto kDeadline = std::chrono::seconds(30);

// "ID NAME", how the cases below write the events they expect.
std::string Brief(const WatchEvent& event) { return event.id + " " + event.name; }

// The events up to and including the first whose data holds `marker`.
std::vector<WatchEvent> EventsThrough(WatchClient* watcher, const std::string& marker) {
  std::vector<WatchEvent> events;
  WatchEvent event;
  while (watcher->NextEvent(&event, kDeadline)) {
    events.push_back(event);
    if (event.data.find(marker) != std::string::npos) break;
  }
  return events;
}

std::vector<std::string> Briefs(const std::vector<WatchEvent>& events) {
  std::vector<std::string> briefs;
  for (const WatchEvent& event : events) briefs.push_back(Brief(event));
  return briefs;
}

Json::Value JsonOf(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(json_text::Parse(text, &value)) << text;
  return value;
}

TEST(WatchE2e, ASnapshotThenEveryChangeInRevisionOrderAsTheApiShowsIt) {
  AdminService service;
  ASSERT_TRUE(service.Start()) << service.process.Stdout();
  Peer peer;
  ASSERT_TRUE(peer.Connect(service.port));
  ASSERT_TRUE(peer.Report("a"));
  ASSERT_TRUE(peer.Report("caf\xE9"));  // not UTF-8

  WatchClient watcher;
  ASSERT_TRUE(watcher.Open(service.admin_port));
  EXPECT_EQ(watcher.status(), 200);
  EXPECT_NE(watcher.head().find("\r\nContent-Type: text/event-stream\r\n"), std::string::npos)
      << watcher.head();
  WatchEvent snapshot;
  ASSERT_TRUE(watcher.NextEvent(&snapshot));
  EXPECT_EQ(Brief(snapshot), "2 snapshot");
  EXPECT_EQ(snapshot.data, "{\"revision\":2,\"expire\":0,\"servers\":[" + service.RecordText("a") +
                               "," + service.RecordText("caf%E9") + "]}");

  ASSERT_TRUE(peer.Report("c"));
  ASSERT_TRUE(peer.Report("a", "closed"));
  ASSERT_TRUE(peer.Report("a", "closed", ",\"time\":99")) << "renews only: no event";
  EXPECT_EQ(service.Http("DELETE", "/v1/servers/caf%E9").status, 200);
  ASSERT_TRUE(peer.Report("marker"));

  const std::vector<WatchEvent> events = EventsThrough(&watcher, "\"marker\"");
  const std::vector<std::string> expected = {"3 put", "4 put", "5 delete", "6 put"};
  ASSERT_EQ(Briefs(events), expected);
  EXPECT_EQ(events[0].data, service.RecordText("c"));
  EXPECT_EQ(JsonOf(events[1].data)["state"].asString(), "closed");
  EXPECT_EQ(events[2].data, "{\"server\":{\"base64\":\"Y2Fm6Q==\"}}");
  EXPECT_EQ(events[3].data, service.RecordText("marker"));
}

TEST(WatchE2e, APrefixLimitsTheSnapshotAndTheEventsButNotTheRevisions) {
  AdminService service;
  ASSERT_TRUE(service.Start());
  Peer peer;
  ASSERT_TRUE(peer.Connect(service.port));
  ASSERT_TRUE(peer.Report("eu/1"));
  ASSERT_TRUE(peer.Report("us/1"));
  ASSERT_TRUE(peer.Report("eu"));

  WatchClient watcher;
  ASSERT_TRUE(watcher.Open(service.admin_port, test_support::Prefixed("eu/")));
  WatchEvent snapshot;
  ASSERT_TRUE(watcher.NextEvent(&snapshot));
  EXPECT_EQ(Brief(snapshot), "3 snapshot");
  const Json::Value servers = JsonOf(snapshot.data)["servers"];
  ASSERT_EQ(servers.size(), 1u) << snapshot.data;
  EXPECT_EQ(servers[0]["server"].asString(), "eu/1");

  ASSERT_TRUE(peer.Report("us/2"));
  ASSERT_TRUE(peer.Report("eu/2"));
  EXPECT_EQ(service.Http("DELETE", "/v1/servers/us%2F1").status, 200);
  EXPECT_EQ(service.Http("DELETE", "/v1/servers/eu%2F1").status, 200);
  ASSERT_TRUE(peer.Report("eu/marker"));
  const std::vector<std::string> expected = {"5 put", "7 delete", "8 put"};
  EXPECT_EQ(Briefs(EventsThrough(&watcher, "eu/marker")), expected);
}

// The events up to and including the one of revision `id`.
std::vector<std::string> BriefsThrough(WatchClient* watcher, int id) {
  std::vector<std::string> briefs;
  WatchEvent event;
  while (watcher->NextEvent(&event, kDeadline)) {
    briefs.push_back(Brief(event));
    if (event.id == std::to_string(id)) break;
  }
  return briefs;
}

struct ResumeCase {
  const char* label;
  int back;            // the Last-Event-ID is the revision this far back...
  const char* header;  // ...unless this is not null
  bool snapshot;       // a snapshot comes first, not the changes missed
};

TEST(WatchE2e, ComingBackWithTheLastIdReplaysWhatTheHistoryHoldsElseASnapshot) {
  // More changes than the history holds (10,000).
  constexpr int kChanges = 10010;
  AdminService service;
  ASSERT_TRUE(service.Start("loop=event\n"));
  Peer peer;
  ASSERT_TRUE(peer.Connect(service.port));
  std::string flips;
  for (int i = 0; i < kChanges; ++i) flips += RawReportFrame("flip", i % 2 == 0 ? "OPEN" : "busy");
  ASSERT_TRUE(peer.Exchange(flips, kChanges));

  const ResumeCase cases[] = {
      {"two changes back", 2, nullptr, false},
      {"at the current revision", 0, nullptr, false},
      {"the oldest change held, seen", 10000, nullptr, false},
      {"older than the history", 10001, nullptr, true},
      {"newer than the revision", -5, nullptr, true},
      {"not a number", 0, "12x", true},
      {"negative", 0, "-1", true},
      {"empty", 0, "", true},
  };
  int revision = kChanges;
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.label);
    const int last = revision - c.back;
    WatchClient watcher;
    ASSERT_TRUE(watcher.Open(
        service.admin_port,
        test_support::Resumed("flip", c.header != nullptr ? c.header : std::to_string(last))));
    ASSERT_TRUE(peer.Report("flip", revision % 2 == 0 ? "OPEN" : "busy"));
    ++revision;
    std::vector<std::string> expected;
    if (c.snapshot) expected.push_back(std::to_string(revision - 1) + " snapshot");
    for (int missed = c.snapshot ? revision : last + 1; missed <= revision; ++missed)
      expected.push_back(std::to_string(missed) + " put");
    EXPECT_EQ(BriefsThrough(&watcher, revision), expected);
  }
}

TEST(WatchE2e, AWatcherThatStopsReadingIsCutOffOnceItStallsWhilePeersAreAnswered) {
  // Events of about 16 KiB (the name is in each): 2,500 of them are some
  // 40 MiB, many times what the sockets' buffers and the queue's low mark
  // hold for a client that reads nothing.
  constexpr size_t kNameBytes = 16 * 1024;
  constexpr int kChanges = 2500;
  constexpr int kBatch = 100;
  AdminService service;
  ASSERT_TRUE(service.Start("loop=event\n"));
  Peer reporter;
  ASSERT_TRUE(reporter.Connect(service.port));
  Peer asker;
  ASSERT_TRUE(asker.Connect(service.port));
  ASSERT_TRUE(asker.Report("steady"));
  const std::string found = test_support::FoundAnswer("steady", "10.0.0.7", 7001);

  // It asks for the stream and reads nothing more: the kernel's buffers
  // fill, then the service's queue for it, which then stands still.
  WatchClient stalled;
  ASSERT_TRUE(stalled.Open(service.admin_port));
  WatchClient reading;
  ASSERT_TRUE(reading.Open(service.admin_port, test_support::Prefixed("steady")));

  const std::string name(kNameBytes, 'n');
  const std::string warning = "watcher too slow, closed, peer:127.0.0.1:";
  for (int sent = 0; sent < kChanges;) {
    std::string frames;
    for (int i = 0; i < kBatch; ++i, ++sent)
      frames += RawReportFrame(name, sent % 2 == 0 ? "OPEN" : "busy");
    ASSERT_TRUE(reporter.Exchange(frames, kBatch));
    EXPECT_EQ(asker.LookUp("steady"), found) << "after " << sent << " changes";
  }
  // It is cut once its queue has stood still for the stall time, while
  // the peers go on being answered.
  const auto cut_by = std::chrono::steady_clock::now() + kDeadline;
  while (service.process.TodaysLog().find(warning) == std::string::npos &&
         std::chrono::steady_clock::now() < cut_by)
    ASSERT_EQ(asker.LookUp("steady"), found);
  ASSERT_TRUE(service.LogHolds(warning));
  EXPECT_EQ(test_support::Occurrences(service.process.TodaysLog(), warning), 1);

  // What it was sent before the cut ends in a close.
  EXPECT_TRUE(stalled.WaitForClose(kDeadline));
  EXPECT_EQ(asker.LookUp("steady"), found);
  ASSERT_TRUE(asker.Report("steady", "busy"));
  WatchEvent event;
  ASSERT_TRUE(reading.NextEvent(&event)) << "the snapshot";
  ASSERT_TRUE(reading.NextEvent(&event));
  EXPECT_EQ(event.name, "put") << "the other watcher is served";
  EXPECT_EQ(JsonOf(event.data)["state"].asString(), "busy");
}

TEST(WatchE2e, WatchersUpToTheCapAllHearAChangeAndLeaveNothingBehind) {
  // The cap on streams; ordinary requests keep their own 64 connections.
  // With a token, one address may hold every stream.
  constexpr int kStreams = 128;
  const std::string token = "s3cret";
  AdminService service;
  ASSERT_TRUE(service.Start("admin_token=" + token + "\n"));
  Peer peer;
  ASSERT_TRUE(peer.Connect(service.port));
  ASSERT_TRUE(peer.Report("before"));
  const int descriptors = test_support::OpenDescriptors(service.process.pid());
  ASSERT_GT(descriptors, 0);

  std::vector<WatchClient> watchers(kStreams);
  for (WatchClient& watcher : watchers) {
    ASSERT_TRUE(watcher.Open(service.admin_port, {}, token));
    ASSERT_EQ(watcher.status(), 200);
  }
  WatchClient refused;
  ASSERT_TRUE(refused.Open(service.admin_port, {}, token));
  EXPECT_EQ(refused.status(), 503);
  EXPECT_EQ(refused.ReadWholeBody(), "{\"error\":\"no room for another watcher\"}\n");
  EXPECT_EQ(service.Http("GET", "/healthz").status, 200) << "ordinary requests have their room";

  ASSERT_TRUE(peer.Report("everyone"));
  for (WatchClient& watcher : watchers) {
    WatchEvent event;
    ASSERT_TRUE(watcher.NextEvent(&event));
    ASSERT_EQ(Brief(event), "1 snapshot");
    ASSERT_TRUE(watcher.NextEvent(&event));
    EXPECT_EQ(Brief(event), "2 put");
  }
  for (WatchClient& watcher : watchers) watcher.Close();
  refused.Close();
  EXPECT_TRUE(test_support::WaitForDescriptors(service.process.pid(), descriptors, kDeadline));
  WatchClient again;
  ASSERT_TRUE(again.Open(service.admin_port, {}, token));
  EXPECT_EQ(again.status(), 200) << "the watchers that left gave their room back";
}

TEST(WatchE2e, AQuietStreamIsKeptAliveByAComment) {
  AdminService service;
  ASSERT_TRUE(service.Start());
  WatchClient watcher;
  ASSERT_TRUE(watcher.Open(service.admin_port));
  WatchEvent event;
  ASSERT_TRUE(watcher.NextEvent(&event));
  const auto opened = std::chrono::steady_clock::now();
  ASSERT_TRUE(watcher.Next(&event, std::chrono::seconds(25)));
  EXPECT_EQ(event.comment, "keepalive");
  EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::seconds(14));
}

// Needs the `expire` key: a service without it ignores the line, and the
// snapshot then shows 0.
TEST(WatchE2e, AnExpiredRecordIsAnEvent) {
  AdminService service;
  ASSERT_TRUE(service.Start("expire=2\n"));
  Peer peer;
  ASSERT_TRUE(peer.Connect(service.port));
  ASSERT_TRUE(peer.Report("short-lived"));
  WatchClient watcher;
  ASSERT_TRUE(watcher.Open(service.admin_port));
  WatchEvent event;
  ASSERT_TRUE(watcher.NextEvent(&event));
  EXPECT_EQ(JsonOf(event.data)["expire"].asInt(), 2) << event.data;
  ASSERT_TRUE(watcher.NextEvent(&event, std::chrono::seconds(10)));
  EXPECT_EQ(Brief(event), "2 expire");
  EXPECT_EQ(event.data, "{\"server\":\"short-lived\"}");
}

}  // namespace
