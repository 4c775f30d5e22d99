// The /metrics text: each figure on its line, in families the text format
// accepts.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "admin_metrics.h"
#include "distinct_figures.h"

namespace {

// Renders snapshots through WriteMetricsText and checks the text from several sides: whole sample
// lines, the grouping of samples under their family headers, the omission of process figures
// marked as not given, and the text of a nearly empty snapshot. LinesOf cuts the text into lines
// for the checks that go line by line, while the others search the text itself, with newlines in
// the pattern where line edges matter. HeldTimeHistogram is also tested alone, since the bucket
// lines of the text come from its counts. Each test builds its own snapshot, so their order does
// not matter.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(AdminMetrics, WritesEveryFigure) {
  const std::string text = WriteMetricsText(DistinctFigures());
  // The histogram lines follow from the five held times in DistinctFigures. 3000 and 10000 ns fall
  // within 10 us, 10001 ns within 25 us, 2000000 ns within 10 ms and 1500000000 ns past 1 s, so
  // the cumulative counts run 2, 3, 4 and 5. Their sum, 1502023001 ns, is written as 1.502023001
  // seconds.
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
      "register_records_expired_total 16",
      "register_records_deleted_total 17",
      "register_refusals_total{reason=\"max_records\"} 5",
      "register_refusals_total{reason=\"records_budget_mb\"} 3",
      "register_refusals_total{reason=\"max_connections\"} 13",
      "register_refusals_total{reason=\"max_connections_per_address\"} 14",
      "register_watchers 2",
      "register_change_history_changes 18",
      "register_change_history_bytes 1900",
      "register_messages_received_total{type=\"report\"} 21",
      "register_messages_received_total{type=\"lookup\"} 22",
      "register_messages_received_total{type=\"other\"} 4",
      // Cumulative, as the format wants: each bucket counts every time up
      // to its bound.
      "register_loop_held_seconds_bucket{le=\"1e-05\"} 2",
      "register_loop_held_seconds_bucket{le=\"2.5e-05\"} 3",
      "register_loop_held_seconds_bucket{le=\"5e-05\"} 3",
      "register_loop_held_seconds_bucket{le=\"0.0001\"} 3",
      "register_loop_held_seconds_bucket{le=\"0.00025\"} 3",
      "register_loop_held_seconds_bucket{le=\"0.0005\"} 3",
      "register_loop_held_seconds_bucket{le=\"0.001\"} 3",
      "register_loop_held_seconds_bucket{le=\"0.01\"} 4",
      "register_loop_held_seconds_bucket{le=\"0.1\"} 4",
      "register_loop_held_seconds_bucket{le=\"0.25\"} 4",
      "register_loop_held_seconds_bucket{le=\"1\"} 4",
      "register_loop_held_seconds_bucket{le=\"+Inf\"} 5",
      "register_loop_held_seconds_sum 1.502023001",
      "register_loop_held_seconds_count 5",
      "process_start_time_seconds 1700000000.250",
      "process_cpu_seconds_total 3.500",
      "process_resident_memory_bytes 4096000",
      "process_open_fds 23",
      "process_max_fds 1024",
  };
  const std::vector<std::string> lines = LinesOf(text);
  // A set lookup matches a line only as a whole and wherever it stands, so "register_records 11"
  // is not satisfied by a longer number that starts the same way.
  const std::set<std::string> written(lines.begin(), lines.end());
  for (const char* sample : samples) EXPECT_EQ(written.count(sample), 1u) << sample;
  // Checked on the text itself because getline returns a last line the same way with or without
  // its newline.
  EXPECT_EQ(text.back(), '\n');
}

// The size test comes first because the subtraction would wrap around for a text shorter than the
// ending. It is strict, so a text that is nothing but the ending, such as "_total", does not
// count.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Every sample follows its own family's # HELP and # TYPE, and each family
// is described once, with a counter's name ending in _total; a histogram's
// samples are its _bucket, _sum and _count. Only the process_* families,
// named as every exporter names them, go without the service's prefix.
TEST(AdminMetrics, EverySampleBelongsToADescribedFamily) {
  std::set<std::string> helped;
  std::set<std::string> typed;
  std::map<std::string, std::string> type_of;
  // The family named by the latest header line, carried from one line to the next; a sample is
  // held against it, so samples placed under another family's header fail.
  std::string family;
  for (const std::string& line : LinesOf(WriteMetricsText(DistinctFigures()))) {
    std::istringstream words(line);
    std::string first, name, rest;
    words >> first;
    // A header line splits into "#", the keyword and the family name, while a sample line has its
    // name and labels in the first word.
    if (first == "#") {
      words >> rest >> name;
      ASSERT_TRUE(name.rfind("register_", 0) == 0 || name.rfind("process_", 0) == 0) << line;
      // Any keyword but HELP lands in the typed set. The insert reports false for a name already
      // there, which catches a family described twice.
      std::set<std::string>& seen = rest == "HELP" ? helped : typed;
      EXPECT_TRUE(seen.insert(name).second) << "described twice: " << line;
      if (rest == "TYPE") {
        std::string type;
        words >> type;
        EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << line;
        // Comparing the two booleans checks both directions: a counter must end in _total, and a
        // gauge or histogram must not.
        EXPECT_EQ(type == "counter", EndsWith(name, "_total")) << line;
        type_of[name] = type;
      }
      family = name;
      continue;
    }
    // Without labels, find gives npos and substr keeps the whole word; with them,
    // register_lookups_total{answer="found"} is cut to register_lookups_total.
    std::string sample_name = first.substr(0, first.find('{'));
    // Suffixes come off for histograms only, so register_loop_held_seconds_bucket is compared as
    // register_loop_held_seconds while a gauge ending in _count would keep its name. A family
    // without a type reads as an empty string here and is left as it is.
    if (type_of[family] == "histogram") {
      for (const char* part : {"_bucket", "_sum", "_count"})
        if (EndsWith(sample_name, part))
          sample_name.resize(sample_name.size() - std::string(part).size());
    }
    EXPECT_EQ(sample_name, family) << line;
    EXPECT_EQ(helped.count(sample_name), 1u) << line;
    EXPECT_EQ(typed.count(sample_name), 1u) << line;
  }
  // Equal sets mean that no family has a HELP line without a TYPE line or the reverse.
  EXPECT_EQ(helped, typed);
  // The 28 register_ families and 5 process_ ones; adding or removing a family means changing this
  // number.
  EXPECT_EQ(helped.size(), 33u);
}

