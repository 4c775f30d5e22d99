// Memory the built service frees goes back to the system: records of ever
// new name lengths, each length expiring before the next, leave the
// resident size near what one length's records need; and the replies
// queued for peers that did not read, once those peers are gone, leave it
// within a few seconds.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "admin_service.h"
#include "e2e_clients.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::AdminService;
using test_support::LockstepPeer;
using test_support::PeerSocket;

constexpr long kKiB = 1024;

// Samples the service's resident size until `done` or the deadline,
// keeping the highest.
class ResidentWatch {
 public:
  explicit ResidentWatch(pid_t pid) : pid_(pid) {}
  long Sample() {
    const long now = test_support::ResidentKiB(pid_);
    peak_ = std::max(peak_, now);
    return now;
  }
  // Polls every 50 ms until `done` returns true; false at the deadline.
  template <typename Done>
  bool Until(Done done, std::chrono::seconds deadline) {
    const auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
      Sample();
      if (done()) return true;
      poll(nullptr, 0, 50);
    }
    return false;
  }
  long peak() const { return peak_; }

 private:
  pid_t pid_;
  long peak_ = 0;
};

// Names of 333, 666 ... 3996 bytes, kPerLength records of each length,
// every length's records expired before the next length is reported. The
// records of one length need at most kPerLength * 4.1 KB, 16 MB; an arena
// that kept freed blocks for their own size only held all twelve lengths'
// blocks at the end, over 100 MB.
constexpr int kPerLength = 4000;
constexpr int kLengthStep = 333;
constexpr int kLengths = 12;
constexpr long kRecordBytesOfLongest = 4096;

std::string NameOf(int length, int index) {
  std::string name = "n" + std::to_string(index) + "-";
  name.resize(static_cast<size_t>(length), 'x');
  return name;
}

// Looks up every name of `names` once the last has expired: a lookup
// expires a record past its time, so none of them is left after.
bool ExpireAll(LockstepPeer* peer, const std::vector<std::string>& names, ResidentWatch* resident) {
  const bool last_gone =
      resident->Until([&] { return peer->LookUp(names.back()) == test_support::kNotFoundAnswer; },
                      std::chrono::seconds(30));
  std::string lookups;
  for (const std::string& name : names) lookups += test_support::LookupFrame(name);
  return last_gone && peer->Exchange(lookups, names.size());
}

TEST(MemoryReturnE2e, RecordsOfEverNewLengthsReuseTheMemoryOfExpiredOnes) {
  if (test_support::kAddressSanitized)
    GTEST_SKIP() << "the sanitizer's quarantine keeps every freed report resident";
  test_support::TempDir dir;
  test_support::ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port, "expire=1\nloop=event\n")) << service.Stdout();
  ResidentWatch resident(service.pid());
  LockstepPeer peer;
  ASSERT_TRUE(peer.Connect(port));
  ASSERT_TRUE(peer.Report("warm-up", "idle"));
  const long before_kib = resident.Sample();

  for (int step = 1; step <= kLengths; ++step) {
    SCOPED_TRACE("names of " + std::to_string(step * kLengthStep) + " bytes");
    std::vector<std::string> names;
    std::string reports;
    for (int i = 0; i < kPerLength; ++i) {
      names.push_back(NameOf(step * kLengthStep, i));
      reports += test_support::RawReportFrame(names.back(), "idle");
    }
    ASSERT_TRUE(peer.Exchange(reports, kPerLength));
    resident.Sample();
    ASSERT_TRUE(ExpireAll(&peer, names, &resident)) << "the records did not expire";
  }
  const long after_kib = resident.Sample();
  // Twice what one length's records need, and room for the log's queue
  // and the heap's own slack (about 18 MB in all where the arena gives
  // memory on, 110 MB where it did not).
  const long bound_kib = 2 * kPerLength * kRecordBytesOfLongest / kKiB + 24 * kKiB;
  EXPECT_LT(resident.peak() - before_kib, bound_kib)
      << "resident KiB: " << before_kib << " before, peak " << resident.peak() << ", " << after_kib
      << " after";
  EXPECT_LT(after_kib - before_kib, bound_kib);
  std::cout << "[ figures  ] size churn: resident " << before_kib << " KiB before, peak "
            << resident.peak() << " KiB, " << after_kib << " KiB with no record left\n";
}

