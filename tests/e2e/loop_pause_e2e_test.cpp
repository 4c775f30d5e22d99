// What a large registry's housekeeping costs the peers of the built
// service: a peer's lookups are timed, one after the other, while
// 200,000 records expire together, and while 64 operators poll /metrics
// without pause. Neither may hold the loop for long, and a mass expiry
// still writes every one of its lines.
//
// The bounds tell working from broken with a wide margin on each side: a
// loop that swept 200,000 records at once paused for about 300 ms on the
// development machine, one that walked the registry for every /metrics
// request kept lookups waiting about 250 ms, where the service now answers
// within a few milliseconds. (That sweep also lost expiry lines, but only
// at sizes beyond a test's: at 1,000,000, see the benchmarks.)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin_client.h"
#include "admin_service.h"
#include "e2e_clients.h"
#include "reg_client.h"
#include "test_support.h"

namespace {

using regclient::CAdminClient;
using regclient::CRegClient;
using regclient::HttpResponse;
using test_support::AdminService;
using test_support::FoundAnswer;
using test_support::LockstepPeer;
using test_support::Occurrences;
using test_support::PumpUntil;
using test_support::RawReportFrame;
using test_support::ReportJson;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 200000;
constexpr int kBatches = 8;
constexpr auto kLongestLookup = std::chrono::milliseconds(150);
constexpr auto kMostLookups = std::chrono::milliseconds(100);  // 9 lookups in 10
// Names just short of the longest a log line shows whole (200), so that
// the expiry lines of all the records, about 66 MB, need twice what the
// log queue holds (32 MiB) and the writer must keep up with the sweep.
constexpr size_t kNameBytes = 190;

std::string NameOf(int index) {
  char name[32];
  std::snprintf(name, sizeof(name), "mass-%06d-", index);
  return std::string(name).append(kNameBytes - std::string(name).size(), 'x');
}

// Reports kRecords records, ready, on one connection. The frames are
// built first, so that the reports arrive, and later expire, close
// together.
void Fill(int port) {
  std::vector<std::string> batches(kBatches);
  for (int batch = 0; batch < kBatches; ++batch)
    for (int i = batch * kRecords / kBatches; i < (batch + 1) * kRecords / kBatches; ++i)
      batches[batch] += RawReportFrame(NameOf(i));
  LockstepPeer filler;
  ASSERT_TRUE(filler.Connect(port));
  const Clock::time_point start = Clock::now();
  for (const std::string& frames : batches)
    ASSERT_TRUE(filler.Exchange(frames, kRecords / kBatches));
  std::printf("%d records reported in %.0f ms\n", kRecords,
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

// A peer that looks one record up again and again and keeps the time of
// each answer's round trip.
class TimedPeer {
 public:
  TimedPeer(int port, std::string name) : client_("127.0.0.1", port), name_(std::move(name)) {}

  bool Report() {
    uint32_t res = 0;
    return client_.SetState(ReportJson(name_, "10.0.0.7", 7001), &res) && res == 1;
  }
  // One timed lookup; false, with a failure of the test, when the answer
  // was not the record's.
  bool LookUp() {
    std::string answer;
    const Clock::time_point sent = Clock::now();
    const bool answered = client_.GetState(name_, &answer);
    waits_.push_back(Clock::now() - sent);
    EXPECT_TRUE(answered) << client_.error().text;
    EXPECT_EQ(answer, FoundAnswer(name_, "10.0.0.7", 7001));
    return answered && answer == FoundAnswer(name_, "10.0.0.7", 7001);
  }
  Clock::duration Longest() const { return *std::max_element(waits_.begin(), waits_.end()); }
  // The wait that a share `fraction` of the lookups did not exceed.
  Clock::duration Percentile(double fraction) {
    std::sort(waits_.begin(), waits_.end());
    return waits_[static_cast<size_t>(fraction * static_cast<double>(waits_.size() - 1))];
  }
  size_t lookups() const { return waits_.size(); }

 private:
  CRegClient client_;
  std::string name_;
  std::vector<Clock::duration> waits_;
};

double Milliseconds(Clock::duration wait) {
  return std::chrono::duration<double, std::milli>(wait).count();
}

// The figure of a sample without labels in a /metrics text; -1 when the
// text has no such line.
long long MetricFigure(const std::string& text, const std::string& name) {
  const std::string lead = "\nregister_" + name + " ";
  const size_t at = text.find(lead);
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + lead.size()));
}

TEST(LoopPauseE2e, AMassExpiryHoldsNoLookupLongAndWritesEveryLine) {
  AdminService service;
  ASSERT_TRUE(service.Start("loop=event\nexpire=2\n")) << service.process.TodaysLog();
  Fill(service.port);
  TimedPeer peer(service.port, "probe");
  ASSERT_TRUE(peer.Report());

  // The records go together about two seconds after their reports; the
  // probe is renewed well within its own time meanwhile. The log file is
  // read a few times a second, not after every lookup.
  const std::string expired_line = "INFO, (CRegister::ExpireRecord) server expired, name:mass-";
  Clock::time_point renewed = Clock::now();
  Clock::time_point log_read = Clock::now();
  std::string log;
  const bool all_logged = PumpUntil(
      [&] {
        peer.LookUp();
        if (Clock::now() - renewed > std::chrono::milliseconds(500)) {
          EXPECT_TRUE(peer.Report());
          renewed = Clock::now();
        }
      },
      [&] {
        if (Clock::now() - log_read < std::chrono::milliseconds(250)) return false;
        log_read = Clock::now();
        log = service.process.TodaysLog();
        return Occurrences(log, expired_line) >= kRecords;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(all_logged) << Occurrences(log, expired_line) << " lines of " << kRecords;

  std::printf("%zu lookups during the expiry of %d records: longest %.1f ms, median %.2f ms\n",
              peer.lookups(), kRecords, Milliseconds(peer.Longest()),
              Milliseconds(peer.Percentile(0.5)));
  EXPECT_LT(peer.Longest(), kLongestLookup) << "a lookup waited for the sweep";

  EXPECT_EQ(Occurrences(log, expired_line), kRecords);
  std::set<std::string> names;
  for (size_t at = log.find(expired_line); at != std::string::npos;
       at = log.find(expired_line, at + 1)) {
    const size_t from = at + expired_line.size() - 5;
    names.insert(log.substr(from, log.find(' ', from) - from));
  }
  EXPECT_EQ(names.size(), size_t{kRecords}) << "every record once";
  EXPECT_EQ(names.count(NameOf(0)), 1u);
  EXPECT_EQ(names.count(NameOf(kRecords - 1)), 1u);

  CAdminClient admin("127.0.0.1", service.admin_port, "");
  HttpResponse metrics;
  ASSERT_TRUE(admin.Metrics(&metrics)) << admin.error().text;
  EXPECT_EQ(MetricFigure(metrics.body, "records"), 1) << metrics.body;
  EXPECT_EQ(MetricFigure(metrics.body, "log_lines_dropped_total"), 0) << metrics.body;
}

TEST(LoopPauseE2e, SixtyFourOperatorsPollingMetricsHoldNoLookupLong) {
  constexpr int kPollers = 64;
  constexpr int kLookups = 400;
  AdminService service;
  ASSERT_TRUE(service.Start("loop=event\n")) << service.process.TodaysLog();
  Fill(service.port);
  TimedPeer peer(service.port, "probe");
  ASSERT_TRUE(peer.Report());

  std::atomic<bool> stop{false};
  std::atomic<long> answered{0};
  std::atomic<long> wrong{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < kPollers; ++i) {
    pollers.emplace_back([&] {
      CAdminClient admin("127.0.0.1", service.admin_port, "");
      HttpResponse metrics;
      while (!stop.load()) {
        if (!admin.Metrics(&metrics) || metrics.status != 200) {
          ++wrong;
          return;
        }
        if (MetricFigure(metrics.body, "records") != kRecords + 1 ||
            MetricFigure(metrics.body, "ready_records") != kRecords + 1)
          ++wrong;
        ++answered;
      }
    });
  }
  // The lookups are timed once every poller has had an answer or two.
  const bool polling =
      PumpUntil([] {}, [&] { return answered.load() >= 2 * kPollers; }, std::chrono::seconds(60));
  for (int i = 0; i < kLookups && polling; ++i) peer.LookUp();
  const long answered_meanwhile = answered.load();
  stop = true;
  for (std::thread& poller : pollers) poller.join();

  ASSERT_TRUE(polling) << answered.load() << " answers";
  EXPECT_EQ(wrong.load(), 0);
  std::printf(
      "%zu lookups while %d operators polled /metrics (%ld answers): median %.2f ms, "
      "90th percentile %.2f ms, longest %.1f ms\n",
      peer.lookups(), kPollers, answered_meanwhile, Milliseconds(peer.Percentile(0.5)),
      Milliseconds(peer.Percentile(0.9)), Milliseconds(peer.Longest()));
  EXPECT_LT(peer.Percentile(0.9), kMostLookups) << "lookups waited behind the metrics";
}

}  // namespace
