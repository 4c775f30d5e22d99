// What hostile or careless peers can make the built service hold: peers that
// end their stream before reading still get every reply, connections past
// the cap are closed while the others are served, connections that reset
// after sending much do not pile up, a budget bounds the replies waiting
// for peers that never read, and silent peers are probed within a minute.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_clients.h"
#include "service_process.h"
#include "test_support.h"

namespace {

using test_support::PeerSocket;
using test_support::ServiceProcess;

constexpr auto kDeadline = std::chrono::seconds(30);

struct LoopCase {
  const char* label;
  const char* extra_lines;
};

const LoopCase kLoops[] = {
    {"default loop", ""},
    {"event loop", "loop=event\n"},
};

// Reads until the service closes the connection or the deadline passes;
// false on time-out.
bool ReadUntilClosed(PeerSocket* peer, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (peer->ReadAvailable()) {
    if (std::chrono::steady_clock::now() > until) return false;
    pollfd ready{peer->fd(), POLLIN, 0};
    poll(&ready, 1, 100);
  }
  return true;
}

std::string Repeat(const std::string& frame, size_t count) {
  std::string all;
  all.reserve(frame.size() * count);
  for (size_t i = 0; i < count; ++i) all += frame;
  return all;
}

struct HalfClose {
  const char* label;
  size_t lookups;
  size_t name_bytes;  // of the record looked up
  std::chrono::milliseconds read_after;
};

// The peer sends its lookups, ends its stream, and only then reads: every
// answer arrives, whole, followed by the service's own end.
TEST(FaultPeerLimits, PeerThatEndsItsStreamGetsEveryAnswerThenTheClose) {
  const HalfClose cases[] = {
      {"1000 answers", 1000, 8, std::chrono::milliseconds(0)},
      {"100,000 answers, read late", 100000, 8, std::chrono::milliseconds(500)},
      {"one answer of 1 MB", 1, 1000000, std::chrono::milliseconds(200)},
  };
  for (const LoopCase& loop : kLoops) {
    test_support::TempDir dir;
    ServiceProcess service(dir.path());
    const int port = test_support::FreePort();
    ASSERT_TRUE(service.StartListening(port, loop.extra_lines)) << service.Stdout();
    for (const HalfClose& c : cases) {
      SCOPED_TRACE(std::string(loop.label) + ", " + c.label);
      const std::string name(c.name_bytes, 'n');
      PeerSocket reporter;
      ASSERT_TRUE(reporter.Connect(port));
      ASSERT_TRUE(reporter.SendAll(test_support::ReportFrame(name, "10.1.1.1", 7001)));
      ASSERT_TRUE(reporter.WaitForReplies(1, kDeadline));

      PeerSocket peer;
      ASSERT_TRUE(peer.Connect(port));
      ASSERT_TRUE(peer.SendAll(Repeat(test_support::LookupFrame(name), c.lookups), kDeadline));
      peer.EndSending();
      std::this_thread::sleep_for(c.read_after);  // the peer is slow, not the test
      ASSERT_TRUE(ReadUntilClosed(&peer, kDeadline));
      const std::vector<test_support::Reply> replies = peer.Replies();
      size_t whole_frames = 0;
      for (const test_support::Reply& reply : replies) whole_frames += 8 + reply.body.size();
      EXPECT_EQ(whole_frames, peer.PendingBytes()) << "a cut answer";
      ASSERT_EQ(replies.size(), c.lookups);
      EXPECT_EQ(test_support::AnswerOf(replies.back()),
                test_support::FoundAnswer(name, "10.1.1.1", 7001));
    }
  }
}

TEST(FaultPeerLimits, ConnectionsPastTheCapAreClosedAndTheOthersServed) {
  constexpr int kCap = 40;
  test_support::TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port, "max_connections=" + std::to_string(kCap) + "\n"));

  std::vector<PeerSocket> admitted(kCap);
  for (PeerSocket& peer : admitted) ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(admitted[0].SendAll(test_support::LookupFrame("x")));
  ASSERT_TRUE(admitted[0].WaitForReplies(1, kDeadline));  // all 40 accepted by now
  for (int i = 0; i < 5; ++i) {
    PeerSocket refused;
    ASSERT_TRUE(refused.Connect(port));
    EXPECT_TRUE(ReadUntilClosed(&refused, kDeadline));
    EXPECT_EQ(refused.PendingBytes(), 0u);
  }
  for (PeerSocket& peer : admitted) ASSERT_TRUE(peer.SendAll(test_support::LookupFrame("x")));
  EXPECT_TRUE(test_support::WaitForRepliesOnAll(test_support::AllOf(&admitted), 1, kDeadline));

  // Room again once one leaves.
  admitted.back().Close();
  PeerSocket later;
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    ASSERT_TRUE(later.Connect(port));
    served = later.SendAll(test_support::LookupFrame("x")) &&
             later.WaitForReplies(1, std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(served);
  const std::string log = service.TodaysLog();
  EXPECT_EQ(test_support::Occurrences(log, "too many connections"), 1)
      << "one line per run of refusals";
  EXPECT_NE(log.find("accepting again, refused:"), std::string::npos);
}

