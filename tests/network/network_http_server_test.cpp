// The HTTP server on the engine's loop, over loopback with a plain-socket
// client: what a request hands the callback, replies whole and chunked,
// percent-decoding, and the bounds on what one client can make it hold.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fake_network.h"
#include "network/http_server.h"
#include "network_test_util.h"

namespace {

using network_test::ClientReader;
using network_test::CloseClient;
using network_test::Pass;
using network_test::PassAndRead;
using test_support::LogCapture;
using test_support::PumpUntil;

// The keys the callback looks up in every request's query.
const char* const kQueryKeys[] = {"name", "nul", "flag", "empty", "plus", "bad", "missing"};

// What the callback saw of one request.
struct Seen {
  std::string method;
  // Still percent-encoded and without the query: "/a%20b/c" for a target of "/a%20b/c?name=...".
  std::string raw_path;
  std::map<std::string, std::string> query;  // found keys only
  std::string header;                        // of X-Token, "(none)" when absent
  std::string body;
  // Address and port joined by a colon, with no brackets for IPv6, so a client on ::1 reads "::1:"
  // and its port.
  std::string peer;
};

// A server on its own engine; the callback records each request and answers
// it with `answer` (by default 200, text/plain, "hello").
struct Site {
  explicit Site(const HttpLimits& limits = HttpLimits()) : server(&engine, limits) {}

  // Port 0 lets the system choose, and server.port() gives the result. The server keeps `this` as
  // the callback's owner, so a Site must stay where it is once it listens.
  bool Listen(const std::string& host = "127.0.0.1") {
    std::string error;
    return server.Listen(host, 0, &OnRequest, this, &error);
  }

  static void OnRequest(void* owner, CHttpRequest* request) {
    auto* self = static_cast<Site*>(owner);
    Seen seen;
    seen.method = request->method();
    seen.raw_path = request->raw_path();
    for (const char* key : kQueryKeys) {
      std::string value;
      if (request->query(key, &value)) seen.query[key] = value;
    }
    const char* token = request->header("x-token");
    seen.header = token != nullptr ? token : "(none)";
    seen.body = request->body();
    seen.peer = request->peer();
    self->seen.push_back(seen);
    if (self->authorize) request->MarkAuthorized();
    if (self->answer) {
      self->answer(request);
    } else {
      request->Reply(200, "text/plain", "hello");
    }
  }