// Replies to lookups of one server with a long address, queued for peers
// that stop reading: the engine holds up to 16 MiB for each before it stops
// reading them, kSlowReaders times over.
constexpr int kSlowReaders = 6;
constexpr int kSlowReceiveBufferBytes = 4096;
constexpr size_t kLookupsPerReader = 400000;  // replies of 60 MB, lookups of 6 MB
constexpr long kQueuedAtLeastKiB = 48 * kKiB;
constexpr std::chrono::milliseconds kStalled(500);

// Sends until all is sent or the socket takes nothing for kStalled.
void SendUntilStalled(PeerSocket* peer, const std::string& requests, ResidentWatch* resident) {
  size_t at = 0;
  while (at < requests.size()) {
    const long wrote = peer->SendSome(requests.data() + at, requests.size() - at);
    if (wrote < 0) return;
    at += static_cast<size_t>(wrote);
    resident->Sample();
    pollfd entry{peer->fd(), POLLOUT, 0};
    if (wrote == 0 && poll(&entry, 1, static_cast<int>(kStalled.count())) == 0) return;
  }
}

// True once the process's CPU time stands still over 200 ms.
bool Idle(pid_t pid) {
  const long before = test_support::CpuTimeMs(pid);
  poll(nullptr, 0, 200);
  return test_support::CpuTimeMs(pid) == before;
}

TEST(MemoryReturnE2e, RepliesQueuedForPeersThatLeftGoBackToTheSystemWithinSeconds) {
  if (test_support::kAddressSanitized)
    GTEST_SKIP() << "the sanitizer's quarantine keeps every freed reply resident";
  test_support::TempDir dir;
  test_support::ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port, "loop=event\n")) << service.Stdout();
  const pid_t pid = service.pid();
  ResidentWatch resident(pid);
  const std::string name = "zone-17-game-00423";
  {
    PeerSocket reporter;
    ASSERT_TRUE(reporter.Connect(port));
    ASSERT_TRUE(reporter.SendAll(test_support::ReportFrame(name, std::string(63, 'a'), 7001)));
    ASSERT_TRUE(reporter.WaitForReplies(1));
  }
  const long before_kib = resident.Sample();

  std::string lookups;
  for (size_t i = 0; i < kLookupsPerReader; ++i) lookups += test_support::LookupFrame(name);
  std::vector<PeerSocket> slow(kSlowReaders);
  for (PeerSocket& peer : slow) {
    ASSERT_TRUE(peer.Connect(port, std::chrono::seconds(5), kSlowReceiveBufferBytes));
    SendUntilStalled(&peer, lookups, &resident);
  }
  ASSERT_TRUE(resident.Until([&] { return Idle(pid); }, std::chrono::seconds(60)));
  const long queued_kib = resident.Sample() - before_kib;
  ASSERT_GT(queued_kib, kQueuedAtLeastKiB) << "too little was queued for the test to tell";

  // The last slow reader stays, its replies queued last and so above the
  // others' in the heap: theirs, freed, cannot leave through the top of
  // the heap alone.
  for (int i = 0; i + 1 < kSlowReaders; ++i) slow[i].Reset();
  const long kept_kib = queued_kib / kSlowReaders;

  long now_kib = 0;
  const bool given_back = resident.Until(
      [&] {
        now_kib = resident.Sample();
        return now_kib - before_kib < kept_kib + queued_kib / 4;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(given_back) << "resident KiB: " << before_kib << " before, "
                          << before_kib + queued_kib << " with the replies queued, " << now_kib
                          << " 20 s after all but one left";
  std::cout << "[ figures  ] slow readers: resident " << before_kib << " KiB before, "
            << before_kib + queued_kib << " KiB queued, " << now_kib
            << " KiB after all but one left\n";
}

}  // namespace