// The process's figures the system could not give are left out whole, not
// written as 0 (which a rule would read as a process without memory).
TEST(AdminMetrics, ProcessFiguresTheSystemDidNotGiveAreLeftOut) {
  MetricsSnapshot s = DistinctFigures();
  // In these fields -1 stands for a figure that was not given, which keeps it apart from a real 0.
  s.process.max_fds = -1;
  s.process.start_time_seconds = -1;
  const std::string text = WriteMetricsText(s);
  EXPECT_EQ(text.find("process_max_fds"), std::string::npos);
  EXPECT_EQ(text.find("process_start_time_seconds"), std::string::npos);
  // The newlines on both sides pin the name to the start of its line and the value to its end, and
  // show that leaving out two figures does not disturb their neighbours.
  EXPECT_NE(text.find("\nprocess_open_fds 23\n"), std::string::npos);
  EXPECT_NE(text.find("\nprocess_resident_memory_bytes 4096000\n"), std::string::npos);
}

// The frames by name are the same figures as the frames by id, which stay
// as they were for the readers that know them.
TEST(AdminMetrics, FramesByIdStayBesideFramesByName) {
  const std::string text = WriteMetricsText(DistinctFigures());
  // One unbroken string, so the header and its three samples must be adjacent and in this order,
  // with nothing between them.
  EXPECT_NE(text.find("# HELP register_frames_received_total Whole frames received, by "
                      "message id.\n# TYPE register_frames_received_total counter\n"
                      "register_frames_received_total{msg_id=\"8192\"} 21\n"
                      "register_frames_received_total{msg_id=\"8194\"} 22\n"
                      "register_frames_received_total{msg_id=\"other\"} 4\n"),
            std::string::npos);
  EXPECT_NE(text.find("register_uptime_seconds 12.500\n"), std::string::npos);
}

// A time counts in the first bucket whose bound it does not pass; the
// table names each bucket's edges.
TEST(HeldTimeHistogram, EachTimeCountsInTheBucketOfItsBound) {
  struct Case {
    int64_t nanoseconds;
    // Index into counts: 0 to 10 are the bounded buckets from 10 us to 1 s, and 11 takes whatever
    // is longer.
    int bucket;
  };
  // Pairs around a bound show that it belongs to its own bucket: 10000 ns stays in 0 and 10001 ns
  // moves to 1. Likewise 99999 ns is past 50 us but within 100 us, so it lands in 3.
  const Case cases[] = {
      {-5, 0},        {0, 0},           {10000, 0},       {10001, 1},          {25000, 1},
      {99999, 3},     {100000, 3},      {1000000, 6},     {1000001, 7},        {100000000, 8},
      {100000001, 9}, {1000000000, 10}, {1000000001, 11}, {INT64_MAX / 2, 11},
  };
  for (const Case& c : cases) {
    // A fresh histogram for each case: with one count in the expected bucket and a total of one,
    // no other bucket can have been touched.
    HeldTimeHistogram held;
    held.Observe(c.nanoseconds);
    EXPECT_EQ(held.counts[c.bucket], 1u) << c.nanoseconds;
    EXPECT_EQ(held.total(), 1u) << c.nanoseconds;
    // A negative time is counted but adds 0 to the sum; cast straight to unsigned it would add a
    // huge number.
    EXPECT_EQ(held.sum_nanoseconds, static_cast<uint64_t>(c.nanoseconds < 0 ? 0 : c.nanoseconds))
        << c.nanoseconds;
  }
}

TEST(AdminMetrics, NoAdminRequestYetLeavesTheFamilyWithoutSamples) {
  MetricsSnapshot empty;
  empty.version = "0";
  const std::string text = WriteMetricsText(empty);
  // The next family's HELP follows the TYPE line at once, so the family is still described when
  // admin_replies is empty, but no sample is made up for it.
  EXPECT_NE(text.find("# TYPE register_admin_requests_total counter\n# HELP register_uptime"),
            std::string::npos);
  EXPECT_NE(text.find("register_records 0\n"), std::string::npos);
}

}  // namespace
