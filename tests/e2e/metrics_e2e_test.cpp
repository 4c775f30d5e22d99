// The metrics of the built service after real traffic: reports, lookups, a
// frame of an unknown id, records refused at max_records, a connection
// refused past max_connections_per_address, a deletion, expiries and a
// watcher. promtool accepts the text without a remark, and every family
// shows what happened, the process's figures among them as the system sees
// the process from outside.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "admin_service.h"
#include "e2e_clients.h"
#include "test_support.h"
#include "watch_test_client.h"

namespace {

using test_support::AdminService;
using test_support::PumpUntil;
using test_support::WatchClient;
using Peer = test_support::LockstepPeer;

constexpr const char* kPromtool = "/usr/bin/promtool";

// Each sample of the text, "name{labels}" to its value.
std::map<std::string, double> SamplesOf(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return samples;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Polls /metrics until `done` holds for its samples, or ten seconds pass.
std::map<std::string, double> MetricsOnce(
    AdminService* service, const std::function<bool(std::map<std::string, double>&)>& done) {
  std::map<std::string, double> samples;
  PumpUntil([&] { samples = SamplesOf(service->Http("GET", "/metrics").body); },
            [&] { return done(samples); }, std::chrono::seconds(10));
  return samples;
}

TEST(MetricsE2e, EveryFamilyShowsTheTrafficAndPromtoolAcceptsIt) {
  if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is not installed";
  AdminService service;
  const double before_start = WallSeconds();
  ASSERT_TRUE(service.Start("expire=1\nmax_records=3\nmax_connections_per_address=1\n"))
      << service.process.Stdout();
  const double after_start = WallSeconds();

  WatchClient watcher;
  ASSERT_TRUE(watcher.Open(service.admin_port));
  ASSERT_EQ(watcher.status(), 200);
  Peer peer;
  ASSERT_TRUE(peer.Connect(service.port));
  ASSERT_TRUE(peer.Exchange(test_support::RawReportFrame("a") + test_support::RawReportFrame("b") +
                                test_support::RawReportFrame("c") +
                                test_support::RawReportFrame("refused") +
                                test_support::LookupFrame("a") + test_support::LookupFrame("x") +
                                test_support::EncodeFrame(9999, ""),
                            6));
  EXPECT_EQ(service.Http("DELETE", "/v1/servers/b").status, 200);
  // A second connection from the same address is closed at once.
  Peer second;
  ASSERT_TRUE(second.Connect(service.port));

  // The others fall silent and expire; the refusal is counted once the
  // engine has accepted and closed the second connection.
  const auto samples = MetricsOnce(&service, [](std::map<std::string, double>& s) {
    return s["register_records_expired_total"] >= 2 &&
           s["register_refusals_total{reason=\"max_connections_per_address\"}"] >= 1;
  });
  const struct {
    const char* series;
    double value;
  } exact[] = {
      {"register_messages_received_total{type=\"report\"}", 4},
      {"register_messages_received_total{type=\"lookup\"}", 2},
      {"register_messages_received_total{type=\"other\"}", 1},
      {"register_frames_received_total{msg_id=\"8192\"}", 4},
      {"register_frames_received_total{msg_id=\"8194\"}", 2},
      {"register_frames_received_total{msg_id=\"other\"}", 1},
      {"register_records_deleted_total", 1},
      {"register_records_expired_total", 2},
      {"register_records", 0},
      {"register_records_refused_total", 1},
      {"register_refusals_total{reason=\"max_records\"}", 1},
      {"register_refusals_total{reason=\"records_budget_mb\"}", 0},
      {"register_refusals_total{reason=\"max_connections\"}", 0},
      {"register_refusals_total{reason=\"max_connections_per_address\"}", 1},
      {"register_watchers", 1},
      // a, b and c put, b deleted, a and c expired.
      {"register_change_history_changes", 6},
  };
  for (const auto& row : exact) {
    ASSERT_EQ(samples.count(row.series), 1u) << row.series;
    EXPECT_EQ(samples.at(row.series), row.value) << row.series;
  }
  EXPECT_GT(samples.at("register_change_history_bytes"), 0);
  EXPECT_GE(samples.at("register_uptime_seconds"), 0) << "kept beside the start time";

  // The read of the frames above, at least, was timed; every time counts
  // in the last bucket, and the sum is far below a broken loop's.
  const double held = samples.at("register_loop_held_seconds_count");
  EXPECT_GE(held, 1);
  EXPECT_EQ(samples.at("register_loop_held_seconds_bucket{le=\"+Inf\"}"), held);
  EXPECT_LE(samples.at("register_loop_held_seconds_bucket{le=\"1e-05\"}"), held);
  EXPECT_LT(samples.at("register_loop_held_seconds_sum"), 10.0);

  // The process as the system shows it from outside.
  const double started = samples.at("process_start_time_seconds");
  EXPECT_GE(started, before_start - 2);
  EXPECT_LE(started, after_start + 2);
  EXPECT_GE(samples.at("process_cpu_seconds_total"), 0);
  EXPECT_GT(samples.at("process_resident_memory_bytes"), 1 << 20);
  const double open_fds = samples.at("process_open_fds");
  const int seen = test_support::OpenDescriptors(service.process.pid());
  EXPECT_GE(open_fds, 3);
  EXPECT_NEAR(open_fds, seen, 3) << "the connections come and go meanwhile";
  EXPECT_GE(samples.at("process_max_fds"), open_fds);

  const std::string text = service.Http("GET", "/metrics").body;
  const std::string text_file = service.dir.File("metrics.txt");
  const std::string out_file = service.dir.File("promtool.txt");
  test_support::WriteFile(text_file, text);
  const int status = std::system(
      (std::string(kPromtool) + " check metrics < " + text_file + " > " + out_file + " 2>&1")
          .c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << test_support::ReadFile(out_file) << text;
  EXPECT_EQ(test_support::ReadFile(out_file), "") << "no lint remark";
}

// A report that only renews its record changes nothing a watcher is told:
// the history, and the bytes it keeps, stay as they were.
TEST(MetricsE2e, RenewalsLeaveTheChangeHistoryAlone) {
  AdminService service;
  ASSERT_TRUE(service.Start()) << service.process.Stdout();
  WatchClient watcher;
  ASSERT_TRUE(watcher.Open(service.admin_port));
  Peer peer;
  ASSERT_TRUE(peer.Connect(service.port));
  ASSERT_TRUE(peer.Report("a"));
  const auto first = SamplesOf(service.Http("GET", "/metrics").body);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer.Report("a"));
  const auto after = SamplesOf(service.Http("GET", "/metrics").body);
  EXPECT_EQ(first.at("register_change_history_changes"), 1);
  EXPECT_EQ(after.at("register_change_history_changes"), 1);
  EXPECT_EQ(after.at("register_change_history_bytes"), first.at("register_change_history_bytes"));
  EXPECT_EQ(after.at("register_messages_received_total{type=\"report\"}"), 6);
}

}  // namespace
