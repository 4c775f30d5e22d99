// A slow reader: a peer that sends lookups and does not read the replies.
// The service stops reading that peer once its queued replies pass the
// engine's high mark, so its memory levels off; other peers keep being
// answered; and once the slow peer reads, it gets every reply, in order.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "e2e_clients.h"
#include "reg_client.h"
#include "service_process.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::PeerSocket;
using test_support::ServiceProcess;

// Lookups cycle through this many servers (a prime, so a lost or repeated
// reply shifts every later one off its pattern).
constexpr int kServers = 251;
constexpr size_t kLookups = 2000000;
// Replies to all the lookups would be about 270 MiB; the engine stops
// reading at 16 MiB of queued output. A bound between the two tells a
// bounded service from one that queues without end.
constexpr long kResidentBoundKiB = 128 * 1024;
// Lookups answered to a normal reader first, so that memory the allocator
// keeps after handling them (a sanitizer's quarantine of freed blocks
// above all) is in the baseline and not taken for queued replies.
constexpr size_t kWarmUpLookups = 500000;
constexpr int kSlowReceiveBufferBytes = 4096;
// The peer's socket takes nothing for this long: the service has stopped
// reading it and every buffer on the way is full.
constexpr std::chrono::milliseconds kStalled(500);
constexpr std::chrono::milliseconds kIdleSample(200);
constexpr auto kDeadline = std::chrono::seconds(90);
// The poll loop writes one piece per connection per 10 ms pass, which would
// take minutes to drain this much; the engine's bound is the same in both.
constexpr const char* kEventLoop = "loop=event\n";

std::string NameOf(int server) { return "s" + std::to_string(server); }
// 63 characters: the longest address the registry keeps, for long replies.
std::string AddrOf(int server) {
  const std::string tail = "-" + std::to_string(server);
  return std::string(63 - tail.size(), 'a') + tail;
}
int32_t PortOf(int server) { return 10000 + server; }

bool RegisterServers(int port) {
  PeerSocket reporter;
  std::string reports;
  for (int i = 0; i < kServers; ++i)
    reports += test_support::ReportFrame(NameOf(i), AddrOf(i), PortOf(i));
  return reporter.Connect(port) && reporter.SendAll(reports) &&
         reporter.WaitForReplies(kServers, kDeadline);
}

// Waits until the process's CPU time stops moving: it is idle, blocked on
// its peers. False at the deadline.
bool WaitUntilIdle(pid_t pid, long* resident_peak_kib) {
  const auto until = Clock::now() + kDeadline;
  long before = test_support::CpuTimeMs(pid);
  while (Clock::now() < until) {
    poll(nullptr, 0, static_cast<int>(kIdleSample.count()));
    *resident_peak_kib = std::max(*resident_peak_kib, test_support::ResidentKiB(pid));
    const long now = test_support::CpuTimeMs(pid);
    if (now == before) return true;
    before = now;
  }
  return false;
}

// Sends from `at` until all is sent or the socket stays full for kStalled.
size_t SendUntilStalled(PeerSocket* peer, const std::string& requests, size_t at, pid_t pid,
                        long* resident_peak_kib) {
  while (at < requests.size()) {
    const long wrote = peer->SendSome(requests.data() + at, requests.size() - at);
    if (wrote < 0) break;
    at += static_cast<size_t>(wrote);
    *resident_peak_kib = std::max(*resident_peak_kib, test_support::ResidentKiB(pid));
    pollfd entry{peer->fd(), POLLOUT, 0};
    if (wrote == 0 && poll(&entry, 1, static_cast<int>(kStalled.count())) == 0) break;
  }
  return at;
}

struct Exchanged {
  bool open = true;
  size_t received = 0;
  size_t wrong = 0;
  size_t first_wrong = 0;
};

