// CStateReporter against real instances of the service: it keeps a record
// present, follows a change of state or address, moves to the second
// instance when the first is killed, comes back once a service listens, and
// stops at once between reports. Against a peer that notes when each report
// arrives: it reports at once on Start and then with gaps drawn within its
// period.
#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service_instances.h"
#include "state_reporter.h"
#include "test_support.h"

namespace {

using regclient::CStateReporter;
using regclient::LookupAnswer;
using regclient_test::LookupUntil;
using regclient_test::ServiceInstance;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kWaitLong{10000};

bool FoundAt(const LookupAnswer& answer, const std::string& addr, int32_t port) {
  return answer.result == 1 && answer.addr == addr && answer.port == port;
}

TEST(StateReporter, KeepsTheRecordAndFollowsChangesOfStateAndAddress) {
  ServiceInstance instance;
  ASSERT_TRUE(instance.Start());
  // A period far past the deadlines below: the changes must go at once.
  CStateReporter reporter({instance.endpoint()}, "zone1", "10.0.0.7", 7001, "OPEN",
                          std::chrono::seconds(60));
  ASSERT_TRUE(reporter.Start());
  EXPECT_FALSE(reporter.Start());  // it already runs
  ASSERT_TRUE(reporter.WaitForReports(1, kWaitLong)) << reporter.last_error().text;
  EXPECT_TRUE(FoundAt(instance.Lookup("zone1"), "10.0.0.7", 7001));

  reporter.SetState("closing");
  EXPECT_TRUE(LookupUntil(instance, "zone1", [](const LookupAnswer& answer) {
    return answer.des == "server not ready";
  }));
  reporter.SetAddress("10.0.0.8", 7002);
  reporter.SetState("OPEN");
  EXPECT_TRUE(LookupUntil(instance, "zone1", [](const LookupAnswer& answer) {
    return FoundAt(answer, "10.0.0.8", 7002);
  }));
  // The first report and one for each change, or one for two changes made
  // together.
  EXPECT_TRUE(reporter.WaitForReports(3, kWaitLong));
  EXPECT_EQ(reporter.failures(), 0u);
  EXPECT_EQ(reporter.last_error().kind, regclient::ErrorKind::kNone);
}

TEST(StateReporter, MovesToTheSecondInstanceWhenTheFirstIsKilled) {
  ServiceInstance first;
  ServiceInstance second;
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  CStateReporter reporter({first.endpoint(), second.endpoint()}, "zone2", "10.0.0.7", 7001, "OPEN",
                          milliseconds(300));
  ASSERT_TRUE(reporter.Start());
  ASSERT_TRUE(reporter.WaitForReports(1, kWaitLong)) << reporter.last_error().text;
  EXPECT_TRUE(FoundAt(first.Lookup("zone2"), "10.0.0.7", 7001));
  EXPECT_EQ(second.Lookup("zone2").des, "server not found");

  first.Kill();
  EXPECT_TRUE(LookupUntil(second, "zone2", [](const LookupAnswer& answer) {
    return FoundAt(answer, "10.0.0.7", 7001);
  }));
  // The report that found the first gone went on to the second in the same
  // call, so none failed.
  EXPECT_EQ(reporter.failures(), 0u) << reporter.last_error().text;
}

TEST(StateReporter, TriesAgainUntilAServiceListens) {
  const int port = test_support::FreePort();
  CStateReporter reporter({{"127.0.0.1", port}}, "zone3", "10.0.0.7", 7001, "OPEN",
                          milliseconds(500));
  ASSERT_TRUE(reporter.Start());
  EXPECT_TRUE(test_support::PumpUntil([] { std::this_thread::sleep_for(milliseconds(5)); },
                                      [&] { return reporter.failures() >= 2; }, kWaitLong));
  EXPECT_EQ(reporter.last_error().kind, regclient::ErrorKind::kConnectionRefused);
  EXPECT_EQ(reporter.reports(), 0u);

  ServiceInstance instance;
  ASSERT_TRUE(instance.Start(port));
  ASSERT_TRUE(reporter.WaitForReports(1, kWaitLong)) << reporter.last_error().text;
  EXPECT_TRUE(FoundAt(instance.Lookup("zone3"), "10.0.0.7", 7001));
}

TEST(StateReporter, StopsAtOnceBetweenReports) {
  ServiceInstance instance;
  ASSERT_TRUE(instance.Start());
  CStateReporter reporter({instance.endpoint()}, "zone4", "10.0.0.7", 7001, "OPEN",
                          std::chrono::seconds(60));
  ASSERT_TRUE(reporter.Start());
  ASSERT_TRUE(reporter.WaitForReports(1, kWaitLong)) << reporter.last_error().text;
  const Clock::time_point before = Clock::now();
  reporter.Stop();
  // A reporter that waited out its gap would take 45 s or more.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(reporter.reports(), 1u);
  // It can be started again, and reports at once.
  ASSERT_TRUE(reporter.Start());
  EXPECT_TRUE(reporter.WaitForReports(2, kWaitLong)) << reporter.last_error().text;
}

TEST(StateReporter, AnEndpointListThatDoesNotParseRefusesTheStart) {
  CStateReporter reporter("127.0.0.1:7500,nowhere", "zone5", "10.0.0.7", 7001, "OPEN",
                          std::chrono::seconds(1));
  EXPECT_FALSE(reporter.Start());
  EXPECT_EQ(reporter.last_error().kind, regclient::ErrorKind::kBadAddress);
  EXPECT_EQ(reporter.last_error().text, "not host:port: \"nowhere\"");
  CStateReporter empty(std::vector<regclient::Endpoint>{}, "zone5", "10.0.0.7", 7001, "OPEN",
                       std::chrono::seconds(1));
  EXPECT_FALSE(empty.Start());
  EXPECT_EQ(empty.last_error().text, "no endpoint to report to");
}

// Accepts one connection at a time on 127.0.0.1, reads request frames,
// notes when each arrived and answers each as the service answers a report
// (SetStateResponse, res 1).
class ReportClock {
 public:
  ReportClock() {
    const test_support::LoopbackSocket listener = test_support::OpenLoopbackSocket(4);
    listen_fd_ = listener.handle;
    port_ = listener.port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~ReportClock() {
    test_support::WakeAccept(listen_fd_);
    thread_.join();
    test_support::ReleaseListener(listen_fd_);
  }
  int port() const { return port_; }

  // The arrival times once there are `count` of them; fewer when the
  // deadline passed first.
  std::vector<Clock::time_point> WaitForArrivals(std::size_t count, milliseconds deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, deadline, [&] { return arrivals_.size() >= count; });
    return arrivals_;
  }

