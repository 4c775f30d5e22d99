// Stream reassembly and slot bookkeeping of CServerConnection, driven
// through the controller's read callback on the in-memory engine; every
// dispatched lookup shows up as a reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "register_fixture.h"
#include "server_connection.h"

namespace register_test {
namespace {

// The lookup of "abc" as it travels, and the service's answer to it.
const std::string kLookupAbc =
    Bytes({0x0D, 0x00, 0x00, 0x00, 0x02, 0x20, 0x00, 0x00, 0x0A, 0x03, 0x61, 0x62, 0x63});
const std::string kNotFoundReply =
    Bytes({0x30, 0x00, 0x00, 0x00, 0x03, 0x20, 0x00, 0x00, 0x0A, 0x26}) +
    "{\"des\":\"server not found\",\"result\":0}\n";
constexpr const char* kOutOfRange =
    "ERROR, (CServerConnection::ReceiveData) msg out of range:1048576";

using ServerConnectionTest = RegisterFixture;

TEST_F(ServerConnectionTest, WorkedLookupFrameIsAnsweredWithItsExactBytes) {
  const int conn = Connect();
  Send(conn, kLookupAbc);
  EXPECT_EQ(TakeSent(conn), kNotFoundReply);
  EXPECT_EQ(fake->send_calls().size(), 1u);
}

TEST_F(ServerConnectionTest, FrameOneBytePerReadDecodesLikeOneRead) {
  const std::string frames = LookupFrame("abc") + ReportFrame("{}") + LookupFrame("");
  const int whole = Connect();
  const int bytewise = Connect();
  Send(whole, frames);
  for (char byte : frames) Send(bytewise, std::string(1, byte));
  EXPECT_FALSE(fake->Sent(whole).empty());
  EXPECT_EQ(fake->Sent(bytewise), fake->Sent(whole));
}

TEST_F(ServerConnectionTest, TwoFramesAndThreeHeaderBytesInOneRead) {
  const int conn = Connect();
  const std::string third = kLookupAbc;
  Send(conn, kLookupAbc + kLookupAbc + third.substr(0, 3));
  EXPECT_EQ(TakeSent(conn), kNotFoundReply + kNotFoundReply);
  Send(conn, third.substr(3));
  EXPECT_EQ(TakeSent(conn), kNotFoundReply);
}

TEST_F(ServerConnectionTest, ChunkEndingInsideHeaderWaitsForTheRest) {
  const int conn = Connect();
  for (std::size_t cut : {1u, 2u, 3u, 4u, 5u, 12u}) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    Send(conn, kLookupAbc.substr(0, cut));
    EXPECT_EQ(TakeSent(conn), "");
    Send(conn, kLookupAbc.substr(cut));
    EXPECT_EQ(TakeSent(conn), kNotFoundReply);
  }
}

TEST_F(ServerConnectionTest, FrameOfExactlyOneMebibyteIsAccepted) {
  // GetStateRequest body: 0A, a 3-byte varint, the name: 1 + 3 + 1048564.
  const std::string frame = LookupFrame(std::string(1048564, 'n'));
  ASSERT_EQ(frame.size(), 1048576u);
  EXPECT_EQ(frame.substr(0, 4), Bytes({0x00, 0x00, 0x10, 0x00}));
  const int conn = Connect();
  Send(conn, frame.substr(0, 65536));
  Send(conn, frame.substr(65536));
  EXPECT_EQ(AnswerIn(TakeSent(conn)), "{\"des\":\"server not found\",\"result\":0}\n");
  EXPECT_EQ(log.Count("msg out of range"), 0);
}

struct RefusedLength {
  const char* label;
  std::string header;
};

TEST_F(ServerConnectionTest, LengthOutOfRangeSticksUntilTheSlotIsFreed) {
  const std::vector<RefusedLength> cases = {
      {"one past the slot", Bytes({0x01, 0x00, 0x10, 0x00, 0x02, 0x20, 0x00, 0x00})},
      {"top bit set", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x20, 0x00, 0x00})},
      {"shorter than the header", Bytes({0x07, 0x00, 0x00, 0x00, 0x02, 0x20, 0x00, 0x00})},
      {"zero", Bytes({0x00, 0x00, 0x00, 0x00, 0x02, 0x20, 0x00, 0x00})},
  };
  for (const RefusedLength& row : cases) {
    SCOPED_TRACE(row.label);
    log.Clear();
    const int conn = Connect();
    // The chunk that completes the header is refused, and so is every later
    // one, however well formed.
    EXPECT_FALSE(
        CRegisterTestAccess::receive_slots(service).ReceiveData(conn, row.header.data(), 4));
    EXPECT_EQ(log.Count(kOutOfRange), 1);
    EXPECT_FALSE(
        CRegisterTestAccess::receive_slots(service).ReceiveData(conn, kLookupAbc.data(), 13));
    Send(conn, row.header.substr(4) + kLookupAbc);
    EXPECT_EQ(log.Count(kOutOfRange), 3);
    EXPECT_EQ(TakeSent(conn), "");

    // Closing frees the slot; the connection that gets it next decodes.
    fake->PeerClose(conn);
    const int next = Connect();
    Send(next, kLookupAbc);
    EXPECT_EQ(TakeSent(next), kNotFoundReply);
    fake->PeerClose(next);
  }
}