  CNetWork engine;
  CHttpServer server;
  std::vector<Seen> seen;
  std::function<void(CHttpRequest*)> answer;
  // Whether the callback marks each request's connection authorized.
  bool authorize = true;
};

// ParseResponse resets this on each attempt once the head is complete, so one object can serve
// several exchanges.
struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Parses one whole response at the start of `bytes`; false while it is
// incomplete. A body without a length ends with the stream (`eof`).
bool ParseResponse(const std::string& bytes, bool eof, Response* response) {
  const size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos || bytes.compare(0, 9, "HTTP/1.1 ") != 0) return false;
  *response = Response();
  // "HTTP/1.1 " is nine characters long, so the status code starts at offset 9, and atoi stops at
  // the space after it.
  response->status = std::atoi(bytes.c_str() + 9);
  size_t at = bytes.find("\r\n") + 2;
  // The last header's line break is the one at head_end, so after that line `at` is head_end + 2
  // and the loop stops.
  while (at < head_end) {
    const size_t end = bytes.find("\r\n", at);
    const std::string line = bytes.substr(at, end - at);
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    response->headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    at = end + 2;
  }
  at = head_end + 4;
  if (response->headers["transfer-encoding"] == "chunked") {
    while (true) {
      const size_t line_end = bytes.find("\r\n", at);
      if (line_end == std::string::npos) return false;
      // For "5\r\nhello\r\n" strtoul reads 5 and stops at the line break. The data starts two
      // bytes past line_end, and the next chunk 5 + 2 bytes after that, ten bytes on from `at`.
      const size_t size = std::strtoul(bytes.c_str() + at, nullptr, 16);
      if (bytes.size() < line_end + 2 + size + 2) return false;
      // The size check above has already made sure that the line break after the zero chunk is in
      // as well.
      if (size == 0) return true;
      response->body.append(bytes, line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
  }
  // Uses count because operator[] would insert an empty entry and make the header look present.
  if (response->headers.count("content-length") == 0) {
    response->body = bytes.substr(at);
    return eof;
  }
  const size_t length = std::strtoul(response->headers["content-length"].c_str(), nullptr, 10);
  if (bytes.size() < at + length) return false;
  response->body = bytes.substr(at, length);
  return true;
}

// Sends `request` on `client` and pumps until its whole response is in,
// or the server has closed the connection. False when no response came.
bool Exchange(CNetWork& engine, int client, const std::string& request, Response* response,
              std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  // Each call starts a new reader, so it must be used for one request at a time: bytes of a second
  // response arriving in the same read would be lost to the next call.
  if (!network_test::SendAll(client, request)) return false;
  ClientReader reader(client);
  // Every pass parses again from the first byte, so a response split over many reads needs no
  // saved state. The end of the stream also stops the pump, so a closed connection does not cost
  // the whole deadline.
  PumpUntil(
      PassAndRead(engine, reader),
      [&] { return ParseResponse(reader.bytes, reader.eof, response) || reader.eof; }, deadline);
  // The pump can also stop at the end of the stream or the deadline, so the answer comes from a
  // last parse and not from the pump's result.
  return ParseResponse(reader.bytes, reader.eof, response);
}

// The resolver's text for `code`, as a log line holds it: without the line
// break that ends Windows' texts.
std::string ResolverText(int code) {
  std::string text = evutil_gai_strerror(code);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

const char kPlainGet[] = "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n";

TEST(NetworkHttpServer, ARequestReachesTheCallbackWithItsFieldsAndItsReplyArrives) {
  struct Family {
    const char* label;
    const char* host;
  };
  const Family families[] = {{"IPv4 loopback", "127.0.0.1"}, {"IPv6 literal", "::1"}};
  for (const Family& family : families) {
    SCOPED_TRACE(family.label);
    // Moves on instead of skipping the test, so the IPv4 family still counts on a machine without
    // IPv6.
    if (std::string(family.host) == "::1" && !network_test::CanBindIpv6Loopback()) continue;
    Site site;
    ASSERT_TRUE(site.Listen(family.host));
    ASSERT_GT(site.server.port(), 0);
    const int client = network_test::ConnectClient(family.host, site.server.port());
    ASSERT_GE(client, 0);

    Response response;
    // One bad escape must not fail the request: "bad=%zz" only makes that key read as not found,
    // and the reply is still 200.
    ASSERT_TRUE(Exchange(site.engine, client,
                         "GET /a%20b/c?name=zone%2F1&nul=a%00b&flag&empty=&plus=a+b&bad=%zz "
                         "HTTP/1.1\r\nHost: t\r\nX-Token: secret\r\n\r\n",
                         &response));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers["content-type"], "text/plain");
    EXPECT_EQ(response.body, "hello");
    ASSERT_EQ(site.seen.size(), 1u);
    const Seen& get = site.seen[0];
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.raw_path, "/a%20b/c");
    // "a\0b" needs its length spelled out, since a plain literal would end at the NUL. "bad" and
    // "missing" are absent because their lookups fail.
    const std::map<std::string, std::string> query = {{"name", "zone/1"},
                                                      {"nul", std::string("a\0b", 3)},
                                                      {"flag", ""},
                                                      {"empty", ""},
                                                      {"plus", "a+b"}};
    EXPECT_EQ(get.query, query);
    EXPECT_EQ(get.header, "secret");
    EXPECT_EQ(get.body, "");
    EXPECT_EQ(get.peer,
              std::string(family.host) + ":" + std::to_string(network_test::LocalPort(client)));

    // The connection stays open for the next request.
    ASSERT_TRUE(Exchange(site.engine, client,
                         "POST /submit HTTP/1.1\r\nHost: t\r\nContent-Length: 7\r\n\r\npayload",
                         &response));
    EXPECT_EQ(response.status, 200);
    ASSERT_EQ(site.seen.size(), 2u);
    EXPECT_EQ(site.seen[1].method, "POST");
    EXPECT_EQ(site.seen[1].body, "payload");
    EXPECT_EQ(site.seen[1].header, "(none)");
    // Two requests but one connection, so the second was served on the first one's socket.
    EXPECT_EQ(site.server.connections(), 1);
    CloseClient(client);
    // The server learns that the client has left only while the engine is dispatched, so the count
    // drops some passes later.
    EXPECT_TRUE(PumpUntil(Pass(site.engine), [&] { return site.server.connections() == 0; }));
  }
}

TEST(NetworkHttpServer, AChunkedReplyOfOneMegabyteArrivesWhole) {
  // 16 chunks of 65536 bytes make 1048576. Each chunk is filled with its own letter, 'a' to 'p',
  // so a lost, repeated or swapped chunk changes the body.
  constexpr size_t kChunkBytes = 64 * 1024;
  constexpr int kChunks = 16;
  std::string expected;
  for (int i = 0; i < kChunks; ++i)
    expected += std::string(kChunkBytes, static_cast<char>('a' + i));
  Site site;
  // The callback queues all the chunks before it returns to the loop, so the server must hold what
  // the socket does not take at once.
  site.answer = [&](CHttpRequest* request) {
    request->BeginChunked(200, "application/octet-stream");
    for (int i = 0; i < kChunks; ++i)
      request->SendChunk(std::string_view(expected).substr(i * kChunkBytes, kChunkBytes));
    request->EndChunked();
  };
  ASSERT_TRUE(site.Listen());
  const int client = network_test::ConnectClient("127.0.0.1", site.server.port());
  ASSERT_GE(client, 0);
  Response response;
  ASSERT_TRUE(Exchange(site.engine, client, kPlainGet, &response, std::chrono::seconds(30)));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers["transfer-encoding"], "chunked");
  EXPECT_EQ(response.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(response.body.size(), expected.size());
  // Compared as a bool so that a mismatch does not print two megabytes; the size check above gives
  // the first hint.
  EXPECT_TRUE(response.body == expected);
  CloseClient(client);
}

TEST(NetworkHttpServer, PercentDecodingIsStrict) {
  struct Case {
    const char* label;
    std::string text;
    bool valid;
    std::string decoded;
  };
  const Case cases[] = {
      {"plain text", "zone-1_a.b~", true, "zone-1_a.b~"},
      {"escapes in either case", "a%2Fb%2fc", true, "a/b/c"},
      {"a NUL byte", "x%00y", true, std::string("x\0y", 3)},
      {"plus stays plus", "a+b", true, "a+b"},
      {"multibyte", "%E2%82%AC", true, "\xE2\x82\xAC"},
      {"empty", "", true, ""},
      {"not hex", "%G1", false, "unchanged"},
      {"lone percent", "%", false, "unchanged"},
      {"one digit at the end", "ab%4", false, "unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A failed decode must leave the output untouched: "ab%4" may not leave "ab" behind. For the
    // empty text, success must replace this value with "".
    std::string decoded = "unchanged";
    EXPECT_EQ(CHttpRequest::PercentDecode(c.text, &decoded), c.valid);
    EXPECT_EQ(decoded, c.decoded);
  }
}

TEST(NetworkHttpServer, RefusedRequestsNeverReachTheCallbackAndTheServerGoesOn) {
  HttpLimits limits;
  limits.max_header_bytes = 1024;
  limits.max_body_bytes = 1024;
  struct Case {
    const char* label;
    std::string request;
  };
  const Case cases[] = {
      {"headers over the limit",
       "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(4096, 'h') + "\r\n\r\n"},
      {"body over the limit",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b')},
      {"garbage", std::string("\x01\x02\x03 not a request at all\r\n\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new server for each case, so the count of seen requests starts at zero.
    Site site(limits);
    ASSERT_TRUE(site.Listen());
    const int client = network_test::ConnectClient("127.0.0.1", site.server.port());
    ASSERT_GE(client, 0);
    Response response;
    // Both outcomes are accepted: an error status, or a connection closed without a whole
    // response. What matters is that the callback never ran.
    if (Exchange(site.engine, client, c.request, &response)) {
      EXPECT_TRUE(response.status == 400 || response.status == 413 || response.status == 431)
          << response.status;
    }
    EXPECT_TRUE(site.seen.empty());
    CloseClient(client);

    // A second client on the same server shows that the refusal harmed only the connection it came
    // from.
    const int next = network_test::ConnectClient("127.0.0.1", site.server.port());
    ASSERT_GE(next, 0);
    ASSERT_TRUE(Exchange(site.engine, next, kPlainGet, &response));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(site.seen.size(), 1u);
    CloseClient(next);
  }
}

// Both open connections have sent an authorized request, so neither may
// be displaced: a new one past the cap is closed.
TEST(NetworkHttpServer, PastMaxConnectionsANewConnectionIsClosedAtOnce) {
  HttpLimits limits;
  limits.max_connections = 2;
  Site site(limits);
  ASSERT_TRUE(site.Listen());
  const int port = site.server.port();
  const int first = network_test::ConnectClient("127.0.0.1", port);
  const int second = network_test::ConnectClient("127.0.0.1", port);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  Response response;
  ASSERT_TRUE(Exchange(site.engine, first, kPlainGet, &response));
  ASSERT_TRUE(Exchange(site.engine, second, kPlainGet, &response));
  ASSERT_EQ(site.server.connections(), 2);

  for (int attempt = 0; attempt < 3; ++attempt) {
    const int refused = network_test::ConnectClient("127.0.0.1", port);
    ASSERT_GE(refused, 0);
    ClientReader reader(refused);
    ASSERT_TRUE(PumpUntil(PassAndRead(site.engine, reader), [&] { return reader.eof; }));
    EXPECT_TRUE(reader.bytes.empty());
    CloseClient(refused);
  }
  EXPECT_EQ(site.server.connections(), 2);

  // The connections already open are served as before.
  ASSERT_TRUE(Exchange(site.engine, first, kPlainGet, &response));
  EXPECT_EQ(response.status, 200);

  // Once one leaves, a new one is served.
  CloseClient(second);
  ASSERT_TRUE(PumpUntil(Pass(site.engine), [&] { return site.server.connections() == 1; }));
  const int later = network_test::ConnectClient("127.0.0.1", port);
  ASSERT_GE(later, 0);
  ASSERT_TRUE(Exchange(site.engine, later, kPlainGet, &response));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(site.seen.size(), 4u);
  CloseClient(first);
  CloseClient(later);
  EXPECT_TRUE(PumpUntil(Pass(site.engine), [&] { return site.server.connections() == 0; }));
}

TEST(NetworkHttpServer, AnIdleConnectionIsClosedAfterTheTimeOut) {
  HttpLimits limits;
  limits.idle_timeout_seconds = 1;
  Site site(limits);
  ASSERT_TRUE(site.Listen());
  // Taken before connecting, so the measured span covers the server's whole wait.
  const auto start = std::chrono::steady_clock::now();
  const int client = network_test::ConnectClient("127.0.0.1", site.server.port());
  ASSERT_GE(client, 0);
  ClientReader reader(client);
  ASSERT_TRUE(PumpUntil(PassAndRead(site.engine, reader), [&] { return reader.eof; }));
  // A time-out, not a refusal: the close waited for it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // The idle client is dropped without any response.
  EXPECT_TRUE(reader.bytes.empty());
  EXPECT_EQ(site.server.connections(), 0);
  CloseClient(client);
}

TEST(NetworkHttpServer, ListenFailuresCarryTheirReasonAndLogItOnce) {
  // Holds its port for the whole test, which is what makes the first case fail.
  Site taken;
  ASSERT_TRUE(taken.Listen());
#if defined(_WIN32)
  const int in_use = WSAEADDRINUSE;
#else
  const int in_use = EADDRINUSE;
#endif
  const char kUnresolvable[] = "name.invalid";
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The error code for an unknown name differs between systems, so the test asks the local
  // resolver and expects the server to report the same reason.
  const int resolve_error = getaddrinfo(kUnresolvable, "80", &hints, &found);
  if (found != nullptr) freeaddrinfo(found);
  ASSERT_NE(resolve_error, 0);

  struct Case {
    const char* label;
    std::string host;
    int port;
    std::string reason;
  };
  const Case cases[] = {
      {"port taken", "127.0.0.1", taken.server.port(), network_test::SocketErrorText(in_use)},
      {"name that does not resolve", kUnresolvable, 0, ResolverText(resolve_error)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts after `taken` is listening, so only the failing server's lines are counted.
    LogCapture log;
    Site site;
    std::string error;
    // Calls the server directly because Site::Listen drops the error text.
    EXPECT_FALSE(site.server.Listen(c.host, c.port, &Site::OnRequest, &site, &error));
    EXPECT_EQ(error, c.reason);
    EXPECT_EQ(site.server.port(), -1);
    // The match ends at the file name and its colon, so the source line number that follows is
    // left open.
    EXPECT_EQ(log.Count("ERROR, (CHttpServer::Listen) cannot listen on " + c.host + ":" +
                        std::to_string(c.port) + ": " + c.reason + " http_server.cpp:"),
              1);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
}

// Only a POST to a large-body target may carry more than max_body_bytes;
// on a kept connection the bound is the next request's own again.
TEST(NetworkHttpServer, ALargeBodyIsTakenOnlyByTheTargetsNamedForIt) {
  HttpLimits limits;
  limits.max_body_bytes = 1024;
  limits.large_body_targets = {"/big"};
  limits.large_body_bytes = 256 * 1024;
  const std::string large(200 * 1024, 'L');
  const auto post = [&](const std::string& target, const std::string& body) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  const struct {
    const char* label;
    std::string request;
    int status;
  } cases[] = {
      {"a large body to the target", post("/big", large), 200},
      {"a body over even the large bound", post("/big", std::string(300 * 1024, 'L')), 413},
      {"a large body elsewhere", post("/bigger", large), 413},
      {"a large body to the target with a query", post("/big?x=1", large), 413},
      {"a large body by another method",
       "PUT /big HTTP/1.1\r\nHost: t\r\nContent-Length: 204800\r\n\r\n" + large, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Site site(limits);
    ASSERT_TRUE(site.Listen());
    const int client = network_test::ConnectClient("127.0.0.1", site.server.port());
    ASSERT_GE(client, 0);
    Response response;
    if (Exchange(site.engine, client, c.request, &response)) {
      EXPECT_EQ(response.status, c.status);
    } else {
      EXPECT_NE(c.status, 200) << "closed without an answer";
    }
    EXPECT_EQ(site.seen.size(), c.status == 200 ? 1u : 0u);
    if (c.status == 200) {
      EXPECT_EQ(site.seen[0].body.size(), large.size());
      // The same connection, then a large body elsewhere: refused.
      if (Exchange(site.engine, client, post("/other", large), &response)) {
        EXPECT_EQ(response.status, 413);
      }
      EXPECT_EQ(site.seen.size(), 1u);
    }
    CloseClient(client);
  }
}

// Past the cap, a new connection displaces the oldest one that has not
// sent an authorized request; authorized ones are kept.
TEST(NetworkHttpServer, PastTheCapTheOldestUnauthorizedConnectionMakesRoom) {
  HttpLimits limits;
  limits.max_connections = 3;
  Site site(limits);
  ASSERT_TRUE(site.Listen());
  const int port = site.server.port();
  Response response;
  const int trusted = network_test::ConnectClient("127.0.0.1", port);
  ASSERT_GE(trusted, 0);
  ASSERT_TRUE(Exchange(site.engine, trusted, kPlainGet, &response));
  site.authorize = false;
  const int answered = network_test::ConnectClient("127.0.0.1", port);
  ASSERT_GE(answered, 0);
  ASSERT_TRUE(Exchange(site.engine, answered, kPlainGet, &response));
  const int silent = network_test::ConnectClient("127.0.0.1", port);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(PumpUntil(Pass(site.engine), [&] { return site.server.connections() == 3; }));

  // Oldest first: the unauthorized one that was answered, then the silent.
  const int victims[] = {answered, silent};
  std::vector<int> newcomers;
  for (const int victim : victims) {
    const int newcomer = network_test::ConnectClient("127.0.0.1", port);
    ASSERT_GE(newcomer, 0);
    newcomers.push_back(newcomer);
    ClientReader gone(victim);
    ASSERT_TRUE(PumpUntil(PassAndRead(site.engine, gone), [&] { return gone.eof; }));
    ASSERT_TRUE(Exchange(site.engine, newcomer, kPlainGet, &response));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(site.server.connections(), 3);
  }
  ASSERT_TRUE(Exchange(site.engine, trusted, kPlainGet, &response)) << "never displaced";
  EXPECT_EQ(response.status, 200);
  for (const int fd : {trusted, answered, silent, newcomers[0], newcomers[1]}) CloseClient(fd);
}

// A client that trickles its header a byte at a time is closed at the
// header deadline, however steadily it sends; a connection kept after an
// answer may wait past that deadline for its next request (the idle
// time-out governs it), and its next header is timed from its first byte.
TEST(NetworkHttpServer, AHeaderMustArriveWholeWithinTheDeadline) {
  HttpLimits limits;
  limits.header_deadline_seconds = 1;
  limits.idle_timeout_seconds = 30;
  Site site(limits);
  ASSERT_TRUE(site.Listen());
  const auto trickle = [&](int client) {
    ClientReader reader(client);
    const std::string header = "GET /slow HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(400, 'p');
    size_t sent = 0;
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const auto start = std::chrono::steady_clock::now();
    PumpUntil(
        [&] {
          site.engine.Dispatch(true);
          reader.Poll();
          const auto now = std::chrono::steady_clock::now();
          if (sent < header.size() && now - last >= std::chrono::milliseconds(100)) {
            network_test::SendNow(client, header.data() + sent, 1);
            ++sent;
            last = now;
          }
        },
        [&] { return reader.eof; }, std::chrono::seconds(20));
    EXPECT_TRUE(reader.eof);
    // Far below the idle time-out that each byte would renew.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_LT(sent, header.size());
  };

  const int fresh = network_test::ConnectClient("127.0.0.1", site.server.port());
  ASSERT_GE(fresh, 0);
  trickle(fresh);
  CloseClient(fresh);

  const int kept = network_test::ConnectClient("127.0.0.1", site.server.port());
  ASSERT_GE(kept, 0);
  Response response;
  ASSERT_TRUE(Exchange(site.engine, kept, kPlainGet, &response));
  ClientReader quiet(kept);
  PumpUntil(
      PassAndRead(site.engine, quiet), [&] { return quiet.eof; }, std::chrono::milliseconds(1500));
  EXPECT_FALSE(quiet.eof) << "a kept connection may rest past the header deadline";
  trickle(kept);
  CloseClient(kept);
  EXPECT_EQ(site.seen.size(), 1u);
}

// Framing that two parsers could read apart, in literal bytes: each is
// answered 400 by the server itself, never reaches the callback, and the
// connection closes. The rows after them are the same shapes made sound,
// which are served.
TEST(NetworkHttpServer, AmbiguousFramingIsRefused) {
  struct Case {
    const char* label;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"conflicting Content-Length",
       "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", 400},
      {"unknown Transfer-Encoding",
       "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"Transfer-Encoding beside Content-Length",
       "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"folded with a space", "GET /p HTTP/1.1\r\nHost: t\r\nX-A: one\r\n two\r\n\r\n", 400},
      {"folded with a tab", "GET /p HTTP/1.1\r\nHost: t\r\nX-A: one\r\n\ttwo\r\n\r\n", 400},
      {"folded with bare line feeds", "GET /p HTTP/1.1\nHost: t\nX-A: one\n two\n\n", 400},
      {"the same Content-Length twice",
       "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200},
      {"a chunked body",
       "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       200},
      {"a value with inner spaces", "GET /p HTTP/1.1\r\nHost: t\r\nX-A: one  two\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Site site;
    ASSERT_TRUE(site.Listen());
    const int client = network_test::ConnectClient("127.0.0.1", site.server.port());
    ASSERT_GE(client, 0);
    Response response;
    ASSERT_TRUE(Exchange(site.engine, client, c.request, &response));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(site.seen.size(), c.status == 200 ? 1u : 0u);
    if (c.status == 200) {
      EXPECT_EQ(site.seen[0].body, c.request.find("abc") != std::string::npos ? "abc" : "");
    } else {
      ClientReader rest(client);
      EXPECT_TRUE(PumpUntil(PassAndRead(site.engine, rest), [&] { return rest.eof; }));
    }
    CloseClient(client);
  }
}

// A folded header behind a sound request on the same connection: the first
// is served, the second refused.
TEST(NetworkHttpServer, AFoldedHeaderIsSeenInAPipelinedRequest) {
  Site site;
  ASSERT_TRUE(site.Listen());
  const int client = network_test::ConnectClient("127.0.0.1", site.server.port());
  ASSERT_GE(client, 0);
  ASSERT_TRUE(network_test::SendAll(
      client, std::string(kPlainGet) + "GET /p HTTP/1.1\r\nHost: t\r\nX-A: one\r\n two\r\n\r\n"));
  ClientReader reader(client);
  ASSERT_TRUE(PumpUntil(PassAndRead(site.engine, reader), [&] { return reader.eof; }));
  EXPECT_EQ(reader.bytes.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reader.bytes;
  EXPECT_NE(reader.bytes.find("HTTP/1.1 400 "), std::string::npos) << reader.bytes;
  EXPECT_EQ(site.seen.size(), 1u);
  CloseClient(client);
}

// A client with a small receive buffer, so that what it reads paces the
// server.
int SlowClient(int port) {
  const int fd = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
  if (fd < 0) return -1;
  const int buffer_bytes = 16 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer_bytes),
             sizeof(buffer_bytes));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
    CloseClient(fd);
    return -1;
  }
  return fd;
}

// An answer that takes three idle time-outs to read, its client taking a
// little at a time and sending nothing, arrives whole, as a plain reply
// and as a chunked one; one whose client stops reading is cut (no whole
// body) once its output has not moved for the idle time-out.
TEST(NetworkHttpServer, AnAnswerIsTimedByItsClientsProgressNotByItsLength) {
  constexpr size_t kBodyBytes = 16 << 20;
  const std::string body = network_test::Pattern(kBodyBytes);
  struct Case {
    const char* label;
    bool chunked;
    bool reads;
  };
  const Case cases[] = {
      {"a plain reply read slowly", false, true},
      {"a chunked reply read slowly", true, true},
      {"a plain reply not read", false, false},
      {"a chunked reply not read", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpLimits limits;
    limits.idle_timeout_seconds = 1;
    Site site(limits);
    site.answer = [&](CHttpRequest* request) {
      if (!c.chunked) {
        request->Reply(200, "application/octet-stream", body);
        return;
      }
      request->BeginChunked(200, "application/octet-stream");
      for (size_t at = 0; at < body.size(); at += 65536)
        request->SendChunk(std::string_view(body).substr(at, 65536));
      request->EndChunked();
    };
    ASSERT_TRUE(site.Listen());
    const int client = SlowClient(site.server.port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(network_test::SendAll(client, kPlainGet));
    const auto start = std::chrono::steady_clock::now();
    std::string received;
    bool eof = false;
    Response response;
    ClientReader socket(client);
    // About 5 MiB a second: three seconds for the body.
    PumpUntil(
        [&] {
          site.engine.Dispatch(true);
          const auto elapsed = std::chrono::steady_clock::now() - start;
          const size_t allowed =
              c.reads
                  ? static_cast<size_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) *
                        5 * 1024
                  : 4096;
          char chunk[16384];
          while (!eof && received.size() < allowed) {
            const size_t want = std::min(sizeof(chunk), allowed - received.size());
            const ssize_t n = socket.ReceiveNow(chunk, static_cast<int>(want));
            if (n > 0) {
              received.append(chunk, static_cast<size_t>(n));
            } else {
              if (n == 0 || !ClientReader::WouldBlock()) eof = true;
              break;
            }
          }
        },
        [&] {
          return eof || (c.reads ? ParseResponse(received, false, &response)
                                 : !site.seen.empty() && site.server.connections() == 0);
        },
        std::chrono::seconds(30));
    if (c.reads) {
      ASSERT_TRUE(ParseResponse(received, eof, &response)) << received.size() << " bytes";
      EXPECT_EQ(response.status, 200);
      EXPECT_TRUE(response.body == body) << response.body.size() << " bytes";
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    } else {
      EXPECT_EQ(site.server.connections(), 0);
      ClientReader rest(client);
      ASSERT_TRUE(PumpUntil(PassAndRead(site.engine, rest), [&] { return rest.eof; }));
      received += rest.bytes;
      EXPECT_FALSE(ParseResponse(received, false, &response)) << "cut, not ended";
      EXPECT_LT(received.size(), body.size());
    }
    CloseClient(client);
  }
}

// The server runs on the event loop of whichever engine it is given; an
// engine that runs none (the in-memory one) gets no server, with the reason
// and one line, and nothing is left listening.
TEST(NetworkHttpServer, AnEngineThatRunsNoEventLoopGetsNoServer) {
  LogCapture log;
  test_support::CFakeNetWork engine;
  CHttpServer server(&engine, HttpLimits());
  std::string error;
  EXPECT_FALSE(server.Listen("127.0.0.1", 0, &Site::OnRequest, nullptr, &error));
  EXPECT_EQ(error, "no event base");
  EXPECT_EQ(server.port(), -1);
  EXPECT_EQ(log.Count("ERROR, (CHttpServer::Listen) cannot listen on 127.0.0.1:0: no event base "
                      "http_server.cpp:"),
            1);
}

}  // namespace
