// regbench, the load generator: a short mixed run against the built service
// must end cleanly, and runs against small stand-in servers that answer
// wrongly, not at all, or are absent must be caught by its checks.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "s2s_frame.h"
#include "service_process.h"
#include "test_support.h"

namespace {

using test_support::ChildProcess;
using test_support::ServiceProcess;
using test_support::TempDir;

constexpr int kExitClean = 0;
constexpr int kExitWrongOrMissingReplies = 1;
constexpr int kExitCannotReachService = 2;
constexpr auto kRunDeadline = std::chrono::seconds(30);
constexpr int kStandInPollMillis = 20;

struct RunOutcome {
  int exit_code = -1;  // -1: did not exit normally or in time
  std::string out;
  std::string err;
};

// Runs the built regbench with `arguments` in `dir`, its output in files
// there. A run that outlives the deadline is killed.
RunOutcome RunRegbench(const TempDir& dir, const std::vector<std::string>& arguments) {
  ChildProcess regbench(dir.path());
  RunOutcome outcome;
  if (!regbench.Start(REGBENCH_BINARY_PATH, arguments)) return outcome;
  const int status = regbench.WaitForExit(kRunDeadline);
  if (status != -1 && WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  outcome.out = regbench.Stdout();
  outcome.err = regbench.Stderr();
  return outcome;
}

// The number after "name: " at the start of a line of the summary; -1 when
// there is no such line.
double SummaryFigure(const std::string& out, const std::string& name) {
  const std::string label = name + ": ";
  size_t at = out.rfind("\n" + label);
  if (at != std::string::npos) {
    at += 1;
  } else if (out.compare(0, label.size(), label) == 0) {
    at = 0;
  } else {
    return -1;
  }
  return std::strtod(out.c_str() + at + label.size(), nullptr);
}

uint32_t ReadLe32(const std::string& bytes, size_t at) {
  return s2s::ReadLittleEndian32(bytes.data() + at);
}

// A stand-in for the service on 127.0.0.1, on a thread of its own, serving
// one connection at a time (regbench preloads on one connection and closes
// it before the run). It answers every report correctly, and every lookup
// with `lookup_answer` as GetStateResponse.val, or not at all when that is
// empty.
class StandInService {
 public:
  explicit StandInService(std::string lookup_answer) : lookup_answer_(std::move(lookup_answer)) {
    const test_support::LoopbackSocket listener = test_support::OpenLoopbackSocket(16);
    listen_fd_ = listener.handle;
    port_ = listener.port;
    if (port_ > 0) thread_ = std::thread(&StandInService::Serve, this);
  }
  ~StandInService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }

  int port() const { return port_; }

 private:
  bool Readable(int fd) {
    pollfd watched{fd, POLLIN, 0};
    return poll(&watched, 1, kStandInPollMillis) > 0;
  }

  void Serve() {
    while (!stop_) {
      if (!Readable(listen_fd_)) continue;
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ServeConnection(fd);
      close(fd);
    }
  }

  void ServeConnection(int fd) {
    std::string pending;
    char chunk[4096];
    while (!stop_) {
      if (!Readable(fd)) continue;
      const ssize_t received = recv(fd, chunk, sizeof(chunk), 0);
      if (received <= 0) return;
      pending.append(chunk, static_cast<size_t>(received));
      std::string replies;
      while (pending.size() >= 8 && pending.size() >= ReadLe32(pending, 0)) {
        AppendReply(ReadLe32(pending, 4), replies);
        pending.erase(0, ReadLe32(pending, 0));
      }
      if (!replies.empty() && send(fd, replies.data(), replies.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  void AppendReply(uint32_t message_id, std::string& replies) {
    if (message_id == s2s::kSetStateRequest) {
      replies.append("\x0D\x00\x00\x00\x01\x20\x00\x00\x0D\x01\x00\x00\x00", 13);
    } else if (message_id == s2s::kGetStateRequest && !lookup_answer_.empty()) {
      // Answers stay below 128 bytes: one byte of length.
      replies += s2s::EncodeFrame(
          s2s::kGetStateResponse,
          std::string("\x0A") + static_cast<char>(lookup_answer_.size()) + lookup_answer_);
    }
  }

  const std::string lookup_answer_;
  int listen_fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RegbenchSmoke, AShortMixedRunAgainstTheServiceEndsCleanly) {
  TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port)) << service.Stdout();

  const RunOutcome run =
      RunRegbench(dir, {"--port", std::to_string(port), "--conns", "4", "--pipeline", "4", "--op",
                        "mix", "--keys", "100", "--duration", "2"});
  EXPECT_EQ(run.exit_code, kExitClean) << run.out << run.err;
  EXPECT_EQ(SummaryFigure(run.out, "errors"), 0) << run.out;
  EXPECT_GT(SummaryFigure(run.out, "replies"), 0) << run.out;
  EXPECT_GT(SummaryFigure(run.out, "ops_per_s"), 0) << run.out;
  EXPECT_EQ(service.WaitForExit(std::chrono::milliseconds(0)), -1)
      << "the service is still running";
}

struct StandInCase {
  const char* label;
  const char* lookup_answer;  // empty: lookups go unanswered
  std::vector<std::string> extra_arguments;
  int exit_code;
  const char* stderr_text;
};

TEST(RegbenchSmoke, ChecksEveryAnswerAgainstWhatItReported) {
  // What the service answers for regbench-0, the first name regbench reports.
  const char* const for_0 =
      "{\"addr\":\"127.0.0.1\",\"port\":20000,\"result\":1,\"server\":\"regbench-0\","
      "\"state\":\"OPEN\"}\n";
  const char* const not_found = "{\"des\":\"server not found\",\"result\":0}\n";
  const char* const not_ready = "{\"des\":\"server not ready\",\"result\":0}\n";
  const int wrong = kExitWrongOrMissingReplies;
  const StandInCase cases[] = {
      {"the name is not found", not_found, {}, wrong, "differs from the reported state"},
      {"another server's answer", for_0, {"--keys", "2"}, wrong, "lookup of regbench-1: a lookup"},
      {"the right answer", for_0, {"--keys", "1"}, kExitClean, ""},
      {"result check, fixed answer", for_0, {"--keys", "2", "--check", "result"}, kExitClean, ""},
      {"result check, refusal", not_ready, {"--check", "result"}, wrong, "lacks \"result\":1"},
      {"lookups never answered", "", {}, wrong, "unanswered after the drain time"},
  };
  for (const StandInCase& row : cases) {
    TempDir dir;
    StandInService stand_in(row.lookup_answer);
    ASSERT_GT(stand_in.port(), 0) << row.label;
    std::vector<std::string> arguments{
        "--port", std::to_string(stand_in.port()), "--pipeline", "2", "--duration", "0.5"};
    arguments.insert(arguments.end(), row.extra_arguments.begin(), row.extra_arguments.end());
    const RunOutcome run = RunRegbench(dir, arguments);
    EXPECT_EQ(run.exit_code, row.exit_code) << row.label << "\n" << run.out << run.err;
    EXPECT_NE(run.err.find(row.stderr_text), std::string::npos) << row.label << "\n" << run.err;
    if (row.exit_code == kExitClean) {
      EXPECT_EQ(SummaryFigure(run.out, "errors"), 0) << row.label;
      EXPECT_GT(SummaryFigure(run.out, "replies"), 0) << row.label;
    } else {
      EXPECT_GT(SummaryFigure(run.out, "errors"), 0) << row.label << "\n" << run.out;
    }
  }
}

TEST(RegbenchSmoke, ExitsWithTwoWhenNothingListens) {
  TempDir dir;
  const RunOutcome run =
      RunRegbench(dir, {"--port", std::to_string(test_support::FreePort()), "--duration", "0.5"});
  EXPECT_EQ(run.exit_code, kExitCannotReachService) << run.out << run.err;
  EXPECT_NE(run.err.find("cannot connect"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "") << "no summary without a run";
}

}  // namespace
