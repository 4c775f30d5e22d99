// The admin interface of the built service against a hostile local client:
// connections that trickle their header or sit silent while an operator
// needs the interface, request shapes that two parsers could read apart, a
// Host that names another site, a malformed query, a name too long for a
// request line, and a listing read so slowly that it outlasts the idle
// time-out.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "admin_client.h"
#include "admin_service.h"
#include "e2e_clients.h"
#include "json/json_text.h"
#include "raw_http.h"
#include "test_support.h"

namespace {

using admin_e2e::HttpConnection;
using admin_e2e::HttpReply;
using admin_e2e::ParseReply;
using test_support::AdminService;
using test_support::RawReportFrame;
using Peer = test_support::LockstepPeer;

constexpr const char kToken[] = "op3rator-T0ken";

// Holds the interface's connections as a hostile client would, on a thread
// of its own until stopped: `trickling` connections that send a header one
// byte at a time and `silent` ones that send nothing, each opened again as
// soon as the service closes it.
class SlotHog {
 public:
  SlotHog(int port, int trickling, int silent)
      : port_(port), trickling_(trickling), silent_(silent), thread_([this] { Run(); }) {}
  ~SlotHog() {
    stop_ = true;
    thread_.join();
  }
  int reopened() const { return reopened_; }

 private:
  struct Held {
    HttpConnection connection;
    bool trickles = false;
    size_t sent = 0;
  };

  void Open(Held* held) {
    held->connection.Connect(port_);
    held->sent = 0;
  }

