// Load on the built service: a thousand connections open at once, each
// reporting and looking up, and thousands of connect/close cycles. The
// service's resident memory at 0, 64 and 1000 connections is measured and
// reported, not asserted.
#include <gtest/gtest.h>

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

constexpr int kSimultaneousPeers = 1000;
constexpr int kFirstTableSlots = 64;
// The test's own sockets, the service's (inherited limit) and some spare.
constexpr rlim_t kOpenFilesNeeded = 4096;
constexpr int kCycles = 3000;
// At most this many connections are open at once during the cycles, well
// below the slot table's 64, so it never has a reason to grow.
constexpr int kCycleBatch = 30;
// The slot table reserves 1 MiB of address space per slot and doubles when
// full: a slot that is not freed on close makes it grow by 64 MiB or more.
constexpr long kTableGrowthKiB = 64 * 1024;
constexpr auto kDeadline = std::chrono::seconds(20);

std::string NameOf(int peer) { return "srv" + std::to_string(peer); }
std::string AddrOf(int peer) {
  return "10.0." + std::to_string(peer / 256) + "." + std::to_string(peer % 256);
}
int32_t PortOf(int peer) { return 20000 + peer; }

// Opens peers [from, to) at once and waits until every one is connected.
bool OpenPeers(std::vector<PeerSocket>* peers, int from, int to, int port) {
  for (int i = from; i < to; ++i)
    if (!(*peers)[i].StartConnect(port)) return false;
  return test_support::PumpUntil([] {},
                                 [&] {
                                   for (int i = from; i < to; ++i)
                                     if (!(*peers)[i].Connected()) return false;
                                   return true;
                                 },
                                 kDeadline);
}

// Each peer of [from, to) reports itself and looks itself up in one write;
// true when every one got both replies, right, in order.
::testing::AssertionResult ReportAndLookUp(std::vector<PeerSocket>* peers, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (!(*peers)[i].SendAll(test_support::ReportFrame(NameOf(i), AddrOf(i), PortOf(i)) +
                             test_support::LookupFrame(NameOf(i))))
      return ::testing::AssertionFailure() << "peer " << i << " could not send";
  }
  std::vector<PeerSocket*> batch;
  for (int i = from; i < to; ++i) batch.push_back(&(*peers)[i]);
  if (!test_support::WaitForRepliesOnAll(batch, 2, kDeadline))
    return ::testing::AssertionFailure() << "not every peer got two replies";
  for (int i = from; i < to; ++i) {
    const std::vector<test_support::Reply> replies = (*peers)[i].Replies();
    if (replies.size() != 2 || replies[0].msg_id != test_support::kSetStateResponse ||
        test_support::EncodeFrame(replies[0].msg_id, replies[0].body) !=
            test_support::ReportAcceptedFrame() ||
        test_support::AnswerOf(replies[1]) !=
            test_support::FoundAnswer(NameOf(i), AddrOf(i), PortOf(i)))
      return ::testing::AssertionFailure()
             << "peer " << i << ": " << replies.size() << " replies, answer "
             << (replies.size() > 1 ? test_support::AnswerOf(replies[1]) : "none");
  }
  return ::testing::AssertionSuccess();
}

