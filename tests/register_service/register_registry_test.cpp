// The registry: state reports in, lookup answers out, byte for byte, and
// the reading of report JSON that a peer controls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "register_fixture.h"
#include "peer_log_budget.h"
#include "recorded_exchange.h"
#include "s2s_frame.h"
#include "state_report.h"

namespace register_test {
namespace {

constexpr const char* kNotFound = "{\"des\":\"server not found\",\"result\":0}\n";
constexpr const char* kNotReady = "{\"des\":\"server not ready\",\"result\":0}\n";

using RegisterRegistryTest = RegisterFixture;

// Walks one name through its three answers: unknown, stored but not ready, and ready. The
// lower-case "open" is stored all the same, which is why the second answer is "not ready" and not
// "not found". The time is reported but does not appear in the answer.
TEST_F(RegisterRegistryTest, AnswersEachShapeByteForByte) {
  EXPECT_EQ(Lookup("game1"), kNotFound);

  Report(
      "{\"server\":\"game1\",\"addr\":\"10.0.0.5\",\"port\":7001,\"state\":\"open\",\"time\":1}");
  EXPECT_EQ(Lookup("game1"), kNotReady);

  Report(
      "{\"server\":\"game1\",\"addr\":\"10.0.0.5\",\"port\":7001,\"state\":\"OPEN\",\"time\":2}");
  EXPECT_EQ(Lookup("game1"),
            "{\"addr\":\"10.0.0.5\",\"port\":7001,\"result\":1,\"server\":\"game1\",\"state\":"
            "\"OPEN\"}\n");
  EXPECT_EQ(Lookup("Game1"), kNotFound) << "names are case-sensitive";
}

// The same name is reported each time, so a state wrongly taken as ready shows up in that row's
// lookup. The rows cover case, blanks on either side, a longer word, a prefix and the empty text.
TEST_F(RegisterRegistryTest, StateMustBeExactlyOpen) {
  for (const char* state : {"open", "OPEN ", " OPEN", "OPENED", "OPE", ""}) {
    SCOPED_TRACE(std::string("state \"") + state + "\"");
    Report(std::string("{\"server\":\"s\",\"state\":\"") + state + "\"}");
    EXPECT_EQ(Lookup("s"), kNotReady);
  }
}

TEST_F(RegisterRegistryTest, AnswerTextsAreEscapedAsJson) {
  // In this raw string the backslashes belong to the JSON: the name decodes to the five characters
  // a"b\c, which is what the lookup must send, and the address holds a real line feed. The answer
  // has to escape both again.
  Report(R"({"server":"a\"b\\c","addr":"x\ny","state":"OPEN","port":-3})");
  EXPECT_EQ(Lookup("a\"b\\c"),
            R"({"addr":"x\ny","port":-3,"result":1,"server":"a\"b\\c","state":"OPEN"})"
            "\n");
}

TEST_F(RegisterRegistryTest, ReportWithoutServerIsStoredUnderTheEmptyName) {
  Report("{\"addr\":\"h\",\"state\":\"OPEN\"}");
  EXPECT_EQ(Lookup(""),
            "{\"addr\":\"h\",\"port\":0,\"result\":1,\"server\":\"\",\"state\":\"OPEN\"}\n");
}

TEST_F(RegisterRegistryTest, ReportOutlivesItsConnectionAndIsOverwrittenWhole) {
  const int reporter = Connect();
  Send(reporter,
       ReportFrame("{\"server\":\"g\",\"addr\":\"h1\",\"port\":1,\"state\":\"OPEN\",\"time\":9}"));
  fake->PeerClose(reporter);
  EXPECT_EQ(Lookup("g"),
            "{\"addr\":\"h1\",\"port\":1,\"result\":1,\"server\":\"g\",\"state\":\"OPEN\"}\n");

  Report("{\"server\":\"g\",\"state\":\"OPEN\"}");
  const RegisteredServer stored = Stored("g");
  EXPECT_STREQ(stored.addr, "");
  EXPECT_EQ(stored.port, 0);
  EXPECT_EQ(stored.time, 0u);
}