TEST_F(ServerConnectionTest, LengthOfEightReachesTheHandlerWithAnEmptyBody) {
  const int conn = Connect();
  Send(conn, Bytes({0x08, 0x00, 0x00, 0x00, 0x02, 0x20, 0x00, 0x00}) + kLookupAbc);
  EXPECT_EQ(log.Count("ERROR, (CRegister::GetServerInfo) ParseFromArray msg failed"), 1);
  EXPECT_EQ(TakeSent(conn), kNotFoundReply);
}

TEST_F(ServerConnectionTest, SlotsAreReusedFirstInFirstOut) {
  CServerConnection& slots = CRegisterTestAccess::receive_slots(service);
  const int first = Connect();
  const int second = Connect();
  const int third = Connect();
  EXPECT_EQ(slots.SlotOf(first), 0);
  EXPECT_EQ(slots.SlotOf(second), 1);
  EXPECT_EQ(slots.SlotOf(third), 2);
  fake->PeerClose(second);
  EXPECT_EQ(slots.SlotOf(second), -1);
  EXPECT_EQ(slots.SlotOf(Connect()), 3);
}

// The report of server `name` at address "a<i>", and the answer to its
// lookup.
std::string ReportOf(const std::string& name, int i) {
  return "{\"server\":\"" + name + "\",\"addr\":\"a" + std::to_string(i) + "\",\"state\":\"OPEN\"}";
}
std::string FoundAnswerOf(const std::string& name, int i) {
  return "{\"addr\":\"a" + std::to_string(i) + "\",\"port\":0,\"result\":1,\"server\":\"" + name +
         "\",\"state\":\"OPEN\"}\n";
}

TEST_F(ServerConnectionTest, GrowthByChunksKeepsHalfReceivedFramesAndTheFreeOrder) {
  // Each connection will look up its own server, so a frame that lost its
  // bytes, or two slots sharing memory, would get somebody else's answer
  // (or none). The first server's name is long enough for its half frame
  // to reach well past the first pages of its slot.
  constexpr int kConns = 150;
  std::vector<std::string> names;
  std::string reports;
  for (int i = 0; i < kConns; ++i) {
    names.push_back(i == 0 ? std::string(200000, 'L') : "s" + std::to_string(i));
    reports += ReportFrame(ReportOf(names.back(), i));
  }
  const int reporter = Connect();
  Send(reporter, reports);
  ASSERT_EQ(TakeSent(reporter).size(), 13u * kConns);
  // Its slot 0 goes to the back: the free list is 1..63, 0.
  fake->PeerClose(reporter);
  ASSERT_EQ(CRegisterTestAccess::receive_slots(service).slot_count(), 64);

  std::vector<int> conns;
  std::vector<std::string> rests;
  for (int i = 0; i < kConns; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    const std::string frame = LookupFrame(names[i]);
    conns.push_back(Connect());
    Send(conns.back(), frame.substr(0, frame.size() / 2));
    rests.push_back(frame.substr(frame.size() / 2));
    EXPECT_EQ(CRegisterTestAccess::receive_slots(service).SlotOf(conns.back()),
              i < 64 ? (i + 1) % 64 : i);
    EXPECT_EQ(CRegisterTestAccess::receive_slots(service).slot_count(), i < 64    ? 64
                                                                        : i < 128 ? 128
                                                                                  : 256);
  }
  // Indices added by the growth come before a slot freed after it.
  fake->PeerClose(conns[10]);
  EXPECT_EQ(CRegisterTestAccess::receive_slots(service).SlotOf(Connect()), kConns);

  for (int i = 0; i < kConns; ++i) {
    if (i == 10) continue;
    SCOPED_TRACE("connection " + std::to_string(i));
    Send(conns[i], rests[i]);
    EXPECT_EQ(AnswerIn(TakeSent(conns[i])), FoundAnswerOf(names[i], i));
  }
}