  void Run() {
    const std::string header =
        "GET /v1/servers HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(100000, 'p');
    std::vector<Held> held(static_cast<size_t>(trickling_ + silent_));
    for (size_t i = 0; i < held.size(); ++i) {
      held[i].trickles = static_cast<int>(i) < trickling_;
      Open(&held[i]);
    }
    // Bounded, whatever the test does: a minute at most.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto next_byte = std::chrono::steady_clock::now();
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      const bool byte_due = std::chrono::steady_clock::now() >= next_byte;
      if (byte_due) next_byte += std::chrono::milliseconds(500);
      for (Held& one : held) {
        if (!one.connection.ReadSome(1, std::chrono::milliseconds(0))) {
          Open(&one);
          ++reopened_;
          continue;
        }
        if (one.trickles && byte_due && one.sent < header.size()) {
          one.connection.Send(header.substr(one.sent, 1));
          ++one.sent;
        }
      }
      // Paces the loop; it orders nothing.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  const int port_;
  const int trickling_;
  const int silent_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

// With every place held by connections that never send a whole request,
// each of an operator's requests is still answered, well within 2 s.
TEST(AdminGuardE2e, AnOperatorIsAnsweredWhileOthersHoldEveryConnection) {
  AdminService service;
  ASSERT_TRUE(service.Start(std::string("admin_token=") + kToken + "\n"));
  SlotHog hog(service.admin_port, 64, 64);
  // Let the hog fill the interface first: its connections are open once
  // the service has had to close some of them.
  ASSERT_TRUE(
      test_support::PumpUntil([] {}, [&] { return hog.reopened() > 0; }, std::chrono::seconds(20)));
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    regclient::CAdminClient client("127.0.0.1", service.admin_port, kToken, std::chrono::seconds(5),
                                   std::chrono::seconds(5));
    regclient::HttpResponse response;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Metrics(&response)) << client.error().text;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(response.status, 200);
    EXPECT_LT(took, std::chrono::seconds(2));
    if (took > slowest) slowest = took;
  }
  std::printf("10 operator requests beside %d reopened hostile connections, slowest %.1f ms\n",
              hog.reopened(), std::chrono::duration<double, std::milli>(slowest).count());
}

// Literal bytes on a connection of their own: what each is answered, and
// the error's JSON where the admin code answers it.
TEST(AdminGuardE2e, HostileShapesAreRefusedAndTheHostMustNameTheInterface) {
  AdminService service;
  ASSERT_TRUE(service.Start());
  const std::string port = std::to_string(service.admin_port);
  const struct {
    const char* label;
    std::string request;
    int status;
    const char* body;  // null: not checked
  } cases[] = {
      {"conflicting Content-Length",
       "POST /v1/servers/get HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n"
       "Content-Length: 2\r\n\r\nab",
       400, nullptr},
      {"an unknown Transfer-Encoding",
       "POST /v1/servers/get HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n", 400,
       nullptr},
      {"a folded header", "GET /healthz HTTP/1.1\r\nHost: localhost\r\nX-A: one\r\n two\r\n\r\n",
       400, nullptr},
      {"another site's name", "GET /v1/servers HTTP/1.1\r\nHost: rebound.example\r\n\r\n", 421,
       "{\"error\":\"the Host header does not name this interface\"}\n"},
      {"another site's name on the health check",
       "GET /healthz HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n\r\n", 421,
       "{\"error\":\"the Host header does not name this interface\"}\n"},
      {"no Host", "GET /healthz HTTP/1.1\r\n\r\n", 421,
       "{\"error\":\"the Host header does not name this interface\"}\n"},
      {"the configured address", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
       200, "ok\n"},
      {"localhost", "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "ok\n"},
      {"a malformed escape in the query",
       "GET /v1/servers?prefix=%ZZ HTTP/1.1\r\nHost: localhost\r\n\r\n", 400,
       "{\"error\":\"bad percent-encoding in the query\"}\n"},
      {"a malformed escape in a watch's query",
       "GET /v1/watch?prefix=a%2 HTTP/1.1\r\nHost: localhost\r\n\r\n", 400,
       "{\"error\":\"bad percent-encoding in the query\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpConnection connection;
    ASSERT_TRUE(connection.Connect(service.admin_port));
    ASSERT_TRUE(connection.Send(c.request));
    // Read until the whole answer is in (the connection may stay open).
    ASSERT_TRUE(test_support::PumpUntil(
        [&] { connection.ReadSome(65536, std::chrono::milliseconds(10)); },
        [&] {
          const HttpReply reply = ParseReply(connection.received());
          return reply.status != 0 &&
                 (reply.headers.count("content-length") == 0 ||
                  reply.body.size() == std::stoul(reply.headers.at("content-length")));
        },
        std::chrono::seconds(10)))
        << connection.received();
    const HttpReply reply = ParseReply(connection.received());
    EXPECT_EQ(reply.status, c.status) << connection.received();
    if (c.body != nullptr) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
  // With a token, the token is the guard: any Host is served.
  AdminService guarded;
  ASSERT_TRUE(guarded.Start(std::string("admin_token=") + kToken + "\n"));
  HttpConnection connection;
  ASSERT_TRUE(connection.Connect(guarded.admin_port));
  ASSERT_TRUE(connection.Send(std::string("GET /v1/servers HTTP/1.1\r\nHost: rebound.example\r\n"
                                          "Authorization: Bearer ") +
                              kToken + "\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(connection.ReadUntilClosed());
  EXPECT_EQ(ParseReply(connection.received()).status, 200) << connection.received();
}

// A name of 100 KiB, which a peer may report but no request line can
// carry, is read and deleted through the body forms.
TEST(AdminGuardE2e, ANameTooLongForARequestLineIsReadAndDeleted) {
  AdminService service;
  ASSERT_TRUE(service.Start());
  std::string name(100 * 1024, 'x');
  for (size_t i = 0; i < name.size(); i += 97) name[i] = static_cast<char>('a' + i % 26);
  Peer peer;
  ASSERT_TRUE(peer.Connect(service.port));
  ASSERT_TRUE(peer.Report(name));
  ASSERT_NE(peer.LookUp(name), test_support::kNotFoundAnswer);

  regclient::CAdminClient client("127.0.0.1", service.admin_port, "");
  regclient::HttpResponse response;
  ASSERT_TRUE(client.GetServer(name, &response)) << client.error().text;
  ASSERT_EQ(response.status, 200) << response.body.substr(0, 200);
  Json::Value record;
  ASSERT_TRUE(json_text::Parse(response.body, &record));
  EXPECT_TRUE(record["server"].asString() == name);

  ASSERT_TRUE(client.DeleteServer(name, &response)) << client.error().text;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(peer.LookUp(name), test_support::kNotFoundAnswer);
  ASSERT_TRUE(client.DeleteServer(name, &response)) << client.error().text;
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "{\"error\":\"server not found\"}\n");
}

// A listing of about 12 MB read at about 300 KB/s takes well over the idle
// time-out of 30 s; the client reads all the while, so the answer is not
// cut: it arrives whole, with its final chunk.
TEST(AdminGuardE2e, AListingReadSlowlyOutlastsTheIdleTimeOutAndArrivesWhole) {
  constexpr int kRecords = 6000;
  constexpr size_t kReadBytesPerSecond = 300 * 1024;
  AdminService service;
  ASSERT_TRUE(service.Start("loop=event\n"));
  Peer peer;
  ASSERT_TRUE(peer.Connect(service.port));
  const std::string pad(2000, 'p');
  std::string frames;
  char number[16];
  for (int i = 0; i < kRecords; ++i) {
    std::snprintf(number, sizeof(number), "%06d", i);
    frames += RawReportFrame("slow-" + std::string(number) + "-" + pad);
  }
  ASSERT_TRUE(peer.Exchange(frames, kRecords));

  HttpConnection reader;
  ASSERT_TRUE(reader.Connect(service.admin_port, 16 * 1024));
  ASSERT_TRUE(
      reader.Send("GET /v1/servers HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  bool open = true;
  while (open && std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const size_t allowed = static_cast<size_t>(elapsed.count()) * kReadBytesPerSecond / 1000;
    if (reader.received().size() < allowed) {
      open = reader.ReadSome(allowed - reader.received().size(), std::chrono::milliseconds(50));
    } else {
      // Paces the reader; it orders nothing.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("listing of %zu bytes read in %.1f s\n", reader.received().size(), seconds);
  EXPECT_GT(seconds, 32.0) << "the reading must outlast the idle time-out";
  const HttpReply reply = ParseReply(reader.received());
  ASSERT_EQ(reply.status, 200) << "cut: " << reader.received().size() << " bytes";
  Json::Value listing;
  ASSERT_TRUE(json_text::Parse(reply.body, &listing));
  EXPECT_EQ(listing["count"].asInt(), kRecords);
  EXPECT_EQ(listing["servers"].size(), static_cast<Json::ArrayIndex>(kRecords));
}

}  // namespace
