// The /v1/stats document: each figure of the snapshot under its name, in
// the compact form.
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>

#include "admin_stats.h"
#include "distinct_figures.h"
#include "json/json_text.h"

namespace {

// Checks the JSON that WriteStatsDocument makes of a snapshot, first by parsing it and then as raw
// text. Parsing the distinct figures shows that each value sits under its own name, at the top
// level or inside "counters". The raw text shows what parsing would hide: key order, the absence
// of spaces, the closing newline and how numbers are spelled.
TEST(AdminStats, WritesEveryFigureUnderItsName) {
  Json::Value stats;
  ASSERT_TRUE(json_text::Parse(WriteStatsDocument(DistinctFigures()), &stats));
  EXPECT_EQ(stats["version"].asString(), "1.2.3");
  EXPECT_DOUBLE_EQ(stats["uptime_seconds"].asDouble(), 12.5);
  const std::pair<const char*, uint64_t> top[] = {{"records", 11},
                                                  {"ready_records", 7},
                                                  {"connections_open", 3},
                                                  {"expire_seconds", 30},
                                                  {"watchers", 2}};
  for (const auto& [name, value] : top) {
    // A missing name reads as a null value, which is not integral, so this fails even where the
    // number alone might pass as 0.
    EXPECT_TRUE(stats[name].isIntegral()) << name;
    EXPECT_EQ(stats[name].asUInt64(), value) << name;
  }
  const std::pair<const char*, uint64_t> counters[] = {
      {"reports", 20},
      {"report_frames", 21},
      {"lookup_frames", 22},
      {"other_frames", 4},
      {"lookups_found", 15},
      {"lookups_not_found", 5},
      {"lookups_not_ready", 1},
      {"bad_bodies", 2},
      {"records_refused", 8},
      {"accepted", 40},
      {"closed", 37},
      {"refused_over_cap", 13},
      {"refused_per_address", 14},
      {"bytes_received", 5000},
      {"bytes_sent", 6000},
      {"refused_lengths", 6},
      {"log_lines_dropped", 9},
      {"records_expired", 16},
      {"records_deleted", 17},
  };
  // Through a const reference, looking up a missing counter does not insert it, so the lookups
  // below cannot change the object.
  const Json::Value& written = stats["counters"];
  ASSERT_TRUE(written.isObject());
  // All 19 counters must be in the table; a new one in the document fails here until it is added
  // above.
  EXPECT_EQ(written.size(), std::size(counters)) << "no counter written twice or unnamed";
  for (const auto& [name, value] : counters) {
    EXPECT_TRUE(written[name].isIntegral()) << name;
    EXPECT_EQ(written[name].asUInt64(), value) << name;
  }
}

TEST(AdminStats, IsCompactWithTheUptimeToTheMillisecond) {
  MetricsSnapshot s;
  s.version = "0.1";
  s.uptime_seconds = 2.0004999;
  // The largest 64-bit value, which neither a signed integer nor a double holds exactly, so the
  // digits come out right only if it stays unsigned all the way.
  s.engine.bytes_received = UINT64_C(18446744073709551615);
  const std::string text = WriteStatsDocument(s);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // The keys come in alphabetical order, which puts connections_open first and watchers last.
  EXPECT_EQ(text.rfind("{\"connections_open\":0,\"counters\":{\"accepted\":0,", 0), 0u) << text;
  EXPECT_NE(text.find("\"bytes_received\":18446744073709551615,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"uptime_seconds\":2.0,\"version\":\"0.1\",\"watchers\":0}\n"),
            std::string::npos)
      << text;
  // Rounded to three decimals, with trailing zeros dropped but one digit kept after the point:
  // 12.3456 gives 12.346, and 86400.0004 gives 86400.0.
  const std::pair<double, const char*> uptimes[] = {
      {0, "0.0"}, {12.3456, "12.346"}, {86400.0004, "86400.0"}, {3.5, "3.5"}};
  for (const auto& [seconds, written] : uptimes) {
    s.uptime_seconds = seconds;
    EXPECT_NE(WriteStatsDocument(s).find(std::string("\"uptime_seconds\":") + written + ","),
              std::string::npos)
        << seconds;
  }
}

}  // namespace
