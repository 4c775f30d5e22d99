// The client library against peers that misbehave: nothing listening, a
// service that never answers, and replies that are not what was asked for;
// with several endpoints, which of those failures move the client on. The
// well-behaved service is covered end to end in tests/e2e, and several of
// them in reg_client_failover_test.cpp.
#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reg_client.h"
#include "register_fixture.h"
#include "test_support.h"

namespace {

using regclient::CRegClient;
using regclient::ErrorKind;
using register_test::Bytes;
using register_test::Frame;

constexpr std::chrono::milliseconds kShortTimeout{300};

// The peer's plain sockets, the same calls on each system.
using test_support::CloseSocket;
using Socket = test_support::SocketHandle;
using test_support::ReleaseListener;
using test_support::SendNoSignal;
using test_support::WakeAccept;

// Listens on 127.0.0.1, accepts one connection, waits for the first bytes
// of a request, writes `reply` and closes (or, with an empty reply, keeps
// the connection open and silent until the client closes it).
class CannedPeer {
 public:
  explicit CannedPeer(std::string reply) : reply_(std::move(reply)) {
    const test_support::LoopbackSocket listener = test_support::OpenLoopbackSocket(1);
    listen_fd_ = listener.handle;
    port_ = listener.port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedPeer() {
    WakeAccept(listen_fd_);  // an accept may still be waiting
    thread_.join();
    ReleaseListener(listen_fd_);
  }
  int port() const { return port_; }

 private:
  void Serve() {
    const Socket fd = accept(listen_fd_, nullptr, nullptr);
    if (fd == test_support::kNoSocket) return;
    char request[64];
    if (recv(fd, request, sizeof(request), 0) > 0 && !reply_.empty())
      SendNoSignal(fd, reply_.data(), reply_.size());
    // A silent peer holds the connection until the client gives up on it.
    if (reply_.empty())
      while (recv(fd, request, sizeof(request), 0) > 0) {
      }
    CloseSocket(fd);
  }

  std::string reply_;
  Socket listen_fd_;
  int port_ = 0;
  std::thread thread_;
};

TEST(RegClient, NothingListeningIsConnectionRefused) {
  CRegClient client("127.0.0.1", test_support::FreePort(), kShortTimeout);
  std::string answer;
  EXPECT_FALSE(client.GetState("x", &answer));
  EXPECT_EQ(client.error().kind, ErrorKind::kConnectionRefused);
  EXPECT_NE(client.error().text.find("connection refused"), std::string::npos)
      << client.error().text;
}

TEST(RegClient, SilentServiceTimesOut) {
  CannedPeer peer("");
  CRegClient client("127.0.0.1", peer.port(), kShortTimeout);
  uint32_t res = 0;
  EXPECT_FALSE(client.SetState("{}", &res));
  EXPECT_EQ(client.error().kind, ErrorKind::kTimeout);
  EXPECT_NE(client.error().text.find("timed out"), std::string::npos) << client.error().text;
}

struct BadReply {
  const char* label;
  std::string bytes;
  ErrorKind kind;
};

TEST(RegClient, RepliesThatAreNotLookupAnswersAreReported) {
  const std::string not_json = Bytes({0x0A, 0x01}) + "x";
  // 1001 levels: past the JSON library's own limit, where it would throw.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  const std::vector<BadReply> cases = {
      {"length field below the header", Bytes({0x03, 0x00, 0x00, 0x00, 0x03, 0x20, 0x00, 0x00}),
       ErrorKind::kMalformedReply},
      {"length field past 4 MiB", Bytes({0x09, 0x00, 0x40, 0x00, 0x03, 0x20, 0x00, 0x00}),
       ErrorKind::kMalformedReply},
      {"the report's reply id", Frame(8193, Bytes({0x0D, 0x01, 0x00, 0x00, 0x00})),
       ErrorKind::kMalformedReply},
      {"body not a GetStateResponse", Frame(8195, Bytes({0x08, 0x01})), ErrorKind::kMalformedReply},
      {"answer not JSON", Frame(8195, not_json), ErrorKind::kMalformedReply},
      {"answer nested deeper than any answer", Frame(8195, Bytes({0x0A, 0xD2, 0x0F}) + deep),
       ErrorKind::kMalformedReply},
      {"answer without result", Frame(8195, Bytes({0x0A, 0x02}) + "{}"),
       ErrorKind::kMalformedReply},
      {"closed inside the frame", Bytes({0x30, 0x00, 0x00, 0x00, 0x03, 0x20}),
       ErrorKind::kConnectionClosed},
  };
  for (const BadReply& row : cases) {
    SCOPED_TRACE(row.label);
    CannedPeer peer(row.bytes);
    CRegClient client("127.0.0.1", peer.port(), std::chrono::milliseconds(5000));
    std::string answer = "untouched";
    EXPECT_FALSE(client.GetState("x", &answer));
    EXPECT_EQ(client.error().kind, row.kind) << client.error().text;
    EXPECT_EQ(answer, "untouched");
  }
}

TEST(RegClient, AnswerIsReadIntoItsMembers) {
  const std::string json =
      "{\"addr\":\"h\",\"port\":7,\"result\":1,\"server\":\"s\",\"state\":\"OPEN\"}\n";
  CannedPeer peer(Frame(8195, Bytes({0x0A, static_cast<int>(json.size())}) + json));
  CRegClient client("127.0.0.1", peer.port(), std::chrono::milliseconds(5000));
  std::string answer;
  regclient::LookupAnswer members;
  ASSERT_TRUE(client.GetState("s", &answer, &members)) << client.error().text;
  EXPECT_EQ(answer, json);
  EXPECT_EQ(members.result, 1);
  EXPECT_EQ(members.addr, "h");
  EXPECT_EQ(members.port, 7);
  EXPECT_EQ(members.server, "s");
  EXPECT_EQ(members.state, "OPEN");
}

// The first endpoint fails in some way and the second answers a lookup.
struct FirstEndpointCase {
  const char* label;
  std::string first_reply;  // the first peer's reply; unused when refused
  bool first_listens;
  bool moves_on;
  ErrorKind kind;  // when it does not
};

TEST(RegClient, OnlyAFailureOnTheConnectionMovesToTheNextEndpoint) {
  const std::string json = "{\"des\":\"server not found\",\"result\":0}";
  const std::string answer = Frame(8195, Bytes({0x0A, static_cast<int>(json.size())}) + json);
  const std::vector<FirstEndpointCase> cases = {
      {"nothing listening", "", false, true, ErrorKind::kNone},
      {"never answers", "", true, true, ErrorKind::kNone},
      {"closes inside the frame", Bytes({0x30, 0x00, 0x00, 0x00, 0x03, 0x20}), true, true,
       ErrorKind::kNone},
      {"answers with the wrong reply", Frame(8193, Bytes({0x0D, 0x01, 0x00, 0x00, 0x00})), true,
       false, ErrorKind::kMalformedReply},
  };
  for (const FirstEndpointCase& row : cases) {
    SCOPED_TRACE(row.label);
    std::unique_ptr<CannedPeer> first;
    if (row.first_listens) first = std::make_unique<CannedPeer>(row.first_reply);
    const int first_port = first ? first->port() : test_support::FreePort();
    CannedPeer second(answer);
    CRegClient client({{"127.0.0.1", first_port}, {"127.0.0.1", second.port()}}, kShortTimeout);
    std::string text;
    EXPECT_EQ(client.GetState("x", &text), row.moves_on) << client.error().text;
    if (row.moves_on) {
      EXPECT_EQ(text, json);
      EXPECT_EQ(client.endpoint().port, second.port());
    } else {
      EXPECT_EQ(client.error().kind, row.kind) << client.error().text;
      EXPECT_EQ(client.endpoint().port, first_port);
    }
  }
}

TEST(RegClient, WhenEveryEndpointFailsTheErrorNamesEach) {
  CannedPeer silent("");
  const int refusing = test_support::FreePort();
  CRegClient client({{"127.0.0.1", refusing}, {"127.0.0.1", silent.port()}}, kShortTimeout);
  uint32_t res = 0;
  EXPECT_FALSE(client.SetState("{}", &res));
  const std::string refused = "127.0.0.1:" + std::to_string(refusing);
  const std::string timed_out = "127.0.0.1:" + std::to_string(silent.port());
  EXPECT_EQ(client.error().text, "all 2 endpoints failed: connection refused by " + refused +
                                     "; timed out waiting for the reply from " + timed_out);
  EXPECT_EQ(client.error().kind, ErrorKind::kTimeout);
  // Back where the call began, to try the endpoints in order next time.
  EXPECT_EQ(client.endpoint().port, refusing);
}

TEST(RegClient, AnEmptyEndpointListFailsEveryCall) {
  CRegClient client(std::vector<regclient::Endpoint>{}, kShortTimeout);
  std::string answer;
  EXPECT_FALSE(client.Connect());
  EXPECT_FALSE(client.GetState("x", &answer));
  EXPECT_EQ(client.error().kind, ErrorKind::kBadAddress);
  EXPECT_EQ(client.error().text, "no endpoint to connect to");
}

}  // namespace
