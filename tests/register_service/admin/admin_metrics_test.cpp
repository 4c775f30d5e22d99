// The /metrics text: each figure on its line, in families the text format
// accepts.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "admin_metrics.h"

namespace {

MetricsSnapshot DistinctFigures() {
  MetricsSnapshot s;
  s.version = "1.2.3";
  s.records = 11;
  s.ready_records = 7;
  s.connections_open = 3;
  s.engine.accepted = 40;
  s.engine.closed = 37;
  s.engine.bytes_received = 5000;
  s.engine.bytes_sent = 6000;
  s.engine.paused_by_output = 2;
  s.service.report_frames = 21;
  s.service.lookup_frames = 22;
  s.service.other_frames = 4;
  s.service.reports = 20;
  s.service.lookups_found = 15;
  s.service.lookups_not_found = 5;
  s.service.lookups_not_ready = 1;
  s.service.bad_bodies = 2;
  s.service.records_refused = 8;
  s.refused_lengths = 6;
  s.stuck_connections = 1;
  s.log_lines_dropped = 9;
  s.admin_replies = {{200, 12}, {401, 3}, {404, 1}};
  s.uptime_seconds = 12.5;
  return s;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(AdminMetrics, WritesEveryFigure) {
  const std::string text = WriteMetricsText(DistinctFigures());
  const char* const samples[] = {
      "register_records 11",
      "register_ready_records 7",
      "register_records_refused_total 8",
      "register_connections_open 3",
      "register_connections_accepted_total 40",
      "register_connections_closed_total 37",
      "register_frames_received_total{msg_id=\"8192\"} 21",
      "register_frames_received_total{msg_id=\"8194\"} 22",
      "register_frames_received_total{msg_id=\"other\"} 4",
      "register_reports_total 20",
      "register_lookups_total{answer=\"found\"} 15",
      "register_lookups_total{answer=\"not_found\"} 5",
      "register_lookups_total{answer=\"not_ready\"} 1",
      "register_unknown_msg_ids_total 4",
      "register_bad_bodies_total 2",
      "register_refused_lengths_total 6",
      "register_stuck_connections 1",
      "register_connections_paused_by_output_total 2",
      "register_received_bytes_total 5000",
      "register_sent_bytes_total 6000",
      "register_log_lines_dropped_total 9",
      "register_admin_requests_total{code=\"200\"} 12",
      "register_admin_requests_total{code=\"401\"} 3",
      "register_admin_requests_total{code=\"404\"} 1",
      "register_uptime_seconds 12.500",
      "register_build_info{version=\"1.2.3\"} 1",
  };
  const std::vector<std::string> lines = LinesOf(text);
  const std::set<std::string> written(lines.begin(), lines.end());
  for (const char* sample : samples) EXPECT_EQ(written.count(sample), 1u) << sample;
  EXPECT_EQ(text.back(), '\n');
}

// Every sample follows its own family's # HELP and # TYPE, and each family
// is described once, with a counter's name ending in _total.
TEST(AdminMetrics, EverySampleBelongsToADescribedFamily) {
  std::set<std::string> helped;
  std::set<std::string> typed;
  std::string family;
  for (const std::string& line : LinesOf(WriteMetricsText(DistinctFigures()))) {
    std::istringstream words(line);
    std::string first, name, rest;
    words >> first;
    if (first == "#") {
      words >> rest >> name;
      ASSERT_EQ(name.rfind("register_", 0), 0u) << line;
      std::set<std::string>& seen = rest == "HELP" ? helped : typed;
      EXPECT_TRUE(seen.insert(name).second) << "described twice: " << line;
      if (rest == "TYPE") {
        std::string type;
        words >> type;
        EXPECT_TRUE(type == "counter" || type == "gauge") << line;
        EXPECT_EQ(type == "counter", name.size() > 6 && name.substr(name.size() - 6) == "_total")
            << line;
      }
      family = name;
      continue;
    }
    const std::string sample_name = first.substr(0, first.find('{'));
    EXPECT_EQ(sample_name, family) << line;
    EXPECT_EQ(helped.count(sample_name), 1u) << line;
    EXPECT_EQ(typed.count(sample_name), 1u) << line;
  }
  EXPECT_EQ(helped, typed);
  EXPECT_EQ(helped.size(), 20u);
}

TEST(AdminMetrics, NoAdminRequestYetLeavesTheFamilyWithoutSamples) {
  MetricsSnapshot empty;
  empty.version = "0";
  const std::string text = WriteMetricsText(empty);
  EXPECT_NE(text.find("# TYPE register_admin_requests_total counter\n# HELP register_uptime"),
            std::string::npos);
  EXPECT_NE(text.find("register_records 0\n"), std::string::npos);
}

}  // namespace