// One JSON value with the results expected from it. The same text is read as a signed port, an
// unsigned time and a string, so a single row shows where the three conversions differ.
struct Member {
  const char* label;
  const char* json_value;
  int32_t port;      // as "port"
  uint32_t time;     // as "time"
  const char* text;  // as "addr"
};

// Conversions: what jsoncpp's accessors cover is taken; everything on which
// they would throw counts as a missing member.
TEST_F(RegisterRegistryTest, MembersConvertOrCountAsMissing) {
  const std::vector<Member> cases = {
      {"integer", "7001", 7001, 7001, ""},
      {"real truncated", "7001.9", 7001, 7001, ""},
      {"negative real truncated toward zero", "-7.9", -7, 0, ""},
      {"true", "true", 1, 1, "true"},
      {"false", "false", 0, 0, "false"},
      {"null", "null", 0, 0, ""},
      {"string", "\"7001\"", 0, 0, "7001"},
      {"array", "[1]", 0, 0, ""},
      {"object", "{\"a\":1}", 0, 0, ""},
      {"negative integer", "-5", -5, 0, ""},
      {"int32 maximum", "2147483647", 2147483647, 2147483647u, ""},
      {"int32 minimum", "-2147483648", -2147483647 - 1, 0, ""},
      {"past int32", "2147483648", 0, 2147483648u, ""},
      {"uint32 maximum", "4294967295", 0, 4294967295u, ""},
      {"past uint32", "4294967296", 0, 0, ""},
      {"past uint64", "18446744073709551616", 0, 0, ""},
      {"real past int32", "2147483647.5", 0, 2147483647u, ""},
      {"huge real", "1e300", 0, 0, ""},
  };
  for (const Member& row : cases) {
    SCOPED_TRACE(row.label);
    const std::string v = row.json_value;
    Report("{\"server\":\"m\",\"port\":" + v + ",\"time\":" + v + ",\"addr\":" + v +
           ",\"state\":" + v + "}");
    const RegisteredServer stored = Stored("m");
    EXPECT_EQ(stored.port, row.port);
    EXPECT_EQ(stored.time, row.time);
    EXPECT_STREQ(stored.addr, row.text);
    EXPECT_STREQ(stored.state, row.text);
  }
}

TEST_F(RegisterRegistryTest, MissingMembersReadAsZeroAndEmpty) {
  Report("{\"server\":\"bare\",\"state\":\"OPEN\"}");
  EXPECT_EQ(Lookup("bare"),
            "{\"addr\":\"\",\"port\":0,\"result\":1,\"server\":\"bare\",\"state\":\"OPEN\"}\n");
  EXPECT_EQ(Stored("bare").time, 0u);
}

TEST_F(RegisterRegistryTest, LongTextsAreCutToTheirFields) {
  const std::string addr(100, 'a');
  const std::string state = "OPEN" + std::string(40, 'x');
  Report("{\"server\":\"long\",\"addr\":\"" + addr + "\",\"state\":\"" + state + "\"}");
  const RegisteredServer stored = Stored("long");
  EXPECT_EQ(std::string(stored.addr), addr.substr(0, 63));
  EXPECT_EQ(std::string(stored.state), state.substr(0, 31));
}

struct BadReport {
  const char* label;
  std::string json;
};

