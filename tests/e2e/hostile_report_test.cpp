// Reports a hostile peer can send, against the built binary in both loop
// modes: a text that nests past the JSON library's limit behind a comment,
// a long text the quick flat reader declines, and a name whose answer would
// be too long to send. Each is answered res = 1 and stores nothing; the
// service keeps running and goes on answering everybody else.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "e2e_clients.h"
#include "s2s_frame.h"
#include "reg_client.h"
#include "s2s.pb.h"
#include "service_process.h"
#include "test_support.h"

namespace {

using test_support::PeerSocket;
using test_support::ServiceProcess;

using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(30);
// The service's largest frame, header included.
constexpr size_t kLargestFrameBytes = 1048576;
// A SetStateRequest of a text this long takes 1 tag byte and a 3-byte
// length before it, and the frame's 8-byte header: the largest report.
constexpr size_t kLargestReportText = kLargestFrameBytes - 8 - 1 - 3;
// The JSON library would hold the loop for some 200 ms reading a 1 MiB
// report of reals (several times that under the sanitizers); declining it
// costs a scan of the text. A poll-mode pass takes up to 20 ms, and a
// loaded machine adds delays of its own.
constexpr auto kLookupLatencyBound = std::chrono::milliseconds(150);

struct LoopCase {
  const char* label;
  const char* extra_config;
};

const LoopCase kLoops[] = {
    {"poll", ""},
    {"event", "loop=event\n"},
};

void PrintTo(const LoopCase& loop, std::ostream* out) { *out << loop.label << " loop"; }

std::string ReportFrameOf(const std::string& text) {
  s2s::SetStateRequest request;
  request.set_val(text);
  return s2s::EncodeFrame(s2s::kSetStateRequest, request.SerializeAsString());
}

int CountOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class HostileReport : public ::testing::TestWithParam<LoopCase> {
 protected:
  void SetUp() override {
    port_ = test_support::FreePort();
    ASSERT_TRUE(service_.StartListening(port_, GetParam().extra_config)) << service_.Stdout();
  }

  // The answer to a lookup of `name` on a connection of its own, or the
  // client's error text.
  std::string LookUp(const std::string& name) {
    regclient::CRegClient client("127.0.0.1", port_, kDeadline);
    std::string answer;
    return client.GetState(name, &answer) ? answer : client.error().text;
  }

  // Reports `text` on a connection of its own; true when answered res = 1.
  ::testing::AssertionResult Report(const std::string& text) {
    regclient::CRegClient client("127.0.0.1", port_, kDeadline);
    uint32_t res = 0;
    if (!client.SetState(text, &res)) return ::testing::AssertionFailure() << client.error().text;
    if (res != 1) return ::testing::AssertionFailure() << "res = " << res;
    return ::testing::AssertionSuccess();
  }

  bool LogHolds(const std::string& line) {
    return test_support::PumpUntil(
        [] {}, [&] { return service_.TodaysLog().find(line) != std::string::npos; });
  }

  test_support::TempDir dir_;
  ServiceProcess service_{dir_.path()};
  int port_ = 0;
};

// The line comment ends at the CR for the JSON library, so the brackets
// after it are read: one level past its limit, where it throws.
TEST_P(HostileReport, NestingPastTheLibraryLimitBehindACommentIsIgnored) {
  const std::string text =
      "{\"server\":\"x\",\"a\"://c\r" + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_TRUE(Report(text));
  EXPECT_EQ(LookUp("x"), test_support::kNotFoundAnswer);
  ASSERT_TRUE(Report(test_support::ReportJson("after", "10.0.0.2", 7002)));
  EXPECT_EQ(LookUp("after"), test_support::FoundAnswer("after", "10.0.0.2", 7002));
  EXPECT_EQ(service_.WaitForExit(std::chrono::milliseconds(0)), -1) << "the service is running";
}

// While the service takes in and settles a 1 MiB report of reals, a second
// connection keeps looking up: every answer comes within the bound.
TEST_P(HostileReport, LongReportTheFlatReaderDeclinesIsRefusedWithoutHoldingTheLoop) {
  ASSERT_TRUE(Report(test_support::ReportJson("steady", "10.0.0.1", 7001)));
  std::string text = "{\"server\":\"x\",\"a\":[1.5";
  while (text.size() + 6 <= kLargestReportText) text += ",1.5";
  text += "]}";
  const std::string frame = ReportFrameOf(text);
  ASSERT_LE(frame.size(), kLargestFrameBytes);

  PeerSocket reporter;
  PeerSocket asker;
  ASSERT_TRUE(reporter.Connect(port_));
  ASSERT_TRUE(asker.Connect(port_));
  std::atomic<bool> reporter_done{false};
  bool reporter_answered = false;
  std::thread sending([&] {
    reporter_answered = reporter.SendAll(frame, kDeadline) && reporter.WaitForReplies(1, kDeadline);
    reporter_done = true;
  });

  const std::string lookup = test_support::LookupFrame("steady");
  const std::string found = test_support::FoundAnswer("steady", "10.0.0.1", 7001);
  Clock::duration slowest{};
  int lookups = 0;
  bool answered_right = true;
  const auto until = Clock::now() + kDeadline;
  do {
    const auto asked = Clock::now();
    if (!asker.SendAll(lookup) || !asker.WaitForReplies(1, kDeadline)) {
      answered_right = false;
      break;
    }
    slowest = std::max(slowest, Clock::now() - asked);
    ++lookups;
    test_support::Reply reply;
    answered_right = asker.TakeReply(&reply) && test_support::AnswerOf(reply) == found;
  } while (answered_right && !reporter_done && Clock::now() < until);
  sending.join();

  ASSERT_TRUE(reporter_answered);
  test_support::Reply reply;
  ASSERT_TRUE(reporter.TakeReply(&reply));
  EXPECT_EQ(s2s::EncodeFrame(reply.msg_id, reply.body), test_support::ReportAcceptedFrame());
  EXPECT_TRUE(answered_right);
  const auto slowest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest);
  EXPECT_LT(slowest_ms.count(), kLookupLatencyBound.count());
  std::cout << "[ figures  ] " << GetParam().label << " loop: " << lookups << " lookups while a "
            << text.size() << "-byte report came in, slowest " << slowest_ms.count() << " ms\n";

