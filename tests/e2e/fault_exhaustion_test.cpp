// Descriptor exhaustion: the service runs with a low descriptor limit and
// more peers connect than it can accept. It keeps serving the connections
// it has, rests its listener instead of retrying on every loop pass (no
// spinning, a bounded number of log lines), and accepts the waiting peers
// as soon as descriptors come free.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "e2e_clients.h"
#include "service_process.h"
#include "test_support.h"

namespace {

using test_support::PeerSocket;
using test_support::ServiceProcess;

constexpr int kServiceOpenFiles = 64;
constexpr int kWaitingPeers = 40;  // beyond what the service can accept
constexpr int kFreedPeers = 10;
constexpr auto kExhaustionWindow = std::chrono::seconds(1);
// A listener retried on every pass of an event loop that waits for
// readiness burns a whole core; resting, the service is all but idle.
constexpr long kIdleCpuMs = 300;
// One line per run of failed accepts; a line per loop pass would be
// hundreds a second.
constexpr int kMostPauseLines = 10;
constexpr const char* kPauseLine = "accept failed, listener paused!";
constexpr auto kDeadline = std::chrono::seconds(20);

struct LoopCase {
  const char* label;
  const char* extra_config;
};

const LoopCase kLoops[] = {
    {"poll loop (the default)", ""},
    {"event loop", "loop=event\n"},
};

int CountOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::vector<PeerSocket*> Answered(std::vector<PeerSocket>* peers, bool answered) {
  std::vector<PeerSocket*> chosen;
  for (PeerSocket& peer : *peers) {
    peer.ReadAvailable();
    if (peer.Replies().empty() != answered) chosen.push_back(&peer);
  }
  return chosen;
}

// Counts the replies that arrive on `peers` over the whole window.
int AnsweredWithin(const std::vector<PeerSocket*>& peers, std::chrono::milliseconds window) {
  const auto until = std::chrono::steady_clock::now() + window;
  std::vector<pollfd> entries;
  for (PeerSocket* peer : peers) entries.push_back(pollfd{peer->fd(), POLLIN, 0});
  int answered = 0;
  for (auto now = std::chrono::steady_clock::now(); now < until;
       now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    if (poll(entries.data(), entries.size(), static_cast<int>(left.count()) + 1) <= 0) continue;
    for (pollfd& entry : entries) {
      if (entry.revents == 0) continue;
      entry.fd = -1;  // counted once; poll skips it from now on
      ++answered;
    }
  }
  return answered;
}

void RunExhaustion(const LoopCase& loop) {
  SCOPED_TRACE(loop.label);
  test_support::TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.Start(ServiceProcess::ConfigFor(port, loop.extra_config), kServiceOpenFiles));
  ASSERT_TRUE(service.WaitForStdout("server started successfully")) << service.Stdout();
  const pid_t pid = service.pid();
  const int idle_descriptors = test_support::OpenDescriptors(pid);
  // The log writer opens the day's file for every line and closes it again.
  // Neither count includes that file, so both stay what they are whether or
  // not the writer holds it at this moment: counted here, it would make the
  // room one connection smaller than the service can fill once the writer
  // closes it, and the wait below for a full table would never end.
  const int capacity = test_support::FreeDescriptorsBelow(pid, kServiceOpenFiles);
  ASSERT_GT(capacity, kFreedPeers);

  // The kernel completes every handshake from the listen backlog, whether
  // or not the service can accept; each peer's lookup waits there.
  std::vector<PeerSocket> peers(capacity + kWaitingPeers);
  // One peer is served in full before the crowd arrives. Besides, under
  // UndefinedBehaviorSanitizer the first call through each message type's
  // virtual table is checked by probing memory through a pipe, which needs
  // two descriptors: at the limit that probe fails and reads as a fault.
  ASSERT_TRUE(peers[0].Connect(port));
  ASSERT_TRUE(peers[0].SendAll(test_support::ReportFrame("early", "10.5.5.5", 7500) +
                               test_support::LookupFrame("early")));
  ASSERT_TRUE(peers[0].WaitForReplies(2, kDeadline));
  for (size_t i = 1; i < peers.size(); ++i) {
    ASSERT_TRUE(peers[i].Connect(port));
    ASSERT_TRUE(peers[i].SendAll(test_support::LookupFrame("nobody")));
  }
  // While the writer holds its file an accept may fail for want of a
  // descriptor; the listener then rests and takes the last one on its next
  // try, so the table fills to the last descriptor.
  ASSERT_TRUE(test_support::WaitForDescriptors(pid, idle_descriptors + capacity, kDeadline))
      << "the service holds " << test_support::OpenDescriptors(pid) << " descriptors, room for "
      << capacity << " connections beside " << idle_descriptors;
  ASSERT_TRUE(test_support::PumpUntil(
      [] {}, [&] { return static_cast<int>(Answered(&peers, true).size()) >= capacity; },
      kDeadline))
      << Answered(&peers, true).size() << " of " << capacity << " answered";

  std::vector<PeerSocket*> served = Answered(&peers, true);
  std::vector<PeerSocket*> waiting = Answered(&peers, false);
  const long cpu_before = test_support::CpuTimeMs(pid);
  EXPECT_LE(static_cast<int>(served.size()) + AnsweredWithin(waiting, kExhaustionWindow), capacity)
      << "more peers were answered than the descriptor limit allows";
  const long cpu_spent = test_support::CpuTimeMs(pid) - cpu_before;
  EXPECT_LT(cpu_spent, kIdleCpuMs) << "the service spins while it cannot accept";

  // The connections it has are still served.
  ASSERT_TRUE(peers[0].SendAll(test_support::LookupFrame("early")));
  ASSERT_TRUE(peers[0].WaitForReplies(3, kDeadline));
  EXPECT_EQ(test_support::AnswerOf(peers[0].Replies().back()),
            test_support::FoundAnswer("early", "10.5.5.5", 7500));

  // Freed descriptors are taken up by waiting peers, then all of them.
  for (int i = 0; i < kFreedPeers; ++i) served[served.size() - 1 - i]->Close();
  EXPECT_TRUE(test_support::PumpUntil(
      [&] {}, [&] { return Answered(&peers, false).size() + kFreedPeers <= waiting.size(); },
      kDeadline))
      << "accepting did not resume after connections closed";
  for (PeerSocket* peer : served) peer->Close();
  EXPECT_TRUE(test_support::WaitForRepliesOnAll(waiting, 1, kDeadline))
      << "not every waiting peer was accepted and answered";
  for (PeerSocket* peer : waiting)
    EXPECT_EQ(test_support::AnswerOf(peer->Replies().front()), test_support::kNotFoundAnswer);
  for (PeerSocket& peer : peers) peer.Close();
  EXPECT_TRUE(test_support::WaitForDescriptors(pid, idle_descriptors, kDeadline));

  // A line written while no descriptor was free is lost from the file and
  // reported on the console instead; measured, not asserted.
  const std::string log = service.TodaysLog();
  const int pause_lines = CountOf(log, kPauseLine);
  const int lost_lines = CountOf(service.Stdout(), "was not opened");
  EXPECT_LE(pause_lines, kMostPauseLines) << log;
  std::cout << "[ figures  ] " << loop.label << ": " << cpu_spent << " ms CPU in "
            << kExhaustionWindow.count() << " s of exhaustion, " << pause_lines
            << " pause lines logged, " << lost_lines << " lines lost to the full table\n";
}

TEST(FaultExhaustion, ServesWhatItHasRestsAndAcceptsAgainOnceDescriptorsFree) {
  for (const LoopCase& loop : kLoops) RunExhaustion(loop);
}

}  // namespace
