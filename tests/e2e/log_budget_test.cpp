// A peer that sends bad frames as fast as it can: each connection causes at
// most a hundred error lines a second, on the log and on standard error,
// and the lines left out are counted, so that what was kept and what was
// counted add up to every bad frame sent.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "e2e_clients.h"
#include "service_process.h"
#include "test_support.h"

namespace {

using test_support::PeerSocket;
using test_support::ServiceProcess;

constexpr auto kDeadline = std::chrono::seconds(30);
constexpr int kBadFrames = 20000;
constexpr int kLinesPerSecond = 100;

using test_support::Occurrences;

long long LeftOut(const std::string& log) {
  long long total = 0;
  const std::regex line("error lines left out, conn_id:\\d+ count:(\\d+) ");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it)
    total += std::stoll((*it)[1]);
  return total;
}

struct BadFrame {
  const char* label;
  uint32_t msg_id;
  const char* log_text;     // the line each bad frame causes
  const char* stderr_text;  // and its line on standard error, if any
};

TEST(FaultLogBudget, BadFramesCauseAtMostTheBudgetOfLinesAndTheRestAreCounted) {
  const BadFrame cases[] = {
      {"unknown message id", 9999, "can not find cmd:9999 ", nullptr},
      {"lookup without its name", 8194, "ParseFromArray msg failed ", "missing required fields"},
  };
  for (const BadFrame& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::TempDir dir;
    ServiceProcess service(dir.path());
    const int port = test_support::FreePort();
    ASSERT_TRUE(service.StartListening(port));
    PeerSocket peer;
    ASSERT_TRUE(peer.Connect(port));
    const auto start = std::chrono::steady_clock::now();
    std::string frames;
    for (int i = 0; i < kBadFrames; ++i) frames += test_support::EncodeFrame(c.msg_id, "");
    ASSERT_TRUE(peer.SendAll(frames + test_support::LookupFrame("x"), kDeadline));
    ASSERT_TRUE(peer.WaitForReplies(1, kDeadline)) << "every bad frame has been handled";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peer.Close();
    const auto closed = [&] {
      return Occurrences(service.TodaysLog(), "(CRegister::on_close)") == 1;
    };
    ASSERT_TRUE(test_support::PumpUntil([] {}, closed, kDeadline));
    const std::string log = service.TodaysLog();
    const int kept = Occurrences(log, c.log_text);
    EXPECT_GE(kept, kLinesPerSecond) << "the first lines are kept";
    EXPECT_LE(kept, kLinesPerSecond * (seconds + 2));
    EXPECT_EQ(static_cast<long long>(kept) + LeftOut(log), kBadFrames);
    if (c.stderr_text != nullptr) {
      EXPECT_EQ(Occurrences(service.Stderr(), c.stderr_text), kept);
    }
  }
}

}  // namespace