  const std::string line = "WARN, (CRegister::SetServerInfo) report too long to read, len:" +
                           std::to_string(text.size()) + " ";
  EXPECT_TRUE(LogHolds(line)) << service_.TodaysLog();
  EXPECT_EQ(CountOf(service_.TodaysLog(), "report too long to read"), 1);
  EXPECT_EQ(LookUp("x"), test_support::kNotFoundAnswer);
}

// 0x01 becomes \u0001 in the answer: six bytes for each byte of the name,
// about 6.3 MB, past the 4 MiB the service sends in one message. Instead
// of a lookup that is never answered, the report is not stored.
TEST_P(HostileReport, NameWhoseAnswerCannotBeSentIsNotStored) {
  const std::string head = "{\"server\":\"";
  const std::string tail = "\",\"state\":\"OPEN\"}";
  const std::string name(kLargestReportText - head.size() - tail.size(), '\x01');
  const std::string text = head + name + tail;
  ASSERT_EQ(ReportFrameOf(text).size(), kLargestFrameBytes);

  EXPECT_TRUE(Report(text));
  EXPECT_EQ(LookUp(name), test_support::kNotFoundAnswer);
  EXPECT_EQ(LookUp("absent"), test_support::kNotFoundAnswer);

  const std::string line = "WARN, (CRegister::SetServerInfo) answer too long to send, name len:" +
                           std::to_string(name.size()) + " answer len:";
  ASSERT_TRUE(LogHolds(line)) << service_.TodaysLog();
  const std::string log = service_.TodaysLog();
  EXPECT_EQ(CountOf(log, "answer too long to send"), 1);
  EXPECT_EQ(log.find('\x01'), std::string::npos) << "the name itself is not logged";
  EXPECT_EQ(CountOf(log, "message too long"), 0);
}

INSTANTIATE_TEST_SUITE_P(Loops, HostileReport, ::testing::ValuesIn(kLoops),
                         [](const ::testing::TestParamInfo<LoopCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