 private:
  static bool ReadExactly(test_support::SocketHandle fd, std::size_t count, std::string* out) {
    out->assign(count, '\0');
    std::size_t have = 0;
    while (have < count) {
      const auto n = recv(fd, &(*out)[have], static_cast<int>(count - have), 0);
      if (n <= 0) return false;
      have += static_cast<std::size_t>(n);
    }
    return true;
  }

  void Serve() {
    // 13 bytes: length 13 and SetStateResponse (8193), then res = 1.
    static const char kReply[] = "\x0D\x00\x00\x00\x01\x20\x00\x00\x0D\x01\x00\x00\x00";
    for (;;) {
      const test_support::SocketHandle fd = accept(listen_fd_, nullptr, nullptr);
      if (fd == test_support::kNoSocket) return;
      std::string header;
      std::string body;
      while (ReadExactly(fd, 8, &header)) {
        const uint32_t length = static_cast<uint8_t>(header[0]) |
                                static_cast<uint32_t>(static_cast<uint8_t>(header[1])) << 8;
        if (length < 8 || !ReadExactly(fd, length - 8, &body)) break;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          arrivals_.push_back(Clock::now());
        }
        arrived_.notify_all();
        test_support::SendNoSignal(fd, kReply, sizeof(kReply) - 1);
      }
      test_support::CloseSocket(fd);
    }
  }

  test_support::SocketHandle listen_fd_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Clock::time_point> arrivals_;
};

TEST(StateReporter, ReportsAtOnceThenWithGapsDrawnWithinItsPeriod) {
  constexpr milliseconds kPeriod{1000};
  constexpr std::size_t kGaps = 6;
  ReportClock peer;
  std::vector<Clock::time_point> arrivals;
  Clock::time_point started;
  {
    CStateReporter reporter({{"127.0.0.1", peer.port()}}, "zone6", "10.0.0.7", 7001, "OPEN",
                            kPeriod);
    started = Clock::now();
    ASSERT_TRUE(reporter.Start());
    arrivals = peer.WaitForArrivals(kGaps + 1, milliseconds(30000));
    // The reporter goes first: its connection closes and the peer's
    // thread returns to accept before the peer goes.
  }
  ASSERT_GE(arrivals.size(), kGaps + 1);
  // At once: a reporter that waited for its first gap would take 750 ms.
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(arrivals[0] - started).count(), 600);
  std::vector<milliseconds> gaps;
  for (std::size_t i = 1; i <= kGaps; ++i)
    gaps.push_back(std::chrono::duration_cast<milliseconds>(arrivals[i] - arrivals[i - 1]));
  for (const milliseconds gap : gaps) {
    SCOPED_TRACE(gap.count());
    // Never before 3/4 of the period (a little under, for the clocks'
    // grain); never long past it, with room for a loaded machine.
    EXPECT_GE(gap.count(), (kPeriod * 3 / 4 - milliseconds(10)).count());
    EXPECT_LE(gap.count(), (kPeriod + milliseconds(1500)).count());
  }
  // Drawn anew each time: six draws over a 250 ms span all within 20 ms of
  // one another is a chance of about 2 in 100000; a fixed gap on a quiet
  // machine always is.
  const auto spread =
      *std::max_element(gaps.begin(), gaps.end()) - *std::min_element(gaps.begin(), gaps.end());
  EXPECT_GE(spread.count(), 20);
}

}  // namespace