TEST(FaultLoad, ThousandSimultaneousConnectionsAreEachAnsweredCorrectly) {
  ASSERT_GE(test_support::RaiseOpenFilesLimit(kOpenFilesNeeded), kOpenFilesNeeded)
      << "this test needs " << kOpenFilesNeeded << " descriptors";
  test_support::TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port)) << service.Stdout();
  const pid_t pid = service.pid();
  const int idle_descriptors = test_support::OpenDescriptors(pid);
  const long idle_kib = test_support::ResidentKiB(pid);

  std::vector<PeerSocket> peers(kSimultaneousPeers);
  ASSERT_TRUE(OpenPeers(&peers, 0, kFirstTableSlots, port));
  ASSERT_TRUE(ReportAndLookUp(&peers, 0, kFirstTableSlots));
  const long first_table_kib = test_support::ResidentKiB(pid);

  ASSERT_TRUE(OpenPeers(&peers, kFirstTableSlots, kSimultaneousPeers, port));
  ASSERT_TRUE(ReportAndLookUp(&peers, kFirstTableSlots, kSimultaneousPeers));
  EXPECT_TRUE(
      test_support::WaitForDescriptors(pid, idle_descriptors + kSimultaneousPeers, kDeadline))
      << "all " << kSimultaneousPeers << " connections open at the service at once; it holds "
      << test_support::OpenDescriptors(pid) << " descriptors, " << idle_descriptors << " idle";
  const long thousand_kib = test_support::ResidentKiB(pid);

  // A report made on one connection is seen from any other.
  PeerSocket asker;
  ASSERT_TRUE(asker.Connect(port));
  const int asked[] = {0, 63, 64, 500, kSimultaneousPeers - 1};
  std::string lookups;
  for (int peer : asked) lookups += test_support::LookupFrame(NameOf(peer));
  ASSERT_TRUE(asker.SendAll(lookups));
  ASSERT_TRUE(asker.WaitForReplies(std::size(asked)));
  const std::vector<test_support::Reply> answers = asker.Replies();
  for (size_t i = 0; i < std::size(asked); ++i)
    EXPECT_EQ(test_support::AnswerOf(answers[i]),
              test_support::FoundAnswer(NameOf(asked[i]), AddrOf(asked[i]), PortOf(asked[i])));

  for (PeerSocket& peer : peers) peer.Close();
  asker.Close();
  EXPECT_TRUE(test_support::WaitForDescriptors(pid, idle_descriptors, kDeadline))
      << test_support::OpenDescriptors(pid) << " descriptors left, " << idle_descriptors
      << " before";

  std::cout << "[ figures  ] service resident memory: " << idle_kib << " KiB with 0 connections, "
            << first_table_kib << " KiB with 64, " << thousand_kib << " KiB with 1000\n";
  ::testing::Test::RecordProperty("rss_kib_0", std::to_string(idle_kib));
  ::testing::Test::RecordProperty("rss_kib_64", std::to_string(first_table_kib));
  ::testing::Test::RecordProperty("rss_kib_1000", std::to_string(thousand_kib));
}

TEST(FaultLoad, ConnectCloseCyclesLeaveNoDescriptorsAndNoSlotsBehind) {
  test_support::TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port)) << service.Stdout();
  const pid_t pid = service.pid();
  const int idle_descriptors = test_support::OpenDescriptors(pid);
  // Taken after the first batch: by then the log writer's thread has its
  // allocation arena, which reserves address space of its own.
  long settled_virtual_kib = 0;

  std::vector<PeerSocket> batch(kCycleBatch);
  for (int done = 0; done < kCycles; done += kCycleBatch) {
    // Each connection is answered once, so the service surely accepted it;
    // then all close and the service must give every descriptor back
    // before the next batch opens.
    for (PeerSocket& peer : batch) {
      ASSERT_TRUE(peer.Connect(port)) << "cycle " << done;
      ASSERT_TRUE(peer.SendAll(test_support::LookupFrame("nobody")));
    }
    ASSERT_TRUE(test_support::WaitForRepliesOnAll(test_support::AllOf(&batch), 1, kDeadline))
        << "cycle " << done;
    for (PeerSocket& peer : batch) {
      ASSERT_EQ(test_support::AnswerOf(peer.Replies().front()), test_support::kNotFoundAnswer);
      peer.Close();
    }
    ASSERT_TRUE(test_support::WaitForDescriptors(pid, idle_descriptors, kDeadline))
        << "after " << done + kCycleBatch << " cycles the service holds "
        << test_support::OpenDescriptors(pid) << " descriptors, " << idle_descriptors << " idle";
    if (done == 0) settled_virtual_kib = test_support::VirtualKiB(pid);
  }
  const long grown_kib = test_support::VirtualKiB(pid) - settled_virtual_kib;
  EXPECT_LT(grown_kib, kTableGrowthKiB)
      << "address space grew by " << grown_kib << " KiB: slots are not freed on close";
  std::cout << "[ figures  ] " << kCycles << " connect/close cycles: address space grew by "
            << grown_kib << " KiB\n";
}

}  // namespace
