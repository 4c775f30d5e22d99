// A peer floods the built binary with names computed offline to share one
// value of the standard library's unkeyed string hash, while another peer
// keeps looking up: its lookups, the flood itself and lookups of the
// flooded names stay as quick as ordinary names make them.
//
// In the event loop, which reads what arrives as fast as it can: the poll
// loop takes in a bounded share of a connection's frames per pass, and its
// pacing, not the index, then sets how long a flood takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_clients.h"
#include "s2s_frame.h"
#include "service_process.h"
#include "test_support.h"
#include "unkeyed_collisions.h"

namespace {

using test_support::PeerSocket;
using test_support::ServiceProcess;

using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(60);
constexpr size_t kFloodNames = 70000;
// Reports in flight at once: about 450 KB of frames.
constexpr size_t kBatch = 5000;
// Flooded names looked up at once at the end, the last reported: under an
// unkeyed hash, the longest probes of all.
constexpr size_t kLookedUp = 10000;

// With the names in one run of the index, the service took 7.1 to 7.4 s
// for the flood, held a lookup 690 to 725 ms, and answered the 10,000
// lookups in 1.2 to 1.5 s; with the keyed hash 0.63 s, 5 ms and 19 ms (0.82
// s, 9 ms and 104 ms under the sanitizers). The bounds leave a wide margin
// for a loaded machine and the sanitizers, far below the broken figures.
constexpr auto kFloodBound = std::chrono::milliseconds(3000);
constexpr auto kLookupBound = std::chrono::milliseconds(250);
constexpr auto kFloodedLookupsBound = std::chrono::milliseconds(600);

long Milliseconds(Clock::duration duration) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// Takes `count` replies that have arrived on `peer`; false when fewer are
// there or one differs from `expected` (empty: any report's acceptance).
bool TakeReplies(PeerSocket* peer, const std::vector<std::string>& expected, size_t count) {
  for (size_t at = 0; at < count; ++at) {
    test_support::Reply reply;
    if (!peer->TakeReply(&reply)) return false;
    const bool right = expected.empty() ? s2s::EncodeFrame(reply.msg_id, reply.body) ==
                                              test_support::ReportAcceptedFrame()
                                        : test_support::AnswerOf(reply) == expected[at];
    if (!right) return false;
  }
  return true;
}

class NameFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test_support::FreePort();
    ASSERT_TRUE(service_.StartListening(port_, "loop=event\n")) << service_.Stdout();
  }

  test_support::TempDir dir_;
  ServiceProcess service_{dir_.path()};
  int port_ = 0;
};

TEST_F(NameFlood, NamesCollidingUnderTheUnkeyedHashDoNotSlowTheService) {
  const std::vector<std::string> names = test_support::UnkeyedCollidingNames(kFloodNames);
  ASSERT_EQ(names.size(), kFloodNames);
  test_support::LockstepPeer steady;
  ASSERT_TRUE(steady.Connect(port_));
  ASSERT_TRUE(steady.Report("steady"));

  PeerSocket flooder;
  ASSERT_TRUE(flooder.Connect(port_));
  std::atomic<bool> flood_done{false};
  bool flood_accepted = true;
  Clock::duration flood_time{};
  std::thread flooding([&] {
    const auto began = Clock::now();
    for (size_t first = 0; first < names.size() && flood_accepted; first += kBatch) {
      std::string frames;
      const size_t end = std::min(names.size(), first + kBatch);
      for (size_t at = first; at < end; ++at) frames += test_support::RawReportFrame(names[at]);
      flood_accepted = flooder.SendAll(frames, kDeadline) &&
                       flooder.WaitForReplies(end - first, kDeadline) &&
                       TakeReplies(&flooder, {}, end - first);
    }
    flood_time = Clock::now() - began;
    flood_done = true;
  });

  const std::string steady_answer = test_support::FoundAnswer("steady", "10.0.0.7", 7001);
  Clock::duration slowest{};
  int lookups = 0;
  bool steady_right = true;
  do {
    const auto asked = Clock::now();
    steady_right = steady.LookUp("steady") == steady_answer;
    slowest = std::max(slowest, Clock::now() - asked);
    ++lookups;
  } while (steady_right && !flood_done);
  flooding.join();
  ASSERT_TRUE(flood_accepted) << "every report answered res = 1";
  EXPECT_TRUE(steady_right);

  PeerSocket asker;
  ASSERT_TRUE(asker.Connect(port_));
  std::string frames;
  std::vector<std::string> answers;
  for (size_t at = names.size() - kLookedUp; at < names.size(); ++at) {
    frames += test_support::LookupFrame(names[at]);
    answers.push_back(test_support::FoundAnswer(names[at], "10.0.0.7", 7001));
  }
  const auto asked = Clock::now();
  ASSERT_TRUE(asker.SendAll(frames, kDeadline));
  ASSERT_TRUE(asker.WaitForReplies(kLookedUp, kDeadline));
  const Clock::duration flooded_lookups = Clock::now() - asked;
  EXPECT_TRUE(TakeReplies(&asker, answers, kLookedUp)) << "every flooded name found";

  std::cout << "[ figures  ] " << kFloodNames << " colliding names reported in "
            << Milliseconds(flood_time) << " ms; " << lookups << " lookups meanwhile, slowest "
            << Milliseconds(slowest) << " ms; " << kLookedUp << " flooded names looked up in "
            << Milliseconds(flooded_lookups) << " ms\n";
  EXPECT_LT(Milliseconds(flood_time), kFloodBound.count());
  EXPECT_LT(Milliseconds(slowest), kLookupBound.count());
  EXPECT_LT(Milliseconds(flooded_lookups), kFloodedLookupsBound.count());
}

}  // namespace
