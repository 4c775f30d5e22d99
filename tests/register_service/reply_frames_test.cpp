// The prebuilt reply frames: byte for byte what SendMsgToServer sends for
// the same message, and a lookup's frame refreshed by every report that
// replaces its record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "register_fixture.h"
#include "reply_frames.h"
#include "s2s.pb.h"
#include "state_report.h"
#include "text/copy_cut.h"

namespace register_test {
namespace {

using ReplyFramesTest = RegisterFixture;

// Zeroed first, so nothing indeterminate remains behind the copied texts. The time is set to a
// value other than zero although it has no place in an answer.
ServerInfo Record(const std::string& addr, int32_t port, const std::string& state = "OPEN") {
  ServerInfo info{};
  CopyCut(info.addr, sizeof(info.addr), addr);
  CopyCut(info.state, sizeof(info.state), state);
  info.port = port;
  info.time = 7;
  return info;
}

// The name is kept apart from the record because it is the registry's key and is passed to the
// builder separately.
struct FoundRow {
  const char* label;
  std::string name;
  ServerInfo info;
};

// The expected bytes come from SendMsgToServer itself, so the builder is held to the JSON escaping
// and the protobuf encoding at once. The name sizes step through the width of the length field:
// the "plain" answer is 75 bytes and needs one byte, the 200-byte name takes the answer past 127
// and needs two, and the 100000-byte name takes it past 16383 and needs three.
TEST_F(ReplyFramesTest, FoundFramesAreWhatSendMsgToServerSends) {
  const std::vector<FoundRow> cases = {
      {"plain", "game1", Record("10.0.0.5", 7001)},
      {"empty name and address", "", Record("", 0)},
      {"quote, backslash, line feed", "a\"b\\c\nd", Record("x\"\\\ty", 1)},
      {"control characters", std::string("\x01\x1f\x7f", 3), Record("\b\f\r", 2)},
      {"two-byte UTF-8", "caf\xc3\xa9", Record("h\xc3\xb4te", 3)},
      {"not UTF-8", "\xff\xfe", Record("\x80", 4)},
      {"longest address", "s", Record(std::string(63, 'a'), 5)},
      {"negative port", "n", Record("h", -3)},
      {"int32 minimum port", "m", Record("h", -2147483647 - 1)},
      {"int32 maximum port", "x", Record("h", 2147483647)},
      {"name with a two-byte length", std::string(200, 'n'), Record("h", 6)},
      {"name with a three-byte length", std::string(100000, 'l'), Record("h", 7)},
  };
  // One connection serves all the rows, since TakeSent returns only the bytes added by the latest
  // send.
  const int conn = Connect();
  for (const FoundRow& row : cases) {
    SCOPED_TRACE(row.label);
    s2s::GetStateResponse response;
    response.set_val(WriteAnswerFound(row.name, row.info));
    ASSERT_TRUE(service.SendMsgToServer(conn, 8195, response));
    // Text left in the output would show if the builder appended to it instead of replacing it.
    std::string frame = "stale bytes the builder must replace";
    ASSERT_TRUE(BuildFoundFrame(row.name, row.info, &frame));
    EXPECT_EQ(frame, TakeSent(conn));
  }
}

// In the lookup frames 0x30 is 48: 8 bytes of header, tag 0x0A, the length byte 0x26 and 38 bytes
// of text. Both texts are 38 bytes long, so the two frames share their first ten bytes. The id is
// 0x2003, or 8195.
TEST_F(ReplyFramesTest, ConstantFramesAreSpelledOut) {
  const std::string not_found = "{\"des\":\"server not found\",\"result\":0}\n";
  const std::string not_ready = "{\"des\":\"server not ready\",\"result\":0}\n";
  EXPECT_EQ(ReportAcceptedFrame(),
            Bytes({0x0D, 0x00, 0x00, 0x00, 0x01, 0x20, 0x00, 0x00, 0x0D, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(NotFoundFrame(),
            Bytes({0x30, 0x00, 0x00, 0x00, 0x03, 0x20, 0x00, 0x00, 0x0A, 0x26}) + not_found);
  EXPECT_EQ(NotReadyFrame(),
            Bytes({0x30, 0x00, 0x00, 0x00, 0x03, 0x20, 0x00, 0x00, 0x0A, 0x26}) + not_ready);
}

TEST_F(ReplyFramesTest, ALookupIsSentAsOneWholeFrame) {
  Report("{\"server\":\"g\",\"addr\":\"h\",\"port\":1,\"state\":\"OPEN\"}");
  for (const char* name : {"g", "g", "unknown"}) {
    SCOPED_TRACE(name);
    // Drops the sends of the report and of the previous name, so that the first recorded call
    // belongs to this lookup.
    fake->ClearSent();
    const int conn = Connect();
    Send(conn, LookupFrame(name));
    ASSERT_EQ(fake->send_calls().size(), 1u);
    const std::vector<std::string>& parts = fake->send_calls()[0].parts;
    // One call with one part means that the header and body leave together. Asking for "g" twice
    // covers a repeated lookup, and "unknown" covers the constant frame.
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].substr(4, 4), Bytes({0x03, 0x20, 0x00, 0x00}));
    EXPECT_EQ(AnswerIn(parts[0]).empty(), false);
  }
}

struct ReportStep {
  const char* label;
  std::string report;
  std::string answer;  // to a lookup of "g" right after the report, asked twice
};

// The steps build on one another: each expected answer depends on the record the step before it
// left. Going from h2 through a closed h3 to h4 would expose a frame kept from before the record
// stopped being ready. The two lookups of each step would differ if the first one changed what the
// second is served.
TEST_F(ReplyFramesTest, EveryReportThatReplacesARecordRefreshesItsAnswer) {
  const std::string not_ready = "{\"des\":\"server not ready\",\"result\":0}\n";
  const std::vector<ReportStep> steps = {
      {"first report", R"({"server":"g","addr":"h1","port":1,"state":"OPEN"})",
       "{\"addr\":\"h1\",\"port\":1,\"result\":1,\"server\":\"g\",\"state\":\"OPEN\"}\n"},
      {"new address", R"({"server":"g","addr":"h2","port":1,"state":"OPEN"})",
       "{\"addr\":\"h2\",\"port\":1,\"result\":1,\"server\":\"g\",\"state\":\"OPEN\"}\n"},
      {"new port only", R"({"server":"g","addr":"h2","port":2,"state":"OPEN"})",
       "{\"addr\":\"h2\",\"port\":2,\"result\":1,\"server\":\"g\",\"state\":\"OPEN\"}\n"},
      {"same record again", R"({"server":"g","addr":"h2","port":2,"state":"OPEN","time":9})",
       "{\"addr\":\"h2\",\"port\":2,\"result\":1,\"server\":\"g\",\"state\":\"OPEN\"}\n"},
      {"no longer ready", R"({"server":"g","addr":"h3","port":3,"state":"closed"})", not_ready},
      {"ready again", R"({"server":"g","addr":"h4","port":4,"state":"OPEN"})",
       "{\"addr\":\"h4\",\"port\":4,\"result\":1,\"server\":\"g\",\"state\":\"OPEN\"}\n"},
      {"another name leaves it alone", R"({"server":"k","addr":"x","port":5,"state":"OPEN"})",
       "{\"addr\":\"h4\",\"port\":4,\"result\":1,\"server\":\"g\",\"state\":\"OPEN\"}\n"},
      {"a shorter answer", R"({"server":"g","state":"OPEN"})",
       "{\"addr\":\"\",\"port\":0,\"result\":1,\"server\":\"g\",\"state\":\"OPEN\"}\n"},
      {"not an object changes nothing", "[1]",
       "{\"addr\":\"\",\"port\":0,\"result\":1,\"server\":\"g\",\"state\":\"OPEN\"}\n"},
  };
  for (const ReportStep& step : steps) {
    SCOPED_TRACE(step.label);
    Report(step.report);
    EXPECT_EQ(Lookup("g"), step.answer);
    EXPECT_EQ(Lookup("g"), step.answer) << "asked a second time";
  }
  // The record for "k" was stored midway, so this also shows that the later reports for "g" did
  // not disturb it.
  EXPECT_EQ(Lookup("k"),
            "{\"addr\":\"x\",\"port\":5,\"result\":1,\"server\":\"k\",\"state\":\"OPEN\"}\n");
}

// A name of raw control characters escapes to six bytes each: past the
// send buffer the frame is not built, and SendMsgToServer refuses the same
// message with its line. A report never stores such a record; the builder
// keeps to the limit on its own all the same.
TEST_F(ReplyFramesTest, AnAnswerTooLongToSendIsRefusedByBothSenders) {
  // 700000 bytes at six each plus 59 of fixed text make an answer of 4,200,059 bytes, past the
  // 4,194,304 that fit.
  const std::string name(700000, '\x01');
  const ServerInfo info = Record("", 0);
  std::string frame = "stale bytes the builder must clear";
  EXPECT_FALSE(BuildFoundFrame(name, info, &frame));
  // A failed build must leave the output empty, so that a caller cannot send old bytes by mistake.
  EXPECT_EQ(frame, "");

  s2s::GetStateResponse response;
  response.set_val(WriteAnswerFound(name, info));
  ASSERT_GT(response.ByteSizeLong(), 4194304u);
  const int conn = Connect();
  // The sender refuses the message as a whole: it returns false, logs one line with the message's
  // size and puts nothing on the connection.
  EXPECT_FALSE(service.SendMsgToServer(conn, 8195, response));
  EXPECT_EQ(log.Count("ERROR, (CRegister::SendMsgToServer) message too long, len:" +
                      std::to_string(response.ByteSizeLong()) + " "),
            1);
  EXPECT_EQ(TakeSent(conn), "");
}

}  // namespace
}  // namespace register_test