TEST_F(ServerConnectionTest, LargeFramesBackToBackDecodeAfterEachGivesItsPagesBack) {
  // A frame above 64 KiB gives its pages back once handled: the next frame
  // in the same chunk, large or small, must still arrive whole.
  const std::string first(100000, 'F');
  const std::string second(300000, 'S');
  Report(ReportOf(first, 1));
  Report(ReportOf(second, 2));
  Report(ReportOf("small", 3));
  const std::string lookup_first = LookupFrame(first);
  const int conn = Connect();
  Send(conn,
       lookup_first + LookupFrame(second) + LookupFrame("small") + lookup_first.substr(0, 70000));
  const HeldFrame held = CRegisterTestAccess::receive_slots(service).LargestPartialFrame();
  EXPECT_EQ(held.bytes, 70000);
  EXPECT_STREQ(held.addr, "127.0.0.1") << "the slot's own fields are kept";
  EXPECT_EQ(held.port, 40000);
  Send(conn, lookup_first.substr(70000));
  const std::string sent = TakeSent(conn);
  const std::string answers[] = {FoundAnswerOf(first, 1), FoundAnswerOf(second, 2),
                                 FoundAnswerOf("small", 3), FoundAnswerOf(first, 1)};
  std::size_t at = 0;
  for (const std::string& answer : answers) {
    ASSERT_GE(sent.size(), at + 4);
    const std::size_t length = static_cast<unsigned char>(sent[at]) |
                               static_cast<unsigned char>(sent[at + 1]) << 8 |
                               static_cast<unsigned char>(sent[at + 2]) << 16;
    EXPECT_EQ(AnswerIn(sent.substr(at, length)), answer);
    at += length;
  }
  EXPECT_EQ(at, sent.size());
}

struct HeldStep {
  const char* label;
  int conn;           // index into the test's four connections
  std::string bytes;  // delivered on it
  int64_t held;       // held_bytes() afterwards
};

TEST_F(ServerConnectionTest, HeldBytesAreThePartialFramesOfOpenSlotsExactly) {
  const std::string refused = Bytes({0x00, 0x00, 0x20, 0x00});
  const int conns[] = {Connect(), Connect(), Connect(), Connect()};
  const std::vector<HeldStep> steps = {
      {"ten bytes of a frame", 0, kLookupAbc.substr(0, 10), 10},
      {"three header bytes", 1, kLookupAbc.substr(0, 3), 13},
      {"a whole frame and five bytes", 2, kLookupAbc + kLookupAbc.substr(0, 5), 18},
      {"the first frame completed", 0, kLookupAbc.substr(10), 8},
      {"a refused length stays held", 3, refused, 12},
      {"refused bytes are not taken", 3, kLookupAbc, 12},
      {"the header completed, not the frame", 1, kLookupAbc.substr(3, 2), 14},
  };
  for (const HeldStep& step : steps) {
    SCOPED_TRACE(step.label);
    Send(conns[step.conn], step.bytes);
    EXPECT_EQ(CRegisterTestAccess::receive_slots(service).held_bytes(), step.held);
  }
  const HeldFrame largest = CRegisterTestAccess::receive_slots(service).LargestPartialFrame();
  EXPECT_EQ(largest.conn_id, conns[1]) << "five bytes, the lower conn_id of two";
  EXPECT_EQ(largest.bytes, 5);
  EXPECT_STREQ(largest.addr, "127.0.0.1");
  EXPECT_EQ(largest.port, 40000);

  fake->PeerClose(conns[2]);
  EXPECT_EQ(CRegisterTestAccess::receive_slots(service).held_bytes(), 9);
  fake->PeerClose(conns[3]);
  EXPECT_EQ(CRegisterTestAccess::receive_slots(service).held_bytes(), 5);
  Send(conns[1], kLookupAbc.substr(5));
  EXPECT_EQ(CRegisterTestAccess::receive_slots(service).held_bytes(), 0);
  EXPECT_EQ(CRegisterTestAccess::receive_slots(service).LargestPartialFrame().conn_id, -1);
}

