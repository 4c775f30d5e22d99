// regctl's own parsing and formatting, without a service: the admin
// options, the AGE column and the table, the server list and the metrics
// it reads, the stats document, the record show prints, and the lines
// watch prints for each event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "duration_text.h"
#include "metrics_text.h"
#include "regctl_options.h"
#include "server_table.h"
#include "show_lines.h"
#include "stats_lines.h"
#include "watch_lines.h"

namespace {

using regctl::ServerRow;

// The ages and times passed to the formatters are in milliseconds, and these constants are counted
// in that unit.
constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// The value is cut down, never rounded up: 12900 ms is 12s, and one millisecond short of a minute
// is still 59s. Days are the largest unit, so 400 days stay 400d. A negative age, from a reporter
// whose clock runs ahead, shows as 0s.
TEST(RegctlAge, ShowsTheLargestWholeUnit) {
  struct Case {
    const char* label;
    int64_t age_ms;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"just now", 0, "0s"},
      {"under a second", 999, "0s"},
      {"seconds", 12 * kSecond + 900, "12s"},
      {"last second of a minute", kMinute - 1, "59s"},
      {"a minute", kMinute, "1m"},
      {"minutes", 5 * kMinute + 59 * kSecond, "5m"},
      {"hours", 3 * kHour + 59 * kMinute, "3h"},
      {"a day", kDay, "1d"},
      {"days", 400 * kDay, "400d"},
      {"ahead of the local clock", -5 * kSecond, "0s"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(regctl::CoarseDuration(row.age_ms), row.shown);
  }
}

TEST(RegctlTable, LinesColumnsUpAndEscapesControls) {
  // The current time is passed in rather than read from a clock, so the expected ages are exact.
  constexpr int64_t kNow = 1766312345000;
  // The third name mixes a printable two-byte character with control characters: an escape, a
  // newline and a control encoded in two bytes. The controls must come out as \x codes, or a name
  // could move the cursor or break the table. The printable character stays and counts as one
  // column, which makes the name 21 columns wide and puts STATE at column 23 after a gap of two.
  // Its empty port and missing age leave no trailing spaces.
  const std::vector<ServerRow> rows = {
      {"zone1", "OPEN", "10.0.0.7", "7001", true, kNow - 12 * kSecond},
      {"b64:/w==", "starting", "h", "1", true, kNow - 2 * kDay},
      {"z\xC3\xA9\x1B[2J\n\xC2\x9B", "", "::1", "", false, 0},
  };
  EXPECT_EQ(regctl::FormatServerTable(rows, kNow),
            "NAME                   STATE     ADDR      PORT  AGE\n"
            "zone1                  OPEN      10.0.0.7  7001  12s\n"
            "b64:/w==               starting  h         1     2d\n"
            "z\xC3\xA9\\x1B[2J\\x0A\\xC2\\x9B            ::1\n");
  // An empty list still prints the header, each column as wide as its title.
  EXPECT_EQ(regctl::FormatServerTable({}, kNow), "NAME  STATE  ADDR  PORT  AGE\n");
}

TEST(RegctlTable, ReadsTheListAndItsBase64Texts) {
  std::vector<ServerRow> rows;
  // The second record has a number for `addr`, null for `state` and no port or report time. Such
  // fields become empty text or a false flag, and the record is kept.
  ASSERT_TRUE(regctl::ReadServerList(
      R"({"count":2,"servers":[)"
      R"({"server":"zone1","addr":"10.0.0.7","port":7001,"state":"OPEN","time":5,"ready":true,)"
      R"("reported_at_ms":1766312345000,"reporter":"127.0.0.1:5000"},)"
      R"({"server":{"base64":"/w=="},"addr":7,"state":null}]})",
      &rows));
  // An ASSERT, because the lines below index both rows and would read past the end of a shorter
  // list.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "zone1");
  EXPECT_EQ(rows[0].state, "OPEN");
  EXPECT_EQ(rows[0].addr, "10.0.0.7");
  EXPECT_EQ(rows[0].port, "7001");
  EXPECT_TRUE(rows[0].has_reported_at);
  EXPECT_EQ(rows[0].reported_at_ms, 1766312345000);
  EXPECT_EQ(rows[1].name, "b64:/w==");
  EXPECT_EQ(rows[1].addr, "");
  EXPECT_EQ(rows[1].port, "");
  EXPECT_FALSE(rows[1].has_reported_at);

  struct Case {
    const char* label;
    const char* json;
  };
  // A whole answer is refused when its outer shape is wrong or when an entry is no object. A wrong
  // field inside a record, as above, is not enough.
  const std::vector<Case> refused = {
      {"not JSON", "<html>"},
      {"an array", "[]"},
      {"no servers", R"({"count":0})"},
      {"servers not an array", R"({"servers":{}})"},
      {"a record that is not an object", R"({"servers":["zone1"]})"},
  };
  for (const Case& row : refused) {
    SCOPED_TRACE(row.label);
    EXPECT_FALSE(regctl::ReadServerList(row.json, &rows));
  }
}

// What `stats` prints for the figures both tests below give, in either form.
constexpr char kStatsLines[] =
    "records: 12\n"
    "ready: 10\n"
    "connections open: 3\n"
    "reports: 1234\n"
    "lookups found: 100\n"
    "lookups not found: 5\n"
    "lookups not ready: 2\n"
    "uptime: 11525s (3h)\n";

TEST(RegctlStats, ShowsTheMainCountersFromTheMetrics) {
  // Covers what the metrics format allows around a value: a CR before the newline, a timestamp
  // after the figure, spaces in the labels, a trailing comma, and a label value with an escaped
  // quote and a closing brace, which must not end the label list early. A line that is no sample
  // is skipped without spoiling the rest. The uptime of 11525.25 s shows as 11525s, and in hours
  // as 3h.
  const std::string metrics =
      "# HELP register_records Records held.\n"
      "# TYPE register_records gauge\n"
      "register_records 12\n"
      "register_ready_records 10\r\n"
      "register_connections_open 3\n"
      "register_reports_total 1234 1766312345000\n"
      "register_lookups_total{answer=\"found\"} 100\n"
      "register_lookups_total{ answer = \"not_found\" , x=\"a\\\"}\" } 5\n"
      "register_lookups_total{answer=\"not_ready\",} 2\n"
      "not a sample line\n"
      "\n"
      "register_uptime_seconds 11525.25\n";
  std::string lines;
  ASSERT_TRUE(regctl::FormatStats(regctl::ReadMetrics(metrics), &lines));
  EXPECT_EQ(lines, kStatsLines);

  // One known metric is enough. The figures not found show as "-", so that they cannot be mistaken
  // for zero.
  ASSERT_TRUE(regctl::FormatStats(regctl::ReadMetrics("register_records 1\n"), &lines));
  EXPECT_NE(lines.find("ready: -\n"), std::string::npos) << lines;
  // With none of the known metrics the text is refused, as it probably comes from some other
  // service.
  EXPECT_FALSE(regctl::FormatStats(regctl::ReadMetrics("other_total 1\n"), &lines));
}

TEST(RegctlStats, ShowsTheSameLinesFromTheStatsDocument) {
  // The version and `bytes_sent` have no line of their own and must be passed over. The other
  // figures match those of the metrics test, so both must give the same text.
  const std::string stats =
      "{\"version\":\"1\",\"uptime_seconds\":11525.25,\"records\":12,\"ready_records\":10,"
      "\"connections_open\":3,\"counters\":{\"reports\":1234,\"lookups_found\":100,"
      "\"lookups_not_found\":5,\"lookups_not_ready\":2,\"bytes_sent\":9}}\n";
  std::string lines;
  ASSERT_TRUE(regctl::FormatStatsDocument(stats, &lines));
  EXPECT_EQ(lines, kStatsLines);
  struct Row {
    const char* label;
    const char* text;
    const char* lines;  // null: refused
  };
  // A figure counts only if it is a number. The text "1" and the list [1] do not, and a document
  // left with no usable figure is refused, even though it is valid JSON.
  const Row rows[] = {
      {"only some", "{\"records\":1}",
       "records: 1\nready: -\nconnections open: -\nreports: -\n"
       "lookups found: -\nlookups not found: -\n"
       "lookups not ready: -\nuptime: -\n"},
      {"counters that are no object", "{\"counters\":7}", nullptr},
      {"figures of other types", "{\"records\":\"1\",\"counters\":{\"reports\":[1]}}", nullptr},
      {"an array", "[1,2]", nullptr},
      {"not JSON", "register_records 1\n", nullptr},
      {"empty", "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string out;
    // The return value is checked in each row, the text only where the document is accepted.
    EXPECT_EQ(regctl::FormatStatsDocument(row.text, &out), row.lines != nullptr);
    if (row.lines != nullptr) {
      EXPECT_EQ(out, row.lines);
    }
  }
}

TEST(RegctlShow, RefusesWhatIsNotARecordAndShowsWhatIsMissing) {
  std::string out;
  for (const char* text : {"[]", "1", "", "{\"server\""})
    EXPECT_FALSE(regctl::FormatShow(text, 0, 0, false, &out)) << text;
  // No expiry known and no report time, so both "expires" and "age" show "-". The newline in the
  // state is escaped to \x0A, which keeps each field on its own line.
  ASSERT_TRUE(regctl::FormatShow("{\"server\":{\"base64\":\"/w==\"},\"state\":\"a\\nb\"}",
                                 std::nullopt, 0, false, &out));
  EXPECT_EQ(out,
            "name: b64:/w==\nstate: a\\x0Ab\naddr: -\nport: -\nreporter: -\nage: -\n"
            "expires: -\n");
  // The expiry is 1000 + 30 * 1000 = 31000, an absolute time that does not depend on the current
  // time passed in. Fields missing from the record are not added to the JSON.
  ASSERT_TRUE(regctl::FormatShow("{\"reported_at_ms\":1000}", 30, 1000 + 29 * kSecond, true, &out));
  EXPECT_EQ(out, "{\"expires_at_ms\":31000,\"reported_at_ms\":1000}\n");
}

// One event with its two renderings. Both expected texts are empty when the event is to be
// refused, so a row cannot expect one form to work and the other to fail.
struct WatchLinesCase {
  const char* label;
  const char* id;
  const char* event;
  std::string data;
  std::string plain;  // the lines, or empty when the event is refused
  std::string json;   // the same with --json
};

TEST(RegctlWatchLines, ShowEachEventAsItsLinesOrAsOneObject) {
  const std::string zone1 =
      R"({"addr":"10.0.0.7","port":7001,"ready":true,"reported_at_ms":5,"reporter":"127.0.0.1:9",)"
      R"("server":"zone1","state":"OPEN","time":1})";
  // Holds the values that need care in a plain line: an IPv6 address, which gets brackets to set
  // it apart from the port, a name given in base64, and a control character in the state.
  const std::string odd =
      R"({"addr":"::1","port":7002,"server":{"base64":"/w=="},"state":"a\u001bb"})";
  // A snapshot gives one plain line per server but a single JSON object for the lot, and an empty
  // one still gives a line. A numeric id becomes a JSON number, so "007" turns into 7 while the
  // plain line keeps its zeros; other text becomes a string, and a missing id is "-" or null. An
  // event of an unknown name is shown with its data, but a known one with data of the wrong shape
  // is refused.
  const std::vector<WatchLinesCase> cases = {
      {"a snapshot", "42", "snapshot",
       R"({"revision":42,"expire":0,"servers":[)" + zone1 + "," + odd + "]}",
       "42 snapshot zone1 10.0.0.7:7001 OPEN\n42 snapshot b64:/w== [::1]:7002 a\\x1Bb\n",
       R"({"id":42,"event":"snapshot","data":{"expire":0,"revision":42,"servers":[)" + zone1 + "," +
           odd + "]}}\n"},
      {"an empty snapshot", "0", "snapshot", R"({"revision":0,"expire":0,"servers":[]})",
       "0 snapshot\n",
       R"({"id":0,"event":"snapshot","data":{"expire":0,"revision":0,"servers":[]}})"
       "\n"},
      {"a put", "43", "put", zone1, "43 put zone1 10.0.0.7:7001 OPEN\n",
       R"({"id":43,"event":"put","data":)" + zone1 + "}\n"},
      {"a delete", "44", "delete", R"({"server":"zone1"})", "44 delete zone1\n",
       R"({"id":44,"event":"delete","data":{"server":"zone1"}})"
       "\n"},
      {"an expiry of a name that is not UTF-8", "45", "expire", R"({"server":{"base64":"/w=="}})",
       "45 expire b64:/w==\n",
       R"({"id":45,"event":"expire","data":{"server":{"base64":"/w=="}}})"
       "\n"},
      {"an event of another name", "46", "hello", R"("x")", "46 hello \"x\"\n",
       R"({"id":46,"event":"hello","data":"x"})"
       "\n"},
      {"an id that is not a number", "a\nb", "put", zone1, "a\\x0Ab put zone1 10.0.0.7:7001 OPEN\n",
       R"({"id":"a\nb","event":"put","data":)" + zone1 + "}\n"},
      {"leading zeros in the id", "007", "delete", R"({"server":"z"})", "007 delete z\n",
       R"({"id":7,"event":"delete","data":{"server":"z"}})"
       "\n"},
      {"no id", "", "delete", R"({"server":"z"})", "- delete z\n",
       R"({"id":null,"event":"delete","data":{"server":"z"}})"
       "\n"},
      {"a put that is not JSON", "47", "put", "{", "", ""},
      {"a snapshot without its list", "48", "snapshot", R"({"revision":48})", "", ""},
      {"a delete that is not an object", "49", "delete", R"("zone1")", "", ""},
  };
  for (const WatchLinesCase& row : cases) {
    SCOPED_TRACE(row.label);
    const regclient::ServerSentEvent event{row.id, row.event, row.data};
    std::string plain;
    EXPECT_EQ(regctl::FormatWatchEvent(event, false, &plain), !row.plain.empty());
    std::string json;
    EXPECT_EQ(regctl::FormatWatchEvent(event, true, &json), !row.json.empty());
    // A refused event has no output to compare; its two return values have been checked above.
    if (row.plain.empty()) continue;
    EXPECT_EQ(plain, row.plain);
    EXPECT_EQ(json, row.json);
  }
}

struct OptionsCase {
  const char* label;
  std::vector<const char*> args;
  bool parsed;
  std::string host;  // when parsed: the admin interface
  int port;
};

TEST(RegctlOptions, ReadsTheAdminCommands) {
  const std::vector<OptionsCase> cases = {
      {"defaults", {"list"}, true, "127.0.0.1", 7501},
      {"host and port", {"--admin", "admin.example:8080", "stats"}, true, "admin.example", 8080},
      {"IPv6 in brackets", {"del", "x", "--admin=[::1]:7502"}, true, "::1", 7502},
      {"list's own options", {"list", "--prefix", "zone", "--json"}, true, "127.0.0.1", 7501},
      {"no port", {"--admin", "example", "list"}, false, "", 0},
      {"IPv6 without brackets", {"--admin", "::1:7501", "list"}, true, "::1", 7501},
      {"port out of range", {"--admin", "h:65536", "list"}, false, "", 0},
      {"--json with a value", {"list", "--json=yes"}, false, "", 0},
      {"--prefix on del", {"del", "x", "--prefix", "p"}, false, "", 0},
      {"--port on list", {"--port", "7500", "list"}, false, "", 0},
      {"--admin on get", {"--admin", "h:1", "get", "x"}, false, "", 0},
      {"del without NAME", {"del"}, false, "", 0},
      {"stats with a NAME", {"stats", "x"}, false, "", 0},
      {"a token with a space", {"--token", "a b", "list"}, false, "", 0},
  };
  for (const OptionsCase& row : cases) {
    SCOPED_TRACE(row.label);
    // The first argument is the program's name, as in main, so the row's own words start at index
    // 1.
    std::vector<const char*> argv = {"regctl"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    regctl::Options options;
    std::string error;
    ASSERT_EQ(regctl::ParseOptions(static_cast<int>(argv.size()), argv.data(), &options, &error),
              row.parsed)
        << error;
    // An error has to fit on one line, and it must not repeat the rejected token: "a b" is the
    // token in the last row, so finding it would mean that a secret was printed.
    if (!row.parsed) {
      EXPECT_EQ(error.find('\n'), std::string::npos);
      EXPECT_EQ(error.find("a b"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(options.admin_host, row.host);
    EXPECT_EQ(options.admin_port, row.port);
  }
}

}  // namespace
