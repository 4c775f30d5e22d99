// The HTTP client against a fake server on loopback: each way a body is
// framed, the request it writes, the bounds and the deadline, replies that
// are not HTTP, and bodies read as they arrive or to their end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_http_server.h"
#include "http_client.h"
#include "http_stream.h"
#include "test_support.h"

namespace {

using regclient::CHttpClient;
using regclient::CHttpStream;
using regclient::ErrorKind;
using regclient::HttpRequest;
using regclient::HttpResponse;
using register_test::Chunked;
using register_test::FakeHttpServer;
using register_test::HttpReply;

// Generous limits for exchanges that are expected to finish; the tests about time-outs pass
// shorter ones.
constexpr std::chrono::milliseconds kConnectTimeout{5000};
constexpr std::chrono::milliseconds kReplyTimeout{5000};

// A body of `size` bytes that is not the same all through, so that a
// misplaced chunk shows.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // Steps of 7 run through all 26 letters before repeating, and i / 251 moves the run on by one
  // letter every 251 bytes, so that blocks 26 bytes apart are not all alike. Byte 0 is 'a', byte 1
  // is 'h' and byte 251 is 'q', where the steps alone would give 'p'.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

// Runs one exchange with a server made for it. The error is copied out because the client that
// holds it ends with this call; the client is declared after the server and so goes first, which
// lets the server's thread finish.
bool Exchange(const std::string& reply, HttpResponse* response, regclient::ClientError* error,
              std::chrono::milliseconds reply_timeout = kReplyTimeout) {
  FakeHttpServer server(reply);
  CHttpClient client("127.0.0.1", server.port(), kConnectTimeout, reply_timeout);
  const bool answered = client.Exchange(HttpRequest{}, response);
  *error = client.error();
  return answered;
}

struct BodyCase {
  const char* label;
  std::string reply;
  int status;
  std::string body;
};

TEST(HttpClient, ReadsEveryFramingOfTheBody) {
  const std::string large = Pattern(1000000);
  // The third row's size "A" is 10 in hexadecimal, and neither its "x=y" nor its trailer may turn
  // up in the body. The large body starts with a chunk of 1 byte, followed by 65536 and 4093 in
  // turn, so that size lines fall at uneven places in what the client reads.
  const std::vector<BodyCase> cases = {
      {"Content-Length", HttpReply(200, "OK", "Content-Length: 5\r\n", "hello"), 200, "hello"},
      {"Content-Length with bytes past it", HttpReply(200, "OK", "content-length: 2\r\n", "hello"),
       200, "he"},
      {"several chunks, an extension and a trailer",
       HttpReply(200, "OK", "Transfer-Encoding: chunked\r\n",
                 "3;x=y\r\nabc\r\n1\r\nd\r\nA\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n"),
       200, "abcd0123456789"},
      {"a 1 MB body in chunks",
       HttpReply(200, "OK", "Transfer-Encoding: Chunked\r\n", Chunked(large, {1, 65536, 4093})),
       200, large},
      {"until the server closes", HttpReply(200, "OK", "", "to the end"), 200, "to the end"},
      {"lines ended by LF alone", "HTTP/1.0 200 OK\nContent-Length: 2\n\nok", 200, "ok"},
      {"no body after 204", HttpReply(204, "No Content", "", "ignored"), 204, ""},
      {"401 is a response",
       HttpReply(401, "Unauthorized", "Content-Length: 24\r\n", "{\"error\":\"unauthorized\"}"),
       401, "{\"error\":\"unauthorized\"}"},
  };
  for (const BodyCase& row : cases) {
    SCOPED_TRACE(row.label);
    HttpResponse response;
    regclient::ClientError error;
    ASSERT_TRUE(Exchange(row.reply, &response, &error)) << error.text;
    EXPECT_EQ(response.status, row.status);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not a megabyte of text.
    EXPECT_TRUE(response.body == row.body) << response.body.size() << " bytes";
  }
}

TEST(HttpClient, FindsHeadersWhateverTheirCase) {
  HttpResponse response;
  regclient::ClientError error;
  // The value is sent with two blanks before it and one after, and must come back as "7". The
  // reason holds a blank as well, so it has to be read to the end of the line and not to the next
  // blank.
  ASSERT_TRUE(Exchange(HttpReply(200, "Fine Thanks", "X-Count:  7 \r\ncontent-length: 0\r\n", ""),
                       &response, &error))
      << error.text;
  EXPECT_EQ(response.reason, "Fine Thanks");
  // Header gives a pointer, null when there is no such header, so this has to stop the test before
  // the value is read through it.
  ASSERT_NE(response.Header("x-COUNT"), nullptr);
  EXPECT_EQ(*response.Header("x-COUNT"), "7");
  EXPECT_EQ(response.Header("X-Missing"), nullptr);
}

struct BadCase {
  const char* label;
  std::string reply;
  ErrorKind kind;
  const char* says;  // found in the error's text
};

TEST(HttpClient, RefusesRepliesOutsideItsBounds) {
  const std::string big_header = "X-Big: " + std::string(70000, 'h') + "\r\n";
  // Both size rows go one byte over the bound: 268435457 in decimal and 10000001 in hexadecimal
  // are the same number. Neither body is sent, so the refusal has to come from the announced size;
  // waiting for the bytes would end in kConnectionClosed when the server closes.
  const std::vector<BadCase> cases = {
      {"not HTTP", "SSH-2.0-server\r\n\r\n", ErrorKind::kMalformedReply, "status line"},
      {"status of two digits", "HTTP/1.1 20 OK\r\n\r\n", ErrorKind::kMalformedReply, "status line"},
      {"a header line without a colon", HttpReply(200, "OK", "Broken\r\n", ""),
       ErrorKind::kMalformedReply, "bad header line"},
      {"a header section over 64 KiB", HttpReply(200, "OK", big_header, ""),
       ErrorKind::kMalformedReply, "header section over 65536 bytes"},
      {"Content-Length over 256 MiB", HttpReply(200, "OK", "Content-Length: 268435457\r\n", ""),
       ErrorKind::kMalformedReply, "body over 268435456 bytes"},
      {"Content-Lengths that differ",
       HttpReply(200, "OK", "Content-Length: 1\r\nContent-Length: 2\r\n", "ab"),
       ErrorKind::kMalformedReply, "bad Content-Length"},
      {"a chunk over 256 MiB",
       HttpReply(200, "OK", "Transfer-Encoding: chunked\r\n", "10000001\r\n"),
       ErrorKind::kMalformedReply, "body over 268435456 bytes"},
      {"a chunk size that is not hexadecimal",
       HttpReply(200, "OK", "Transfer-Encoding: chunked\r\n", "zz\r\n"), ErrorKind::kMalformedReply,
       "bad chunk size"},
      {"a chunk longer than its size",
       HttpReply(200, "OK", "Transfer-Encoding: chunked\r\n", "1\r\nabc\r\n0\r\n\r\n"),
       ErrorKind::kMalformedReply, "chunk longer than its size"},
      {"a compressed coding", HttpReply(200, "OK", "Transfer-Encoding: gzip\r\n", "x"),
       ErrorKind::kMalformedReply, "transfer coding"},
      {"closed inside the headers", "HTTP/1.1 200 OK\r\nContent-", ErrorKind::kConnectionClosed,
       "before a whole reply"},
      {"closed inside the body", HttpReply(200, "OK", "Content-Length: 10\r\n", "abc"),
       ErrorKind::kConnectionClosed, "before a whole reply"},
      {"closed inside a chunk", HttpReply(200, "OK", "Transfer-Encoding: chunked\r\n", "5\r\nab"),
       ErrorKind::kConnectionClosed, "before a whole reply"},
  };
  for (const BadCase& row : cases) {
    SCOPED_TRACE(row.label);
    HttpResponse response;
    // The -1 shows whether a failed exchange wrote to the response. Several rows have a good
    // status line with 200 and fail only later, and even then the caller's object must stay as it
    // was.
    response.status = -1;
    regclient::ClientError error;
    EXPECT_FALSE(Exchange(row.reply, &response, &error));
    EXPECT_EQ(error.kind, row.kind) << error.text;
    // The kind alone does not tell the malformed replies apart; the text shows that the reply was
    // refused for the reason the row is about.
    EXPECT_NE(error.text.find(row.says), std::string::npos) << error.text;
    EXPECT_EQ(response.status, -1);
  }
}

TEST(HttpClient, SilentServerMissesTheReplyDeadline) {
  HttpResponse response;
  regclient::ClientError error;
  // An empty reply makes the server read the request and then stay silent without closing, so only
  // the client's limit of 300 ms can end the exchange.
  EXPECT_FALSE(Exchange("", &response, &error, std::chrono::milliseconds(300)));
  EXPECT_EQ(error.kind, ErrorKind::kTimeout);
  EXPECT_NE(error.text.find("timed out"), std::string::npos) << error.text;
}

TEST(HttpClient, WritesTheRequestLineHostTokenHeadersAndClose) {
  struct Case {
    const char* label;
    std::string token;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string lines;  // between Host and Connection
  };
  const std::vector<Case> cases = {
      {"with a token", "s3cr3t-T0k3n", {}, "Authorization: Bearer s3cr3t-T0k3n\r\n"},
      {"without one", "", {}, ""},
      {"further headers in their order, after the token",
       "t",
       {{"Last-Event-ID", "43"}, {"X-Trace", "a b\t"}, {"X-Empty", ""}},
       "Authorization: Bearer t\r\nLast-Event-ID: 43\r\nX-Trace: a b\t\r\nX-Empty: \r\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    FakeHttpServer server(HttpReply(200, "OK", "Content-Length: 0\r\n", ""));
    CHttpClient client("127.0.0.1", server.port());
    HttpRequest request;
    request.method = "DELETE";
    // The target is already encoded and must go out as it is; encoding it again would turn "%2F"
    // into "%252F".
    request.target = "/v1/servers/a%2Fb?x=1";
    request.bearer_token = row.token;
    request.headers = row.headers;
    HttpResponse response;
    ASSERT_TRUE(client.Exchange(request, &response)) << client.error().text;
    // The whole request is compared, so an added header or a changed order fails as well. No wait
    // is needed: the server stores the request before it answers, and Exchange has returned with
    // the answer.
    EXPECT_EQ(server.request(), "DELETE /v1/servers/a%2Fb?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(server.port()) + "\r\n" + row.lines +
                                    "Connection: close\r\n\r\n");
  }
}

// A body goes as it is, NUL bytes and all, framed by its length; a POST
// without one still says its length is 0.
TEST(HttpClient, SendsABodyWithItsLength) {
  // The first body is given with its length of 5, since a plain literal would end at the NUL. The
  // second, 102400 bytes, is far larger than the 4096 bytes the server takes in one read, so it
  // arrives in many parts.
  const struct {
    const char* label;
    const char* method;
    std::string body;
    std::string framing;
  } cases[] = {
      {"a name with a NUL byte", "POST", std::string("a\0b\r\n", 5), "Content-Length: 5\r\n"},
      {"a long name", "POST", std::string(100 * 1024, 'n'), "Content-Length: 102400\r\n"},
      {"a POST without a body", "POST", "", "Content-Length: 0\r\n"},
      {"a GET without a body", "GET", "", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    FakeHttpServer server(HttpReply(200, "OK", "Content-Length: 0\r\n", ""));
    CHttpClient client("127.0.0.1", server.port());
    HttpRequest request;
    request.method = row.method;
    request.target = "/v1/servers/get";
    request.body = row.body;
    HttpResponse response;
    ASSERT_TRUE(client.Exchange(request, &response)) << client.error().text;
    // On a failure only the first 200 bytes are printed, enough for the head without the long
    // body.
    EXPECT_TRUE(server.request() == std::string(row.method) +
                                        " /v1/servers/get HTTP/1.1\r\nHost: " + "127.0.0.1:" +
                                        std::to_string(server.port()) + "\r\n" + row.framing +
                                        "Connection: close\r\n\r\n" + row.body)
        << server.request().substr(0, 200);
  }
}

// A body that keeps coming is read to its end though the whole takes
// longer than the reply time-out; one that stops is given up at it.
TEST(HttpClient, TheReplyTimeOutCountsSilenceNotTheWholeBody) {
  const std::string body = Pattern(64 * 1024);
  // 1600 ms over 8 pieces makes pauses of 200 ms, half the client's limit of 400 ms, while the
  // last piece comes only after seven pauses, about 1400 ms. A limit on the whole reply would fail
  // here; one that starts again with each arrival does not.
  FakeHttpServer server(
      HttpReply(200, "OK", "Content-Length: " + std::to_string(body.size()) + "\r\n", body),
      std::chrono::milliseconds(1600));
  CHttpClient client("127.0.0.1", server.port(), kConnectTimeout, std::chrono::milliseconds(400));
  HttpResponse response;
  ASSERT_TRUE(client.Exchange(HttpRequest{}, &response)) << client.error().text;
  EXPECT_TRUE(response.body == body);
}

TEST(HttpClient, SendsNothingThatWouldBreakTheRequest) {
  struct Case {
    const char* label;
    // The braces in the rows fill it in the order method, target, bearer token, headers, body.
    HttpRequest request;
  };
  // The rows with "s3cr3t" put it where a token or header value, possibly private, would stand.
  // The last four name headers the client itself is responsible for, in one row in small letters,
  // so the comparison must not depend on case.
  const std::vector<Case> cases = {
      {"a line feed in the token", {"GET", "/", "s3cr3t\r\nX-Evil: 1", {}, ""}},
      {"a space in the target", {"GET", "/a b", "", {}, ""}},
      {"a target that is not a path", {"GET", "v1", "", {}, ""}},
      {"a method in small letters", {"get", "/", "", {}, ""}},
      {"a line feed in a header's value", {"GET", "/", "", {{"X-Id", "s3cr3t\r\nX-Evil: 1"}}, ""}},
      {"a byte past ASCII in a header's value", {"GET", "/", "", {{"X-Id", "s3cr3t\xE9"}}, ""}},
      {"a header name that is not a token", {"GET", "/", "", {{"X Id", "s3cr3t"}}, ""}},
      {"an empty header name", {"GET", "/", "", {{"", "s3cr3t"}}, ""}},
      {"the client's own Host", {"GET", "/", "", {{"host", "s3cr3t"}}, ""}},
      {"the client's own Connection", {"GET", "/", "", {{"Connection", "keep-alive"}}, ""}},
      {"a length for a body there is not", {"GET", "/", "", {{"Content-Length", "5"}}, ""}},
      {"a coding for a body there is not",
       {"GET", "/", "", {{"Transfer-Encoding", "chunked"}}, ""}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    // Nothing listens: the request is refused before any connection.
    CHttpClient client("127.0.0.1", test_support::FreePort());
    HttpResponse response;
    // The result alone would prove little, since a request that was let through would fail as well
    // with nobody listening; the kind checked next tells that the request itself was refused.
    EXPECT_FALSE(client.Exchange(row.request, &response));
    EXPECT_EQ(client.error().kind, ErrorKind::kBadAddress) << client.error().text;
    // An error's text may be printed or logged, so it must not repeat the value it complains
    // about.
    EXPECT_EQ(client.error().text.find("s3cr3t"), std::string::npos) << client.error().text;
  }
}

// The chunks of a body that has not ended yet.
std::string WithoutLastChunk(const std::string& chunked) {
  // Takes off the 5 bytes with which Chunked ends its result: "2\r\nhi\r\n0\r\n\r\n" becomes
  // "2\r\nhi\r\n". The chunks left are complete, so a reader finds no error and can only wait for
  // more.
  return chunked.substr(0, chunked.size() - std::string("0\r\n\r\n").size());
}

struct StreamCase {
  const char* label;
  std::string reply;
  FakeHttpServer::AfterResponse after;
  std::string body;
  CHttpStream::Piece last;  // what Read answers once the body is in
  ErrorKind kind;           // for kFailed
};

TEST(HttpStream, HandsOverTheBodyAsItArrivesAndSaysHowItEnds) {
  using Piece = CHttpStream::Piece;
  constexpr auto kClose = FakeHttpServer::AfterResponse::kClose;
  constexpr auto kHold = FakeHttpServer::AfterResponse::kHoldOpen;
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string body = Pattern(200000);
  // Where the server holds the connection, kEnded has to come from the length or the last chunk,
  // as no close will follow. Only the reply with neither needs the close to mark its end. Both
  // failing rows expect "ab", so bytes that came before the fault are still handed over.
  const std::vector<StreamCase> cases = {
      {"chunks that go on",
       HttpReply(200, "OK", chunked, WithoutLastChunk(Chunked(body, {7, 4096}))), kHold, body,
       Piece::kIdle, ErrorKind::kNone},
      {"chunks to the last one", HttpReply(200, "OK", chunked, Chunked(body, {5000})), kHold, body,
       Piece::kEnded, ErrorKind::kNone},
      {"a body up to the close", HttpReply(200, "OK", "", body), kClose, body, Piece::kEnded,
       ErrorKind::kNone},
      {"a Content-Length", HttpReply(200, "OK", "Content-Length: 5\r\n", "hello"), kHold, "hello",
       Piece::kEnded, ErrorKind::kNone},
      {"closed in the middle of a chunk", HttpReply(200, "OK", chunked, "5\r\nab"), kClose, "ab",
       Piece::kFailed, ErrorKind::kConnectionClosed},
      {"a bad chunk size", HttpReply(200, "OK", chunked, "2\r\nab\r\nzz\r\n"), kHold, "ab",
       Piece::kFailed, ErrorKind::kMalformedReply},
  };
  for (const StreamCase& row : cases) {
    SCOPED_TRACE(row.label);
    // Declared before the client and the stream so that it is destroyed after them; with a held
    // connection its thread ends only once they have closed.
    FakeHttpServer server(row.reply, row.after);
    CHttpClient client("127.0.0.1", server.port(), kConnectTimeout, kReplyTimeout);
    CHttpStream stream;
    HttpResponse head;
    ASSERT_TRUE(client.OpenStream(HttpRequest{}, &head, &stream)) << client.error().text;
    EXPECT_EQ(head.status, 200);
    std::string received;
    Piece piece = Piece::kGoesOn;
    // Bounds the loop, so that a stream that never reaches its expected state fails the checks
    // below and does not hang the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // kIdle says only that nothing came within the wait, so it ends the loop only when the whole
    // body is in. For the chunks that go on, the read after the last bytes waits 200 ms, answers
    // kIdle and stops it; kEnded and kFailed stop it at any time.
    while (
        std::chrono::steady_clock::now() < until &&
        (piece == Piece::kGoesOn || (piece == Piece::kIdle && received.size() < row.body.size())))
      piece = stream.Read(std::chrono::milliseconds(200), &received);
    // The sizes are checked first because the comparison of the texts reports only true or false.
    EXPECT_EQ(received.size(), row.body.size());
    EXPECT_TRUE(received == row.body);
    // Cast to int so that a failure shows plain numbers for the scoped enum.
    EXPECT_EQ(static_cast<int>(piece), static_cast<int>(row.last)) << stream.error().text;
    EXPECT_EQ(stream.error().kind, row.kind) << stream.error().text;
    // A further read must give the same answer: an ended or failed stream does not go back to
    // kIdle, and one that is merely waiting does not turn into a failure.
    EXPECT_EQ(static_cast<int>(stream.Read(std::chrono::milliseconds(50), &received)),
              static_cast<int>(row.last))
        << "it stays so";
  }
}

TEST(HttpStream, ReadsTheRestOfABodyToItsEndWithinTheWait) {
  using Piece = CHttpStream::Piece;
  constexpr auto kClose = FakeHttpServer::AfterResponse::kClose;
  constexpr auto kHold = FakeHttpServer::AfterResponse::kHoldOpen;
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    const char* label;
    std::string reply;
    FakeHttpServer::AfterResponse after;
    // What ReadToEnd is to return: true only if the body's own framing says that it is complete.
    bool whole;
    std::string body;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"a Content-Length", HttpReply(503, "Busy", "Content-Length: 5\r\n", "hello"), kHold, true,
       "hello", ErrorKind::kNone},
      {"chunks to the last one", HttpReply(503, "Busy", chunked, Chunked("hello", {2})), kHold,
       true, "hello", ErrorKind::kNone},
      {"chunks that go on", HttpReply(503, "Busy", chunked, "2\r\nhe\r\n"), kHold, false, "he",
       ErrorKind::kTimeout},
      {"closed before its length", HttpReply(503, "Busy", "Content-Length: 9\r\n", "hel"), kClose,
       false, "hel", ErrorKind::kConnectionClosed},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    FakeHttpServer server(row.reply, row.after);
    CHttpClient client("127.0.0.1", server.port(), kConnectTimeout, kReplyTimeout);
    CHttpStream stream;
    HttpResponse head;
    ASSERT_TRUE(client.OpenStream(HttpRequest{}, &head, &stream)) << client.error().text;
    // An error status still opens the stream, so that the caller can read the body that explains
    // it.
    EXPECT_EQ(head.status, 503);
    std::string body;
    // Bytes received before a failure are kept: "he" and "hel" must be there although the result
    // is false. The held chunks never end, so that row takes the full 300 ms; the rows that come
    // to their end do not depend on the server closing.
    EXPECT_EQ(stream.ReadToEnd(std::chrono::milliseconds(300), &body), row.whole);
    EXPECT_EQ(body, row.body);
    EXPECT_EQ(stream.error().kind, row.kind) << stream.error().text;
    // Running out of time here ends the stream for good: the next read answers kFailed, where a
    // plain Read that met silence answers kIdle and may be repeated.
    EXPECT_EQ(static_cast<int>(stream.Read(std::chrono::milliseconds(10), &body)),
              static_cast<int>(row.whole ? Piece::kEnded : Piece::kFailed))
        << "the body is over";
  }
}

TEST(HttpStream, AReplyThatIsNotHttpOpensNoStream) {
  FakeHttpServer server("SSH-2.0-server\r\n\r\n");
  CHttpClient client("127.0.0.1", server.port(), kConnectTimeout, kReplyTimeout);
  CHttpStream stream;
  HttpResponse head;
  // The cause is found in the client's error, as there is no opened stream to ask.
  EXPECT_FALSE(client.OpenStream(HttpRequest{}, &head, &stream));
  EXPECT_EQ(client.error().kind, ErrorKind::kMalformedReply) << client.error().text;
  std::string body;
  // A stream that was never opened can still be read; it answers kFailed, so a caller's read loop
  // ends.
  EXPECT_TRUE(stream.Read(std::chrono::milliseconds(10), &body) == CHttpStream::Piece::kFailed);
}

TEST(HttpPercentEncode, EncodesEveryByteButTheUnreserved) {
  struct Case {
    const char* label;
    std::string text;
    std::string encoded;
  };
  // Encoding goes byte by byte with capital hexadecimal digits: the two bytes of a UTF-8 letter
  // become "%C3%A9", and 0xFF is encoded though it is not valid UTF-8. A blank becomes "%20" and
  // not "+", and "+" and "%" are encoded themselves, so each can be told from an escape. The NUL
  // row gives its length, 3, to keep the first byte.
  const std::vector<Case> cases = {
      {"unreserved", "AZaz09-._~", "AZaz09-._~"},
      {"empty", "", ""},
      {"reserved and space", "a/b?c=d&e f+g%", "a%2Fb%3Fc%3Dd%26e%20f%2Bg%25"},
      {"NUL and controls", std::string("\0\r\n", 3), "%00%0D%0A"},
      {"UTF-8 and bytes past 0x7F", "\xC3\xA9\xFF", "%C3%A9%FF"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(regclient::PercentEncode(row.text), row.encoded);
  }
}

}  // namespace