// One client holding its address's share cannot keep other peers out: its
// next connection is closed at once, while a peer from another loopback
// address connects and is answered, and its own first connections go on.
TEST(FaultPeerLimits, PastTheCapOfOneAddressItsNextConnectionIsClosedAndOthersServed) {
  constexpr int kCap = 5;
  test_support::TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(
      service.StartListening(port, "max_connections_per_address=" + std::to_string(kCap) + "\n"));

  std::vector<PeerSocket> admitted(kCap);
  for (PeerSocket& peer : admitted) {
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.SendAll(test_support::LookupFrame("x")));
  }
  ASSERT_TRUE(test_support::WaitForRepliesOnAll(test_support::AllOf(&admitted), 1, kDeadline));
  for (int i = 0; i < 3; ++i) {
    PeerSocket refused;
    ASSERT_TRUE(refused.Connect(port));
    EXPECT_TRUE(ReadUntilClosed(&refused, kDeadline));
    EXPECT_EQ(refused.PendingBytes(), 0u);
  }

  PeerSocket other;
  ASSERT_TRUE(other.ConnectFrom("127.0.0.2", port));
  ASSERT_TRUE(other.SendAll(test_support::ReportFrame("elsewhere", "10.3.3.3", 7003)));
  ASSERT_TRUE(other.SendAll(test_support::LookupFrame("elsewhere")));
  ASSERT_TRUE(other.WaitForReplies(2, kDeadline));
  EXPECT_EQ(test_support::AnswerOf(other.Replies().back()),
            test_support::FoundAnswer("elsewhere", "10.3.3.3", 7003));

  for (PeerSocket& peer : admitted) ASSERT_TRUE(peer.SendAll(test_support::LookupFrame("x")));
  EXPECT_TRUE(test_support::WaitForRepliesOnAll(test_support::AllOf(&admitted), 2, kDeadline));
  // The log is written by a thread of its own: wait for the line.
  const std::string warning =
      "too many connections from one address, closing its new ones! "
      "max_connections_per_address:5 remote address 127.0.0.1 listener address 127.0.0.1:" +
      std::to_string(port) + " ";
  std::string log;
  test_support::PumpUntil([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); },
                          [&] {
                            log = service.TodaysLog();
                            return log.find(warning) != std::string::npos &&
                                   log.find("addr:127.0.0.2:") != std::string::npos;
                          });
  EXPECT_EQ(test_support::Occurrences(log, warning), 1) << log;
  EXPECT_EQ(test_support::Occurrences(log, "addr:127.0.0.2:"), 1) << "its accept line: " << log;
  EXPECT_EQ(service.WaitForExit(std::chrono::milliseconds(0)), -1) << "the service is running";
}

// The slot table once doubled past 16,384 connections into one mapping of
// tens of gigabytes, which failed and ended the process.
TEST(FaultPeerLimits, MoreThanSixteenThousandConnectionsAreHeld) {
  constexpr int kConnections = 16500;
  constexpr int kCap = 16450;
  if (test_support::RaiseOpenFilesLimit(kConnections + 200) < kConnections + 200)
    GTEST_SKIP() << "the descriptor limit is below " << kConnections + 200;
  test_support::TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port, "max_connections=" + std::to_string(kCap) + "\n"));

  std::vector<PeerSocket> peers(kConnections);
  for (PeerSocket& peer : peers) ASSERT_TRUE(peer.Connect(port));
  PeerSocket& last_admitted = peers[kCap - 1];
  ASSERT_TRUE(last_admitted.SendAll(test_support::LookupFrame("x")));
  EXPECT_TRUE(last_admitted.WaitForReplies(1, kDeadline));
  EXPECT_TRUE(ReadUntilClosed(&peers.back(), kDeadline)) << "past the cap";
  EXPECT_EQ(service.WaitForExit(std::chrono::milliseconds(0)), -1) << "the service is running";
}