TEST_F(ServerConnectionTest, UnknownConnectionsAreRefusedAndLogged) {
  CServerConnection& slots = CRegisterTestAccess::receive_slots(service);
  EXPECT_FALSE(slots.ReceiveData(77, kLookupAbc.data(), 13));
  EXPECT_TRUE(log.Contains("ERROR, (CServerConnection::ReceiveData) can not find conn_id:77 "));
  EXPECT_FALSE(slots.RemoveServer(78));
  EXPECT_TRUE(log.Contains("ERROR, (CServerConnection::RemoveServer) error conn_id:78 "));
  EXPECT_TRUE(fake->send_calls().empty());
}

TEST_F(ServerConnectionTest, AddingAConnectionTwiceKeepsItsSlotAndFrame) {
  CServerConnection& slots = CRegisterTestAccess::receive_slots(service);
  ASSERT_TRUE(slots.AddServer(5, "127.0.0.1", 1000));
  Send(5, kLookupAbc.substr(0, 6));
  EXPECT_TRUE(slots.AddServer(5, "127.0.0.1", 1001));
  EXPECT_EQ(slots.SlotOf(5), 0);
  // The index taken for the duplicate went back to the front.
  ASSERT_TRUE(slots.AddServer(6, "127.0.0.1", 1002));
  EXPECT_EQ(slots.SlotOf(6), 1);
  Send(5, kLookupAbc.substr(6));
  EXPECT_EQ(TakeSent(5), kNotFoundReply);
}

// The slots on their own, with a frame callback that records what it is
// handed and may close the connection it was called for.
class FrameRecorder {
 public:
  struct Frame {
    uint32_t msg_id;
    std::string body;
  };

  FrameRecorder() : slots_(&FrameRecorder::OnFrame, this, nullptr) {}

  static void OnFrame(void* owner, int32_t conn_id, uint32_t msg_id, const char* body,
                      int32_t length) {
    auto* self = static_cast<FrameRecorder*>(owner);
    // The handler sees the slot as it stands between frames.
    self->held_during_.push_back(self->slots_.held_bytes());
    self->frames_.push_back({msg_id, std::string(body, static_cast<size_t>(length))});
    if (static_cast<int>(self->frames_.size()) == self->close_at_frame_)
      self->slots_.RemoveServer(conn_id);
  }

  CServerConnection slots_;
  std::vector<Frame> frames_;
  std::vector<int64_t> held_during_;
  int close_at_frame_ = 0;  // 1-based; 0: never
};

std::string FrameOf(uint32_t msg_id, const std::string& body) {
  std::string frame(8, '\0');
  const uint32_t length = static_cast<uint32_t>(body.size() + 8);
  for (int i = 0; i < 4; ++i) {
    frame[i] = static_cast<char>(length >> (8 * i));
    frame[4 + i] = static_cast<char>(msg_id >> (8 * i));
  }
  return frame + body;
}

