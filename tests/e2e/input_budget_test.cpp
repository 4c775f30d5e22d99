// The budget on partial frames against the built service: more peers than
// input_budget_mb takes each send most of a 1 MiB frame. The service closes
// the largest holders, one WARN line and one close line each, stays up,
// answers the peers it kept once they finish their frames and answers a new
// peer; its resident memory stays near the budget, not near what was sent.
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "e2e_clients.h"
#include "service_process.h"
#include "test_support.h"

namespace {

using test_support::PeerSocket;
using test_support::ServiceProcess;

constexpr int kPeers = 32;
constexpr size_t kHeldBytes = 900000;
constexpr size_t kFrameBytes = 1048576;
constexpr long long kBudgetBytes = 4LL * 1048576;
// A close is made only past the budget and takes away at most one held
// frame, so the total left after it is above the budget less one frame:
// once every byte has arrived exactly this many peers are left.
constexpr int kKeptPeers = static_cast<int>(kBudgetBytes / static_cast<long long>(kHeldBytes));
// What was sent is 27 MiB; kept are under 4 MiB. A bound between the two
// tells a bounded service from one that holds every partial frame.
constexpr long kResidentGrowthBoundKiB = 16 * 1024;
constexpr auto kDeadline = std::chrono::seconds(30);

int LocalPortOf(const PeerSocket& peer) {
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (getsockname(peer.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  return ntohs(local.sin_port);
}

using test_support::Occurrences;

TEST(InputBudget, LargestPartialFramesAreClosedPastTheBudgetAndTheServiceGoesOn) {
  test_support::TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port, "input_budget_mb=4\n")) << service.Stdout();
  const pid_t pid = service.pid();
  const long idle_kib = test_support::ResidentKiB(pid);

  // The header, the name's tag and its 3-byte length, then the name.
  const std::string frame = test_support::LookupFrame(std::string(kFrameBytes - 12, 'n'));
  ASSERT_EQ(frame.size(), kFrameBytes);
  std::vector<PeerSocket> peers(kPeers);
  std::vector<int> local_ports;
  for (PeerSocket& peer : peers) {
    ASSERT_TRUE(peer.Connect(port));
    local_ports.push_back(LocalPortOf(peer));
  }
  // A peer closed while it sends fails its send; that is the point.
  for (PeerSocket& peer : peers) (void)peer.SendAll(frame.substr(0, kHeldBytes));

  constexpr int kClosed = kPeers - kKeptPeers;
  std::vector<bool> closed(kPeers, false);
  int closed_count = 0;
  ASSERT_TRUE(test_support::PumpUntil([] {},
                                      [&] {
                                        for (int i = 0; i < kPeers; ++i) {
                                          if (closed[i] || peers[i].ReadAvailable()) continue;
                                          closed[i] = true;
                                          ++closed_count;
                                        }
                                        return closed_count >= kClosed &&
                                               Occurrences(service.TodaysLog(),
                                                           "(CRegister::on_close)") >= kClosed;
                                      },
                                      kDeadline))
      << closed_count << " peers closed; log:\n"
      << service.TodaysLog();
  const long held_kib = test_support::ResidentKiB(pid);
  EXPECT_EQ(closed_count, kClosed);

  const std::string log = service.TodaysLog();
  EXPECT_EQ(Occurrences(log, "partial frames over budget"), kClosed);
  const std::regex warn_line(
      "WARN, \\(CRegister::on_read\\) partial frames over budget, closing the largest, "
      "conn_id:\\d+ addr:127\\.0\\.0\\.1:\\d+ bytes:\\d+ total:\\d+ budget:4194304 ");
  EXPECT_TRUE(std::regex_search(log, warn_line)) << log;
  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE("peer " + std::to_string(i));
    const std::string close_line =
        "(CRegister::on_close) addr:127.0.0.1:" + std::to_string(local_ports[i]) + " close ";
    EXPECT_EQ(Occurrences(log, close_line), closed[i] ? 1 : 0);
  }

  // The peers kept still hold their frames: finished, each is answered.
  for (int i = 0; i < kPeers; ++i) {
    if (closed[i]) continue;
    SCOPED_TRACE("kept peer " + std::to_string(i));
    ASSERT_TRUE(peers[i].SendAll(frame.substr(kHeldBytes)));
    ASSERT_TRUE(peers[i].WaitForReplies(1, kDeadline));
    EXPECT_EQ(test_support::AnswerOf(peers[i].Replies().front()), test_support::kNotFoundAnswer);
  }

  PeerSocket newcomer;
  ASSERT_TRUE(newcomer.Connect(port));
  ASSERT_TRUE(newcomer.SendAll(test_support::ReportFrame("late", "10.9.9.9", 7009) +
                               test_support::LookupFrame("late")));
  ASSERT_TRUE(newcomer.WaitForReplies(2, kDeadline));
  EXPECT_EQ(test_support::AnswerOf(newcomer.Replies()[1]),
            test_support::FoundAnswer("late", "10.9.9.9", 7009));
  EXPECT_EQ(service.WaitForExit(std::chrono::milliseconds(50)), -1) << "the service keeps running";

  // A sanitizer keeps freed blocks in quarantine, the engine's read buffers
  // among them: its resident memory grows with what was read, bounded or not.
  if (!test_support::kAddressSanitized) {
    EXPECT_LT(held_kib - idle_kib, kResidentGrowthBoundKiB)
        << "the service kept the partial frames past its budget";
  }
  std::cout << "[ figures  ] input budget of 4 MiB, " << kPeers << " peers of " << kHeldBytes
            << " bytes: resident memory " << idle_kib << " KiB idle, " << held_kib
            << " KiB after the closes\n";
}

}  // namespace
