// ProcessMsg's dispatch by message id and SendMsgToServer's framing and
// size limit, on the in-memory engine that records every SendData call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "register_fixture.h"
#include "s2s.pb.h"

namespace register_test {
namespace {

using RegisterDispatchTest = RegisterFixture;

// The length 0D is 13 and counts the whole frame: 8 bytes of header and 5 of body. The id 0x2001
// is 8193, low byte first. In the body, 0D is the protobuf key of field 1 as a fixed 32-bit value,
// followed by the value 1.
TEST_F(RegisterDispatchTest, ReportIsAnsweredWithTheExactThirteenByteResponse) {
  const int conn = Connect();
  Send(conn, ReportFrame("{\"server\":\"game1\"}"));
  ASSERT_EQ(fake->send_calls().size(), 1u);
  // One SendData call of the whole frame: length field, id, body.
  const std::vector<std::string> expected = {
      Bytes({0x0D, 0x00, 0x00, 0x00, 0x01, 0x20, 0x00, 0x00, 0x0D, 0x01, 0x00, 0x00, 0x00})};
  EXPECT_EQ(fake->send_calls()[0].parts, expected);
  EXPECT_EQ(fake->send_calls()[0].conn_id, conn);
}

struct UnknownId {
  const char* label;
  uint32_t id;
  const char* logged;
};

// The ids 8193 and 8195 are ones the service sends, so as requests they are unknown too. The id is
// logged as a signed number, which turns 0xFFFFFFFF into -1.
TEST_F(RegisterDispatchTest, UnknownIdsAreLoggedAndDroppedAndTheConnectionStillAnswers) {
  const std::vector<UnknownId> cases = {
      {"a response id", 8193, "can not find cmd:8193 "},
      {"the lookup answer id", 8195, "can not find cmd:8195 "},
      {"an id of another range", 4097, "can not find cmd:4097 "},
      {"zero", 0, "can not find cmd:0 "},
      {"top bit set, printed signed", 0xFFFFFFFFu, "can not find cmd:-1 "},
  };
  for (const UnknownId& row : cases) {
    SCOPED_TRACE(row.label);
    log.Clear();
    const int conn = Connect();
    s2s::GetStateRequest request;
    request.set_name("abc");
    Send(conn, Frame(row.id, request.SerializeAsString()));
    EXPECT_EQ(log.Count(std::string("ERROR, (CRegister::ProcessMsg) ") + row.logged), 1);
    EXPECT_EQ(TakeSent(conn), "");
    // A normal lookup on the same connection shows that the dropped frame was consumed whole and
    // the connection stayed open.
    Send(conn, LookupFrame("abc"));
    EXPECT_EQ(AnswerIn(TakeSent(conn)), "{\"des\":\"server not found\",\"result\":0}\n");
  }
}

TEST_F(RegisterDispatchTest, BodiesUpToFourMebibytesAreSentAndLargerOnesRefused) {
  const int conn = Connect();
  // GetStateResponse: key 0A, a 4-byte varint length, then the text.
  s2s::GetStateResponse largest;
  // One key byte, 4 length bytes and 4194299 of text make 4194304, exactly 4 MiB. The limit
  // applies to the body alone, so the frame may be 8 bytes longer: 4194312 is 0x400008, the length
  // field checked below.
  largest.set_val(std::string(4194299, 'v'));
  ASSERT_EQ(largest.ByteSizeLong(), 4194304u);
  EXPECT_TRUE(service.SendMsgToServer(conn, 8195, largest));
  const std::string sent = TakeSent(conn);
  ASSERT_EQ(sent.size(), 4194312u);
  EXPECT_EQ(sent.substr(0, 8), Bytes({0x08, 0x00, 0x40, 0x00, 0x03, 0x20, 0x00, 0x00}));

  s2s::GetStateResponse too_long;
  too_long.set_val(std::string(4194300, 'v'));
  EXPECT_FALSE(service.SendMsgToServer(conn, 8195, too_long));
  EXPECT_EQ(log.Count("ERROR, (CRegister::SendMsgToServer) message too long, len:4194305 "), 1);
  EXPECT_EQ(TakeSent(conn), "");
}

// The body is 0A 03 and the three letters, 5 bytes, so the length field is 13.
TEST_F(RegisterDispatchTest, LengthFieldIsTheEncodedSizePlusEight) {
  const int conn = Connect();
  s2s::GetStateRequest five_bytes;
  five_bytes.set_name("abc");
  EXPECT_TRUE(service.SendMsgToServer(conn, 8194, five_bytes));
  EXPECT_EQ(TakeSent(conn),
            Bytes({0x0D, 0x00, 0x00, 0x00, 0x02, 0x20, 0x00, 0x00, 0x0A, 0x03, 0x61, 0x62, 0x63}));
}

// A message with no field set encodes to zero bytes; it is turned down before the engine is
// called.
TEST_F(RegisterDispatchTest, EmptyMessageIsNotSent) {
  const int conn = Connect();
  EXPECT_FALSE(service.SendMsgToServer(conn, 8193, s2s::SetStateResponse()));
  EXPECT_TRUE(fake->send_calls().empty());
}

struct LostReply {
  const char* label;
  std::string frame;
  const char* logged;
};

TEST_F(RegisterDispatchTest, ReplyTheEngineRefusesIsLoggedOnceByItsHandler) {
  const std::vector<LostReply> cases = {
      {"report", ReportFrame("{}"), "ERROR, (CRegister::SetServerInfo) send msg to server error"},
      {"lookup", LookupFrame("x"), "ERROR, (CRegister::GetServerInfo) send msg to server error"},
  };
  // The setting stays in force for both rows, so neither reply can leave.
  fake->set_send_result(false);
  for (const LostReply& row : cases) {
    SCOPED_TRACE(row.label);
    log.Clear();
    Send(Connect(), row.frame);
    EXPECT_EQ(log.Count(row.logged), 1);
    EXPECT_EQ(log.Lines().size(), 2u) << "the accept line and the lost reply only";
  }
}

}  // namespace
}  // namespace register_test