// Writes all the openers and then all the closers: Nested(3, "[", "]") is [[[]]]. An empty `close`
// leaves the text unclosed.
std::string Nested(int depth, const std::string& open, const std::string& close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// `levels` levels of objects, each the member "a" of the one around it;
// `first_members` open the outermost.
std::string Objects(int levels, const std::string& first_members) {
  // The outermost braces are written here, hence levels - 1: Objects(3, "") is {"a":{"a":{}}}.
  // With more than one level, a non-empty `first_members` must end in a comma because "a" follows
  // it directly.
  return "{" + first_members + Nested(levels - 1, "\"a\":{", "}") + "}";
}

// Every row is answered res = 1 (checked by Report) and stores nothing.
TEST_F(RegisterRegistryTest, ReportsThatAreNotJsonObjectsAreAnsweredAndIgnored) {
  const std::vector<BadReport> cases = {
      {"empty", ""},
      {"unterminated object", "{\"server\":\"x\""},
      {"member without value", "{\"server\":}"},
      {"array", "[{\"server\":\"x\"}]"},
      {"number", "42"},
      {"string", "\"x\""},
      {"null", "null"},
      {"1001 nested arrays", Nested(1001, "[", "]")},
      {"1001 nested arrays, unclosed", Nested(1001, "[", "").substr(0, 1001)},
      {"deep member", "{\"server\":\"x\",\"a\":" + Nested(1000, "[", "]") + "}"},
      {"deep member behind a comment ended by CR",
       "{\"server\":\"x\",\"a\"://c\r" + Nested(1000, "[", "]") + "}"},
      {"deep objects", Objects(1001, "")},
  };
  for (const BadReport& row : cases) {
    SCOPED_TRACE(row.label);
    Report(row.json);
    EXPECT_TRUE(service.registry().records().empty());
  }
}

TEST_F(RegisterRegistryTest, PermissiveReaderTakesCommentsAndNestingWithinTheBound) {
  Report("// leading\n{/* [[[[ */\"server\":\"c\",\"state\":\"OPEN\",\"x\":\"]]]{{\"}");
  EXPECT_EQ(Lookup("c"),
            "{\"addr\":\"\",\"port\":0,\"result\":1,\"server\":\"c\",\"state\":\"OPEN\"}\n");

  // The object itself is one level: 999 more reach the JSON library's limit.
  Report("{\"server\":\"d\",\"a\"://\r" + Nested(999, "[", "]") + "}");
  EXPECT_EQ(service.registry().records().count("d"), 1u);
  Report(Objects(1000, "\"server\":\"e\","));
  EXPECT_EQ(service.registry().records().count("e"), 1u);
}

// `length` is the size of the whole report text, not of its padding; `stored` also decides whether
// the warning is expected.
struct LongReport {
  const char* label;
  const char* name;
  size_t length;
  bool flat;
  bool stored;
};

// A report of `length` bytes under `name`: flat, or with a real number that
// the flat reader leaves to the JSON library.
std::string ReportOfLength(const std::string& name, size_t length, bool flat) {
  // The 2 taken off below is the closing quote and brace. For the name "at" with port 1.5 the head
  // is 33 bytes, so the padding is length - 35. A `length` shorter than head plus 2 would wrap
  // around, as the subtraction is unsigned.
  const std::string head =
      "{\"server\":\"" + name + (flat ? "\",\"port\":1" : "\",\"port\":1.5") + ",\"pad\":\"";
  return head + std::string(length - head.size() - 2, 'p') + "\"}";
}

TEST_F(RegisterRegistryTest, ReportsTooLongForTheJsonLibraryAreRefusedWithOneLine) {
  // The largest frame is 1 MiB: its header, the text's tag and 3-byte length.
  const size_t longest = 1048576 - 8 - 1 - 3;
  const std::vector<LongReport> cases = {
      {"not flat, at the bound", "at", kMaxLibraryReportBytes, false, true},
      {"not flat, one byte past", "past", kMaxLibraryReportBytes + 1, false, false},
      {"not flat, the longest", "far", longest, false, false},
      {"flat, the longest", "flat", longest, true, true},
  };
  for (const LongReport& row : cases) {
    SCOPED_TRACE(row.label);
    log.Clear();
    const std::string text = ReportOfLength(row.name, row.length, row.flat);
    ASSERT_EQ(text.size(), row.length);
    Report(text);
    EXPECT_EQ(service.registry().records().count(row.name), row.stored ? 1u : 0u);
    const std::string line = "WARN, (CRegister::SetServerInfo) report too long to read, len:" +
                             std::to_string(row.length) + " ";
    EXPECT_EQ(log.Count(line), row.stored ? 0 : 1);
    EXPECT_EQ(log.Count("WARN"), row.stored ? 0 : 1);
  }
}

// The answer to a lookup of a ready record with port 0, written out: 0x01
// escapes to \u0001, six bytes.
std::string ReadyAnswer(const std::string& addr, size_t name_bytes) {
  // `name_bytes` counts bytes of the name, not of the answer: with an empty address and no name
  // the text is 59 bytes, and each name byte adds six.
  std::string answer = "{\"addr\":\"" + addr + "\",\"port\":0,\"result\":1,\"server\":\"";
  for (size_t i = 0; i < name_bytes; ++i) answer += "\\u0001";
  return answer + "\",\"state\":\"OPEN\"}\n";
}

// One report and the lookup after it. The steps run in order on one registry, so an expected
// answer may come from the record an earlier step left.
struct ReportStep {
  const char* label;
  std::string name;
  std::string addr;
  const char* state;
  std::string answer;     // to a lookup of the name afterwards
  size_t refused_answer;  // the answer's length, when refused; else 0
};

// A lookup's answer is sent in one message of at most 4 MiB; a ready record
// whose answer would be longer is not stored, so that no lookup of it goes
// unanswered.
TEST_F(RegisterRegistryTest, AReadyRecordIsStoredOnlyWhenItsAnswerCanBeSent) {
  // In the reply's body the answer follows its field's tag and, at these
  // lengths, four bytes of length.
  const size_t longest_answer = 4194304 - 5;
  // The fixed text takes 59 bytes, so room is 4194299 - 59 = 4194240. That is exactly 699040 name
  // bytes at six each with nothing left over, so `addr` is empty; the remainder covers a fixed
  // text of another length. A name byte is one byte in the report but six in the answer, which is
  // how a report under 1 MiB can lead to an answer over 4 MiB.
  const size_t room = longest_answer - ReadyAnswer("", 0).size();
  const std::string name(room / 6, '\x01');
  const std::string addr(room % 6, 'a');
  const std::string longer = name + '\x01';
  // One more address byte makes the answer one too long, and one more name byte makes it six too
  // long. The "idle" step stores the longer name because a not-ready answer is short; the last
  // step then shows that a refused report leaves that record as it was.
  const std::vector<ReportStep> steps = {
      {"699,000 bytes of 0x01", std::string(699000, '\x01'), "", "OPEN", ReadyAnswer("", 699000),
       0},
      {"the longest answer that can be sent", name, addr, "OPEN", ReadyAnswer(addr, name.size()),
       0},
      {"one byte more: the earlier record stays", name, addr + "a", "OPEN",
       ReadyAnswer(addr, name.size()), longest_answer + 1},
      {"a new name one byte longer", longer, addr, "OPEN", kNotFound, longest_answer + 6},
      {"not ready: stored, whatever its length", longer, addr, "idle", kNotReady, 0},
      {"ready under that name: the record stays not ready", longer, addr, "OPEN", kNotReady,
       longest_answer + 6},
  };
  for (const ReportStep& step : steps) {
    SCOPED_TRACE(step.label);
    log.Clear();
    Report("{\"server\":\"" + step.name + "\",\"addr\":\"" + step.addr + "\",\"state\":\"" +
           step.state + "\"}");
    const std::string answer = Lookup(step.name);
    // Compared inside EXPECT_TRUE so that a failure prints the sizes and the first 60 bytes
    // instead of megabytes of text.
    EXPECT_TRUE(answer == step.answer)
        << answer.size() << " bytes: " << answer.substr(0, 60) << ", expected "
        << step.answer.size() << " bytes: " << step.answer.substr(0, 60);
    const std::string refused =
        "WARN, (CRegister::SetServerInfo) answer too long to send, name len:" +
        std::to_string(step.name.size()) + " answer len:" + std::to_string(step.refused_answer) +
        " ";
    EXPECT_EQ(log.Count(refused), step.refused_answer > 0 ? 1 : 0);
    EXPECT_EQ(log.Count("WARN"), step.refused_answer > 0 ? 1 : 0);
    EXPECT_EQ(log.Count("ERROR"), 0);
  }
}

struct BadBody {
  const char* label;
  uint32_t id;
  std::string body;
  const char* logged;
};

TEST_F(RegisterRegistryTest, BodiesThatAreNotCompleteRequestsAreLoggedAndUnanswered) {
  const char* set_failed = "ERROR, (CRegister::SetServerInfo) ParseFromArray msg failed ";
  const char* get_failed = "ERROR, (CRegister::GetServerInfo) ParseFromArray msg failed ";
  // 0x0A is field 1 as a length-delimited value, and 0x05 promises five bytes where two follow. A
  // zero byte after a complete field is not a valid tag. 0x08 and 0x0D give field 1 the wrong wire
  // type, which leaves the text field missing, and an empty body fails for that same lack.
  const std::vector<BadBody> cases = {
      {"empty report", 8192, "", set_failed},
      {"empty lookup", 8194, "", get_failed},
      {"truncated string", 8192, Bytes({0x0A, 0x05, 0x61, 0x62}), set_failed},
      {"trailing zero byte", 8194, Bytes({0x0A, 0x02, 0x61, 0x62, 0x00}), get_failed},
      {"name as varint", 8194, Bytes({0x08, 0x01}), get_failed},
      {"val as fixed32", 8192, Bytes({0x0D, 0x01, 0x00, 0x00, 0x00}), set_failed},
  };
  for (const BadBody& row : cases) {
    SCOPED_TRACE(row.label);
    log.Clear();
    const int conn = Connect();
    Send(conn, Frame(row.id, row.body));
    EXPECT_EQ(log.Count(row.logged), 1);
    EXPECT_EQ(TakeSent(conn), "");
  }
}

TEST_F(RegisterRegistryTest, WellFormedOddBodiesParse) {
  const int conn = Connect();
  // val empty: parses, is not JSON, still answered.
  Send(conn, Frame(8192, Bytes({0x0A, 0x00})));
  // val then the undeclared field 2 as a varint: retained and ignored.
  Send(conn, Frame(8192, Bytes({0x0A, 0x0E}) + "{\"server\":\"u\"}" + Bytes({0x10, 0x05})));
  // val twice: the second one counts.
  Send(conn, Frame(8192, Bytes({0x0A, 0x0E}) + "{\"server\":\"1\"}" + Bytes({0x0A, 0x0E}) +
                             "{\"server\":\"2\"}"));
  const std::string accepted =
      Bytes({0x0D, 0x00, 0x00, 0x00, 0x01, 0x20, 0x00, 0x00, 0x0D, 0x01, 0x00, 0x00, 0x00});
  EXPECT_EQ(TakeSent(conn), accepted + accepted + accepted);
  EXPECT_EQ(service.registry().records().count("u"), 1u);
  EXPECT_EQ(service.registry().records().count("1"), 0u);
  EXPECT_EQ(service.registry().records().count("2"), 1u);
}

// The frames of one reply stream, cut at their length fields.
std::vector<std::string> FramesIn(const std::string& bytes) {
  std::vector<std::string> frames;
  for (size_t at = 0; at + 8 <= bytes.size();) {
    const uint32_t length = s2s::ReadLittleEndian32(bytes.data() + at);
    if (length < 8 || length > bytes.size() - at) break;
    frames.push_back(bytes.substr(at, length));
    at += length;
  }
  return frames;
}

std::string FoundAnswer(const std::string& name) {
  return "{\"addr\":\"10.0.0.1\",\"port\":7000,\"result\":1,\"server\":\"" + name +
         "\",\"state\":\"OPEN\"}\n";
}

// Past some size the service reads ahead over the frames of each read to
// start loading what their lookups will touch; whatever the bytes hold
// (reports between lookups, names of two length bytes, a body that only
// looks like a lookup, a frame cut between two reads), each frame is
// answered as it would be without.
TEST_F(RegisterRegistryTest, LookupsAmongAVeryLargeRegistryAreAnsweredWhateverTheReadHolds) {
  const int records = 70000;
  const std::string long_name(200, 'L');
  std::string reports;
  for (int i = 0; i < records; ++i)
    reports += ReportFrame("{\"server\":\"n-" + std::to_string(i) +
                           "\",\"addr\":\"10.0.0.1\",\"port\":7000,\"state\":\"OPEN\"}");
  reports += ReportFrame("{\"server\":\"" + long_name +
                         "\",\"addr\":\"10.0.0.1\",\"port\":7000,\"state\":\"OPEN\"}");
  const int conn = Connect();
  Send(conn, reports);
  ASSERT_EQ(FramesIn(TakeSent(conn)).size(), static_cast<size_t>(records + 1));
  ASSERT_EQ(service.registry().records().size(), static_cast<size_t>(records + 1));

  const std::string split = LookupFrame("n-5");
  Send(conn, LookupFrame("n-1") + ReportFrame("{\"server\":\"n-2\",\"state\":\"busy\"}") +
                 LookupFrame("n-2") + LookupFrame(long_name) + LookupFrame("n-70000") +
                 Frame(s2s::kGetStateRequest, Bytes({0x0A, 0x7F, 'n'})) +
                 Frame(s2s::kGetStateRequest, Bytes({0x0A, 0xFF, 0xFF, 0x01})) +
                 LookupFrame("n-69999") + split.substr(0, 11));
  Send(conn, split.substr(11) + LookupFrame("n-6"));
  const std::vector<std::string> frames = FramesIn(TakeSent(conn));
  ASSERT_EQ(frames.size(), 8u) << "the two bodies that are no lookup are not answered";
  EXPECT_EQ(AnswerIn(frames[0]), FoundAnswer("n-1"));
  EXPECT_EQ(frames[1],
            Bytes({0x0D, 0x00, 0x00, 0x00, 0x01, 0x20, 0x00, 0x00, 0x0D, 0x01, 0x00, 0x00, 0x00}))
      << "res = 1 for the report";
  EXPECT_EQ(AnswerIn(frames[2]), kNotReady);
  EXPECT_EQ(AnswerIn(frames[3]), FoundAnswer(long_name));
  EXPECT_EQ(AnswerIn(frames[4]), kNotFound);
  EXPECT_EQ(AnswerIn(frames[5]), FoundAnswer("n-69999"));
  EXPECT_EQ(AnswerIn(frames[6]), FoundAnswer("n-5"));
  EXPECT_EQ(AnswerIn(frames[7]), FoundAnswer("n-6"));
}

ServerConfig LimitedTo(int32_t max_records, int32_t records_budget_mb) {
  ServerConfig config;
  config.max_records = max_records;
  config.records_budget_mb = records_budget_mb;
  return config;
}

struct LimitStep {
  const char* label;
  std::string name;
  const char* addr;
  const char* answer;   // to a lookup of the name afterwards: the addr or kNotFound
  const char* refused;  // the reason in the line of a refusal, or null
};

std::string ReportOf(const std::string& name, const char* addr) {
  return "{\"server\":\"" + name + "\",\"addr\":\"" + addr + "\",\"state\":\"idle\"}";
}

// Each step reports on its own connection and checks the reply, the
// answer to a lookup, and the one line and count of a refusal.
class RecordLimitTest : public RegisterFixture {
 protected:
  explicit RecordLimitTest(const ServerConfig& config) : RegisterFixture(config) {}

  void Run(const std::vector<LimitStep>& steps) {
    for (const LimitStep& step : steps) {
      SCOPED_TRACE(step.label);
      log.Clear();
      const int conn = Connect();
      Send(conn, ReportFrame(ReportOf(step.name, step.addr)));
      EXPECT_EQ(TakeSent(conn), Bytes({0x0D, 0x00, 0x00, 0x00, 0x01, 0x20, 0x00, 0x00, 0x0D, 0x01,
                                       0x00, 0x00, 0x00}))
          << "res = 1, refused or not";
      EXPECT_EQ(Lookup(step.name), step.answer == kNotFound ? std::string(kNotFound) : kNotReady);
      if (step.answer != kNotFound) {
        EXPECT_STREQ(Stored(step.name).addr, step.answer);
      }
      const std::string line =
          std::string("WARN, (CRegister::SetServerInfo) new record refused, ") +
          (step.refused != nullptr ? step.refused : "") + ", conn_id:" + std::to_string(conn) +
          " addr:127.0.0.1:40000 name len:" + std::to_string(step.name.size()) + " ";
      EXPECT_EQ(log.Count(line), step.refused != nullptr ? 1 : 0)
          << ::testing::PrintToString(log.Lines());
      EXPECT_EQ(log.Count("WARN"), step.refused != nullptr ? 1 : 0);
      if (step.refused != nullptr) ++refusals_;
      if (step.refused != nullptr && std::string(step.refused) == "records at max_records")
        ++at_count_;
      const ServiceCounters counters = service.CollectMetrics().service;
      EXPECT_EQ(counters.records_refused, refusals_);
      // Each refusal under its bound, the two adding up to the whole.
      EXPECT_EQ(counters.records_refused_at_count, at_count_);
      EXPECT_EQ(counters.records_refused_over_budget, refusals_ - at_count_);
      fake->PeerClose(conn);
    }
  }

 private:
  uint64_t refusals_ = 0;
  uint64_t at_count_ = 0;
};

class RecordCountLimitTest : public RecordLimitTest {
 protected:
  RecordCountLimitTest() : RecordLimitTest(LimitedTo(3, kDefaultRecordsBudgetMiB)) {}
};

TEST_F(RecordCountLimitTest, PastMaxRecordsANewNameIsAnsweredButNotStoredAndKnownNamesChange) {
  const char* const kFull = "records at max_records";
  Run({
      {"first", "a", "h1", "h1", nullptr},
      {"second", "b", "h1", "h1", nullptr},
      {"third reaches the limit", "c", "h1", "h1", nullptr},
      {"a fourth name", "d", "h1", kNotFound, kFull},
      {"a known name still changes", "b", "h2", "h2", nullptr},
      {"and renews as it was", "c", "h1", "h1", nullptr},
      {"still no room for a new one", "e", "h1", kNotFound, kFull},
  });
  EXPECT_EQ(log.Count("records:3 max_records:3"), 1) << "the last line names the figures";
  CRecordedExchange removal("DELETE", "/v1/servers/a");
  ASSERT_EQ(service.ServeAdmin(&removal), 200) << removal.body();
  Run({{"a removal makes room", "d", "h3", "h3", nullptr}});
  EXPECT_EQ(service.registry().records().size(), 3u);
}

// A record of these reports takes its name's bytes and 78 more (the head,
// "h", "idle" and the reporter's 127.0.0.1): two long names fill one MiB
// to 40 bytes short.
constexpr size_t kBudgetBytes = 1048576;
constexpr size_t kOtherRecordBytes = 78;
constexpr size_t kLongNameBytes = (kBudgetBytes - 40) / 2 - kOtherRecordBytes;
constexpr const char* kLongestAddr =
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";

class RecordBytesLimitTest : public RecordLimitTest {
 protected:
  RecordBytesLimitTest() : RecordLimitTest(LimitedTo(kDefaultMaxRecords, 1)) {}
};

TEST_F(RecordBytesLimitTest, PastTheBudgetANewNameIsAnsweredButNotStoredAndKnownNamesGrow) {
  const char* const kOver = "records over records_budget_mb";
  const std::string a(kLongNameBytes, 'a');
  Run({
      {"first", a, "h", "h", nullptr},
      {"second", std::string(kLongNameBytes, 'b'), "h", "h", nullptr},
      {"even a short new name passes it", "short", "h", kNotFound, kOver},
  });
  EXPECT_EQ(log.Count("bytes:83 record bytes:1048536 budget:1048576 "), 1)
      << ::testing::PrintToString(log.Lines());
  Run({{"a known record still grows past it", a, kLongestAddr, kLongestAddr, nullptr}});
  EXPECT_EQ(service.registry().records().record_bytes(), kBudgetBytes + 22);
}

// A peer inventing names past the limit causes no more lines than its
// error budget lets it, the rest are only counted.
TEST_F(RecordCountLimitTest, RefusalsAreLoggedWithinTheConnectionsErrorBudget) {
  const int conn = Connect();
  std::string reports;
  const int kReports = kPeerErrorLinesPerSecond + 50;
  for (int i = 0; i < 3 + kReports; ++i)
    reports += ReportFrame(ReportOf("n" + std::to_string(i), "h"));
  Send(conn, reports);
  EXPECT_EQ(FramesIn(TakeSent(conn)).size(), static_cast<size_t>(3 + kReports));
  EXPECT_EQ(service.registry().records().size(), 3u);
  EXPECT_EQ(service.CollectMetrics().service.records_refused, static_cast<uint64_t>(kReports));
  EXPECT_EQ(log.Count("new record refused"), kPeerErrorLinesPerSecond);
  fake->PeerClose(conn);
  EXPECT_EQ(log.Count("error lines left out, conn_id:" + std::to_string(conn) + " count:50 "), 1);
}

// Past 65,536 records a read's lookups are looked ahead at, and each lookup
// takes the hash the look ahead computed for its name. One read mixes
// more lookups than the look ahead takes, names found, not ready and
// unknown, a name asked twice, and a report that changes a looked-ahead
// name before its lookup: every answer must be the one for its own name.
TEST_F(RegisterRegistryTest, AReadOfManyLookupsInALargeRegistryAnswersEachForItsName) {
  constexpr int kRecords = 70000;
  const auto name_of = [](int i) { return "zone-" + std::to_string(i); };
  const auto found = [](const std::string& name) {
    return "{\"addr\":\"10.0.0.5\",\"port\":7001,\"result\":1,\"server\":\"" + name +
           "\",\"state\":\"OPEN\"}\n";
  };
  const int filler = Connect();
  std::string reports;
  for (int i = 0; i < kRecords; ++i)
    reports += ReportFrame("{\"server\":\"" + name_of(i) +
                           "\",\"addr\":\"10.0.0.5\",\"port\":7001,\"state\":\"" +
                           (i % 7 == 0 ? "closing" : "OPEN") + "\"}");
  Send(filler, reports);
  TakeSent(filler);
  ASSERT_EQ(service.registry().records().size(), static_cast<size_t>(kRecords));

  struct Asked {
    std::string name;
    std::string answer;
  };
  std::vector<Asked> asked;
  std::string read;
  for (int i = 1; i <= 40; ++i) {
    const std::string name = i % 5 == 0 ? "absent-" + std::to_string(i) : name_of(i * 13);
    asked.push_back({name, i % 5 == 0 ? kNotFound : (i * 13) % 7 == 0 ? kNotReady : found(name)});
    read += LookupFrame(name);
    if (i == 3) {
      read += LookupFrame(name);  // the same name again
      asked.push_back(asked.back());
    }
  }
  // The 10th lookup's name stops being ready before its frame is handled.
  const std::string changed = asked[10].name;
  read.insert(0, ReportFrame("{\"server\":\"" + changed +
                             "\",\"addr\":\"10.0.0.5\",\"port\":7001,\"state\":\"closing\"}"));
  asked[10].answer = kNotReady;

  const int peer = Connect();
  Send(peer, read);
  std::string sent = TakeSent(peer);
  ASSERT_GE(sent.size(), s2s::kFrameHeaderBytes);
  // The report's reply first, then one answer per lookup, in order.
  const s2s::FrameHeader first = s2s::DecodeFrameHeader(sent.data());
  sent.erase(0, first.length);
  for (const Asked& lookup : asked) {
    SCOPED_TRACE(lookup.name);
    ASSERT_GE(sent.size(), s2s::kFrameHeaderBytes);
    const s2s::FrameHeader header = s2s::DecodeFrameHeader(sent.data());
    ASSERT_LE(header.length, sent.size());
    EXPECT_EQ(AnswerIn(sent.substr(0, header.length)), lookup.answer);
    sent.erase(0, header.length);
  }
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace register_test
