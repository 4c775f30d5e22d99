// Peers that reset their connection in the middle of a frame: the service
// keeps answering the others, frees the slot with its partial frame, and
// gives every descriptor back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e_clients.h"
#include "reg_client.h"
#include "service_process.h"
#include "test_support.h"

namespace {

using test_support::PeerSocket;
using test_support::ServiceProcess;

// More resets than the slot table has slots, twice over: if a reset left
// its slot bound the table would have to grow.
constexpr int kResetsPerCut = 40;
constexpr int kFirstTableSlots = 64;
constexpr long kTableGrowthKiB = 64 * 1024;
constexpr auto kDeadline = std::chrono::seconds(20);

struct Cut {
  const char* label;
  size_t bytes;  // of the unfinished frame sent before the reset
};

// A lookup with a long name, so "inside the body" has room.
const std::string kUnfinished = test_support::LookupFrame(std::string(300, 'u'));

const Cut kCuts[] = {
    {"one byte of the length field", 1},
    {"three bytes of the length field", 3},
    {"the length field", 4},
    {"inside the message id", 6},
    {"the header", 8},
    {"inside the body", 100},
    {"all but the last byte", kUnfinished.size() - 1},
};

// The reply to a complete lookup sent in the same write proves that the
// service has read the unfinished frame behind it into the slot before the
// reset arrives.
::testing::AssertionResult SendHalfAndReset(int port, const Cut& cut) {
  PeerSocket peer;
  if (!peer.Connect(port)) return ::testing::AssertionFailure() << "no connection";
  if (!peer.SendAll(test_support::LookupFrame("nobody") + kUnfinished.substr(0, cut.bytes)))
    return ::testing::AssertionFailure() << "could not send";
  if (!peer.WaitForReplies(1, kDeadline))
    return ::testing::AssertionFailure() << "the complete lookup was not answered";
  peer.Reset();
  return ::testing::AssertionSuccess();
}

TEST(FaultReset, PeersResettingMidFrameLeaveOthersAnsweredAndNothingBehind) {
  test_support::TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port)) << service.Stdout();
  const pid_t pid = service.pid();

  regclient::CRegClient steady("127.0.0.1", port);
  uint32_t res = 0;
  ASSERT_TRUE(steady.SetState(test_support::ReportJson("steady", "10.9.9.9", 7100), &res))
      << steady.error().text;
  const int settled_descriptors = test_support::OpenDescriptors(pid);
  const long settled_virtual_kib = test_support::VirtualKiB(pid);

  for (const Cut& cut : kCuts) {
    SCOPED_TRACE(cut.label);
    for (int i = 0; i < kResetsPerCut; ++i) ASSERT_TRUE(SendHalfAndReset(port, cut));
    // The connection that stays open is still served, and its own stream
    // is untouched by the others' partial frames.
    std::string answer;
    ASSERT_TRUE(steady.GetState("steady", &answer)) << steady.error().text;
    EXPECT_EQ(answer, test_support::FoundAnswer("steady", "10.9.9.9", 7100));
    EXPECT_TRUE(test_support::WaitForDescriptors(pid, settled_descriptors, kDeadline))
        << test_support::OpenDescriptors(pid) << " descriptors, " << settled_descriptors
        << " before the resets";
  }

  // Every slot but the steady peer's has been a reset peer's (slots come
  // round first in, first out) and is used again now: a partial frame left
  // in one would corrupt the first frame of the connection that gets it.
  std::vector<PeerSocket> fresh(kFirstTableSlots - 1);
  for (PeerSocket& peer : fresh) {
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(peer.SendAll(test_support::LookupFrame("steady")));
  }
  ASSERT_TRUE(test_support::WaitForRepliesOnAll(test_support::AllOf(&fresh), 1, kDeadline));
  for (PeerSocket& peer : fresh)
    EXPECT_EQ(test_support::AnswerOf(peer.Replies().front()),
              test_support::FoundAnswer("steady", "10.9.9.9", 7100));

  const long grown_kib = test_support::VirtualKiB(pid) - settled_virtual_kib;
  EXPECT_LT(grown_kib, kTableGrowthKiB)
      << "address space grew by " << grown_kib << " KiB: reset peers keep their slots";
  EXPECT_EQ(service.WaitForExit(std::chrono::milliseconds(0)), -1) << "the service is running";
}

}  // namespace