// Sends what is left of `requests` (`lookups` frames) from byte `at` while
// reading every reply, until one reply per lookup has arrived (or the
// deadline). Reply i must be
// the answer frame for server i mod kServers.
Exchanged ReadEveryReply(PeerSocket* peer, const std::string& requests, size_t lookups, size_t at,
                         const std::vector<std::string>& expected) {
  Exchanged result;
  const auto until = Clock::now() + kDeadline;
  test_support::Reply reply;
  while (result.received < lookups && Clock::now() < until && result.open) {
    if (at < requests.size()) {
      const long wrote = peer->SendSome(requests.data() + at, requests.size() - at);
      if (wrote > 0) at += static_cast<size_t>(wrote);
    }
    pollfd entry{peer->fd(), POLLIN, 0};
    poll(&entry, 1, 10);
    result.open = peer->ReadAvailable();
    while (peer->TakeReply(&reply)) {
      const std::string frame = test_support::EncodeFrame(reply.msg_id, reply.body);
      if (frame != expected[result.received % kServers] && result.wrong++ == 0)
        result.first_wrong = result.received;
      ++result.received;
    }
  }
  return result;
}

std::string LookupsOf(size_t count) {
  std::string requests;
  for (size_t i = 0; i < count; ++i) requests += test_support::LookupFrame(NameOf(i % kServers));
  return requests;
}

TEST(FaultSlowReader, MemoryLevelsOffOthersAreServedAndEveryReplyArrivesInOrder) {
  test_support::TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port, kEventLoop)) << service.Stdout();
  const pid_t pid = service.pid();
  ASSERT_TRUE(RegisterServers(port));

  std::vector<std::string> expected;
  for (int i = 0; i < kServers; ++i)
    expected.push_back(
        test_support::AnswerFrame(test_support::FoundAnswer(NameOf(i), AddrOf(i), PortOf(i))));
  {
    PeerSocket normal;
    ASSERT_TRUE(normal.Connect(port));
    const Exchanged warm =
        ReadEveryReply(&normal, LookupsOf(kWarmUpLookups), kWarmUpLookups, 0, expected);
    ASSERT_EQ(warm.received, kWarmUpLookups);
    ASSERT_EQ(warm.wrong, 0u) << "first wrong reply: " << warm.first_wrong;
  }
  const std::string requests = LookupsOf(kLookups);

  PeerSocket slow;
  ASSERT_TRUE(slow.Connect(port, std::chrono::seconds(5), kSlowReceiveBufferBytes));
  const long resident_before_kib = test_support::ResidentKiB(pid);
  long resident_peak_kib = resident_before_kib;
  const size_t sent = SendUntilStalled(&slow, requests, 0, pid, &resident_peak_kib);
  ASSERT_TRUE(WaitUntilIdle(pid, &resident_peak_kib)) << "the service never went idle";
  const long resident_stalled_kib = test_support::ResidentKiB(pid);
  resident_peak_kib = std::max(resident_peak_kib, resident_stalled_kib);
  EXPECT_LT(resident_peak_kib - resident_before_kib, kResidentBoundKiB)
      << "the service queued replies for a peer that does not read";

  // Meanwhile everyone else is served as usual.
  regclient::CRegClient other("127.0.0.1", port);
  uint32_t res = 0;
  std::string answer;
  ASSERT_TRUE(other.SetState(test_support::ReportJson("other", "10.6.6.6", 7400), &res))
      << "another peer was not served: " << other.error().text;
  ASSERT_TRUE(other.GetState("other", &answer)) << other.error().text;
  EXPECT_EQ(answer, test_support::FoundAnswer("other", "10.6.6.6", 7400));
  ASSERT_TRUE(other.GetState(NameOf(7), &answer)) << other.error().text;
  EXPECT_EQ(answer, test_support::FoundAnswer(NameOf(7), AddrOf(7), PortOf(7)));

  // The slow peer reads at last and sends the rest: every reply arrives,
  // each the answer for its own lookup.
  const Exchanged drained = ReadEveryReply(&slow, requests, kLookups, sent, expected);
  EXPECT_TRUE(drained.open) << "the service closed the slow peer";
  EXPECT_EQ(drained.received, kLookups);
  EXPECT_EQ(drained.wrong, 0u) << "first wrong reply: " << drained.first_wrong;
  EXPECT_EQ(slow.PendingBytes(), 0u);

  std::cout << "[ figures  ] slow reader: " << sent << " of " << requests.size()
            << " request bytes taken before the service stopped reading; resident memory "
            << resident_before_kib << " KiB before, " << resident_stalled_kib
            << " KiB stalled, peak " << resident_peak_kib << " KiB\n";
  ::testing::Test::RecordProperty("slow_reader_peak_rss_kib", std::to_string(resident_peak_kib));
}

}  // namespace