// However a stream is cut in two, each frame is handed once, whole, in
// order, and nothing stays held: a frame whole in its chunk goes straight
// from the chunk, one cut goes through the slot.
TEST(ServerConnectionFrames, EveryCutOfAStreamHandsTheSameFrames) {
  const std::string bodies[] = {"abc", "", std::string(300, 'x'), "z"};
  const uint32_t ids[] = {8194, 8192, 7, 8194};
  std::string stream;
  for (int i = 0; i < 4; ++i) stream += FrameOf(ids[i], bodies[i]);
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    FrameRecorder recorder;
    ASSERT_TRUE(recorder.slots_.AddServer(1, "127.0.0.1", 1000));
    EXPECT_TRUE(recorder.slots_.ReceiveData(1, stream.data(), static_cast<int32_t>(cut)));
    EXPECT_TRUE(recorder.slots_.ReceiveData(1, stream.data() + cut,
                                            static_cast<int32_t>(stream.size() - cut)));
    ASSERT_EQ(recorder.frames_.size(), 4u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(recorder.frames_[i].msg_id, ids[i]) << "frame " << i;
      EXPECT_TRUE(recorder.frames_[i].body == bodies[i]) << "frame " << i;
      EXPECT_EQ(recorder.held_during_[i], 0) << "frame " << i;
    }
    EXPECT_EQ(recorder.slots_.held_bytes(), 0);
  }
}

// A length out of range is refused the same way whether its header arrives
// whole after a frame or is completed by a later chunk.
TEST(ServerConnectionFrames, EveryCutBeforeARefusedLengthRefusesItOnce) {
  const std::string good = FrameOf(8194, "abc");
  const std::string stream = good + Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x20, 0x00, 0x00}) + good;
  for (size_t cut = 0; cut <= good.size() + 3; ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    FrameRecorder recorder;
    ASSERT_TRUE(recorder.slots_.AddServer(1, "127.0.0.1", 1000));
    EXPECT_TRUE(recorder.slots_.ReceiveData(1, stream.data(), static_cast<int32_t>(cut)));
    EXPECT_FALSE(recorder.slots_.ReceiveData(1, stream.data() + cut,
                                             static_cast<int32_t>(stream.size() - cut)));
    EXPECT_EQ(recorder.frames_.size(), 1u);
    EXPECT_EQ(recorder.slots_.refused_lengths(), 1u);
    EXPECT_EQ(recorder.slots_.stuck_connections(), 1);
    EXPECT_EQ(recorder.slots_.held_bytes(), 4);
  }
}

struct CloseCase {
  const char* label;
  std::vector<std::string> chunks;
  int close_at_frame;
  size_t handed;
};

// A handler that closes its connection ends the chunk there, whether its
// frame came straight from the chunk or was completed in the slot; the rest
// belongs to nobody, and the slot's next connection starts clean.
TEST(ServerConnectionFrames, HandlerClosingItsConnectionDropsTheRestOfTheChunk) {
  const std::string frame = FrameOf(8194, "abc");
  const std::vector<CloseCase> cases = {
      {"whole frames, closed at the second", {frame + frame + frame}, 2, 2},
      {"whole frames and a partial one, closed at the second",
       {frame + frame + frame.substr(0, 3)},
       2,
       2},
      {"a frame completed in the slot, closed there",
       {frame.substr(0, 5), frame.substr(5) + frame},
       1,
       1},
  };
  for (const CloseCase& row : cases) {
    SCOPED_TRACE(row.label);
    FrameRecorder recorder;
    recorder.close_at_frame_ = row.close_at_frame;
    ASSERT_TRUE(recorder.slots_.AddServer(1, "127.0.0.1", 1000));
    for (const std::string& chunk : row.chunks)
      EXPECT_TRUE(recorder.slots_.ReceiveData(1, chunk.data(), static_cast<int32_t>(chunk.size())));
    EXPECT_EQ(recorder.frames_.size(), row.handed);
    EXPECT_EQ(recorder.slots_.SlotOf(1), -1);
    EXPECT_EQ(recorder.slots_.held_bytes(), 0);

    recorder.close_at_frame_ = 0;
    ASSERT_TRUE(recorder.slots_.AddServer(2, "127.0.0.1", 1001));
    EXPECT_TRUE(recorder.slots_.ReceiveData(2, frame.data(), static_cast<int32_t>(frame.size())));
    EXPECT_EQ(recorder.frames_.size(), row.handed + 1);
  }
}

}  // namespace
}  // namespace register_test