// Each thread connects, sends 300 KB of a 1 MiB frame and resets, over and
// over, never holding more than one connection. The service once fell
// behind on the closes until its connections filled the slot table and it
// ended; now they stay within the cap, a peer connected all along is
// answered throughout, and every descriptor comes back.
TEST(FaultPeerLimits, ChurnOfResettingPeersLeavesTheOthersServedAndNothingBehind) {
  constexpr int kThreads = 4;
  constexpr auto kChurn = std::chrono::seconds(10);
  constexpr int kTableBrokeAtConnections = 16384;
  test_support::TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port));
  PeerSocket steady;
  ASSERT_TRUE(steady.Connect(port));
  ASSERT_TRUE(steady.SendAll(test_support::LookupFrame("x")));
  ASSERT_TRUE(steady.WaitForReplies(1, kDeadline));  // accepted by now
  const int base = test_support::OpenDescriptors(service.pid());

  std::string partial = test_support::LookupFrame(std::string(1048576 - 16, 'p'));
  partial.resize(300 * 1024);
  std::atomic<bool> stop{false};
  std::atomic<long> cycles{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        PeerSocket peer;
        if (!peer.Connect(port)) continue;
        size_t sent = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        while (sent < partial.size() && std::chrono::steady_clock::now() < until) {
          const long n = peer.SendSome(partial.data() + sent, partial.size() - sent);
          if (n < 0) break;
          sent += static_cast<size_t>(n);
        }
        peer.Reset();
        ++cycles;
      }
    });
  }
  int most = base;
  size_t answered = 1;
  bool steady_served = true;
  const auto until = std::chrono::steady_clock::now() + kChurn;
  while (steady_served && std::chrono::steady_clock::now() < until) {
    most = std::max(most, test_support::OpenDescriptors(service.pid()));
    steady_served = steady.SendAll(test_support::LookupFrame("x")) &&
                    steady.WaitForReplies(++answered, kDeadline);
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();

  EXPECT_TRUE(steady_served) << "lookup " << answered << " unanswered";
  EXPECT_GT(cycles.load(), 100);
  // Past the cap new connections are closed at once, but libevent closes
  // a freed connection's socket a moment later in the pass, and a listing
  // taken while descriptors change can count some twice: only a coarse
  // bound, below the 16,384 connections at which the table once broke.
  EXPECT_LT(most, kTableBrokeAtConnections) << cycles.load() << " cycles";
  EXPECT_TRUE(test_support::WaitForDescriptors(service.pid(), base, kDeadline))
      << test_support::OpenDescriptors(service.pid()) << " descriptors, " << base << " before";
  EXPECT_EQ(service.WaitForExit(std::chrono::milliseconds(0)), -1) << "the service is running";
}

// Peers that ask for large answers and never read them: past the budget
// the one holding the most is closed, and the service stays small.
TEST(FaultPeerLimits, RepliesWaitingForPeersThatNeverReadStayWithinTheBudget) {
  constexpr int kPeers = 6;
  constexpr size_t kLookupsEach = 160;  // answers of 100 KB: 16 MB per peer
  constexpr long kBudgetMiB = 16;
  test_support::TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  // The event loop takes the 100 KB lookups in quickly: the default one
  // reads 4 KiB a connection a pass.
  ASSERT_TRUE(service.StartListening(
      port, "loop=event\noutput_budget_mb=" + std::to_string(kBudgetMiB) + "\n"));
  const std::string name(100000, 'b');
  PeerSocket reporter;
  ASSERT_TRUE(reporter.Connect(port));
  ASSERT_TRUE(reporter.SendAll(test_support::ReportFrame(name, "10.2.2.2", 7002)));
  ASSERT_TRUE(reporter.WaitForReplies(1, kDeadline));
  const long base_kib = test_support::ResidentKiB(service.pid());

  std::vector<PeerSocket> hoarders(kPeers);
  const std::string lookups = Repeat(test_support::LookupFrame(name), kLookupsEach);
  for (PeerSocket& peer : hoarders) {
    ASSERT_TRUE(peer.Connect(port, kDeadline, 4096));
    ASSERT_TRUE(peer.SendAll(lookups, kDeadline));
  }
  bool warned = false;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!warned && std::chrono::steady_clock::now() < until) {
    warned = service.TodaysLog().find("queued output over budget, closing the largest!") !=
             std::string::npos;
    if (!warned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(warned);

  PeerSocket fresh;
  ASSERT_TRUE(fresh.Connect(port));
  ASSERT_TRUE(fresh.SendAll(test_support::LookupFrame("nobody")));
  EXPECT_TRUE(fresh.WaitForReplies(1, kDeadline));
  // The budget and one pass of answers above it, with room to spare.
  const long grown_kib = test_support::ResidentKiB(service.pid()) - base_kib;
  if (!test_support::kAddressSanitized) {
    EXPECT_LT(grown_kib, 4 * kBudgetMiB * 1024) << "resident grew by " << grown_kib << " KiB";
  }
}

// The kernel's keep-alive timer of each established connection of the
// service's port, in seconds, from /proc/net/tcp ("02:" is keep-alive).
std::vector<double> KeepAliveTimers(int port) {
  std::vector<double> timers;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  char port_hex[8];
  std::snprintf(port_hex, sizeof(port_hex), ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    if (state != "01" || local.size() < 5 || local.substr(local.size() - 5) != port_hex) continue;
    if (timer.compare(0, 3, "02:") != 0) continue;
    timers.push_back(static_cast<double>(std::stoul(timer.substr(3), nullptr, 16)) / 100.0);
  }
  return timers;
}

TEST(FaultPeerLimits, ASilentPeerIsProbedWithinAMinuteByDefault) {
  test_support::TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port));
  PeerSocket peer;
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(peer.SendAll(test_support::LookupFrame("x")));
  ASSERT_TRUE(peer.WaitForReplies(1, kDeadline));
  // Until the reply is acknowledged the retransmission timer shows instead.
  std::vector<double> timers;
  test_support::PumpUntil([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); },
                          [&] {
                            timers = KeepAliveTimers(port);
                            return timers.size() == 1;
                          },
                          std::chrono::seconds(5));
  ASSERT_EQ(timers.size(), 1u) << "the service's side of the connection";
  EXPECT_LE(timers[0], 60.0);
}

}  // namespace
