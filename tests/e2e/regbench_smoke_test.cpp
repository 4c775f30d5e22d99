// regbench, the load generator: a short mixed run against the built service
// must end cleanly, its JSON summary and latency table must agree with the
// run, and runs against small stand-in servers (of the service's protocol
// and of Redis's) that answer wrongly, not at all, or are absent must be
// caught by its checks.
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "json/json_text.h"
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

// A stand-in server on 127.0.0.1, on a thread of its own, serving one
// connection at a time (regbench preloads on one connection and closes it
// before the run). What it answers is its subclass's: each subclass starts
// the thread once its own members are set, and stops it before they go.
class StandInServer {
 public:
  virtual ~StandInServer() = default;
  int port() const { return port_; }

 protected:
  void Start() {
    const test_support::LoopbackSocket listener = test_support::OpenLoopbackSocket(16);
    listen_fd_ = listener.handle;
    port_ = listener.port;
    if (port_ > 0) thread_ = std::thread(&StandInServer::Serve, this);
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }

  // Takes the complete requests off the front of `pending` and appends
  // their answers to `replies`.
  virtual void AnswerRequests(std::string& pending, std::string& replies) = 0;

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
      AnswerRequests(pending, replies);
      if (!replies.empty() && send(fd, replies.data(), replies.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  int listen_fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A stand-in for the service. It answers every report correctly, and every
// lookup with `lookup_answer` as GetStateResponse.val, or not at all when
// that is empty.
class StandInService : public StandInServer {
 public:
  explicit StandInService(std::string lookup_answer) : lookup_answer_(std::move(lookup_answer)) {
    Start();
  }
  ~StandInService() override { Stop(); }

 private:
  void AnswerRequests(std::string& pending, std::string& replies) override {
    while (pending.size() >= 8 && pending.size() >= ReadLe32(pending, 0)) {
      AppendReply(ReadLe32(pending, 4), replies);
      pending.erase(0, ReadLe32(pending, 0));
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
};

// A stand-in for a Redis server that keeps what SET stores, answering in
// one of the ways below.
enum class RespAnswers {
  kFaithful,     // SET: +OK; GET: the stored value, or a null bulk string
  kNullGets,     // GET always a null bulk string, as if nothing was stored
  kRefusedSets,  // SET: -ERR
  kGarbage,      // GET: a line no RESP reply starts with
};

class StandInRedis : public StandInServer {
 public:
  explicit StandInRedis(RespAnswers answers) : answers_(answers) { Start(); }
  ~StandInRedis() override { Stop(); }

 private:
  // One command, an array of bulk strings, cut off the front of `pending`;
  // false while it is incomplete.
  static bool CutCommand(std::string& pending, std::vector<std::string>& words) {
    size_t at = 0;
    auto line = [&](char type, long& number) {
      const size_t end = pending.find("\r\n", at);
      if (end == std::string::npos || pending[at] != type) return false;
      number = std::strtol(pending.c_str() + at + 1, nullptr, 10);
      at = end + 2;
      return true;
    };
    long count = 0;
    if (pending.empty() || !line('*', count)) return false;
    words.clear();
    for (long i = 0; i < count; ++i) {
      long bytes = 0;
      if (at >= pending.size() || !line('$', bytes)) return false;
      if (pending.size() < at + static_cast<size_t>(bytes) + 2) return false;
      words.push_back(pending.substr(at, static_cast<size_t>(bytes)));
      at += static_cast<size_t>(bytes) + 2;
    }
    pending.erase(0, at);
    return true;
  }

  void AnswerRequests(std::string& pending, std::string& replies) override {
    std::vector<std::string> words;
    while (CutCommand(pending, words)) {
      if (words.size() == 3 && words[0] == "SET") {
        values_[words[1]] = words[2];
        replies += answers_ == RespAnswers::kRefusedSets ? "-ERR refused\r\n" : "+OK\r\n";
      } else if (words.size() == 2 && words[0] == "GET") {
        const auto found = values_.find(words[1]);
        if (answers_ == RespAnswers::kGarbage) {
          replies += "?\r\n";
        } else if (found == values_.end() || answers_ == RespAnswers::kNullGets) {
          replies += "$-1\r\n";
        } else {
          replies += "$" + std::to_string(found->second.size()) + "\r\n" + found->second + "\r\n";
        }
      } else {
        replies += "-ERR unknown command\r\n";
      }
    }
  }

  const RespAnswers answers_;
  std::map<std::string, std::string> values_;
};

// The JSON summary regbench prints with --json; a null value when standard
// output is not one JSON object.
Json::Value JsonSummary(const std::string& out) {
  Json::Value summary;
  if (!json_text::Parse(out, &summary) || !summary.isObject()) return Json::Value();
  return summary;
}

struct HistogramLine {
  double low_us;
  double high_us;
  uint64_t count;
  double cumulative;
};

// The lines of a latency table written by --histogram, after its comment
// line; empty when the file is missing or its first line is not that.
std::vector<HistogramLine> ReadHistogram(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::vector<HistogramLine> lines;
  if (!std::getline(file, line) || line != "# low_us high_us count cumulative_fraction") {
    return lines;
  }
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    HistogramLine parsed{};
    if (fields >> parsed.low_us >> parsed.high_us >> parsed.count >> parsed.cumulative)
      lines.push_back(parsed);
  }
  return lines;
}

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

TEST(RegbenchSmoke, TheJsonSummaryAndTheLatencyTableDescribeTheRun) {
  TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port)) << service.Stdout();
  const std::string table = dir.File("latency.txt");

  const RunOutcome run =
      RunRegbench(dir, {"--port", std::to_string(port), "--conns", "2", "--pipeline", "4", "--keys",
                        "50", "--duration", "1", "--json", "--histogram", table, "--server-pid",
                        std::to_string(service.pid())});
  ASSERT_EQ(run.exit_code, kExitClean) << run.out << run.err;
  const Json::Value summary = JsonSummary(run.out);
  ASSERT_TRUE(summary.isObject()) << "not one JSON object: " << run.out;
  EXPECT_EQ(summary["protocol"].asString(), "frame");
  EXPECT_EQ(summary["op"].asString(), "get");
  EXPECT_EQ(summary["conns"].asInt(), 2);
  EXPECT_EQ(summary["pipeline"].asInt(), 4);
  EXPECT_EQ(summary["errors"].asUInt64(), 0u) << run.out;
  const uint64_t replies = summary["replies"].asUInt64();
  EXPECT_GT(replies, 0u) << run.out;
  EXPECT_GT(summary["ops_per_s"].asDouble(), 0) << run.out;
  EXPECT_TRUE(summary["server_cpu_s"].isNumeric()) << run.out;
  EXPECT_GE(summary["server_cpu_s"].asDouble(), 0) << run.out;
  EXPECT_LE(summary["p50_us"].asDouble(), summary["p99_us"].asDouble()) << run.out;
  EXPECT_LE(summary["p99_us"].asDouble(), summary["p999_us"].asDouble()) << run.out;

  const std::vector<HistogramLine> lines = ReadHistogram(table);
  ASSERT_FALSE(lines.empty()) << "no latency table in " << table;
  uint64_t counted = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].low_us, lines[i].high_us) << "line " << i;
    if (i > 0) {
      EXPECT_GT(lines[i].low_us, lines[i - 1].high_us) << "line " << i;
    }
    counted += lines[i].count;
  }
  EXPECT_EQ(counted, replies) << "every correct reply in the window is in one bucket";
  EXPECT_NEAR(lines.back().cumulative, 1.0, 1e-6);
  EXPECT_GE(summary["p50_us"].asDouble(), lines.front().low_us);
  EXPECT_LE(summary["p50_us"].asDouble(), lines.back().high_us);
}

TEST(RegbenchSmoke, IdleConnectionsSayWhenEveryOneHasItsAnswer) {
  TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port)) << service.Stdout();

  const RunOutcome run = RunRegbench(dir, {"--port", std::to_string(port), "--op", "idle",
                                           "--conns", "20", "--duration", "1", "--json"});
  EXPECT_EQ(run.exit_code, kExitClean) << run.out << run.err;
  EXPECT_NE(run.err.find("regbench: 20 connections idle\n"), std::string::npos) << run.err;
  const Json::Value summary = JsonSummary(run.out);
  EXPECT_EQ(summary["replies"].asUInt64(), 20u)
      << "one lookup per connection, no more: " << run.out;
  EXPECT_EQ(summary["errors"].asUInt64(), 0u) << run.out;
}

struct PreloadCase {
  const char* label;
  std::vector<std::string> arguments;
  int exit_code;
  const char* stderr_text;
};

TEST(RegbenchSmoke, PreloadsReportLookUpOrTrustAnEarlierRun) {
  TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port)) << service.Stdout();
  const std::vector<std::string> cluster = {"--names", "cluster", "--keys", "300"};

  // In order, on one service: each row sees what the rows before it left.
  const PreloadCase cases[] = {
      {"lookups of names never reported",
       {"--preload", "lookup"},
       kExitCannotReachService,
       "preload: lookup of zone-10-game-00000: a lookup's answer differs"},
      {"reports", {"--preload", "report", "--op", "set"}, kExitClean, ""},
      {"lookups of the reported names", {"--preload", "lookup"}, kExitClean, ""},
      {"no preload after the reports", {"--preload", "none"}, kExitClean, ""},
  };
  for (const PreloadCase& row : cases) {
    std::vector<std::string> arguments{"--port", std::to_string(port), "--pipeline",
                                       "2",      "--duration",         "0.3"};
    arguments.insert(arguments.end(), cluster.begin(), cluster.end());
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    const RunOutcome run = RunRegbench(dir, arguments);
    EXPECT_EQ(run.exit_code, row.exit_code) << row.label << "\n" << run.out << run.err;
    EXPECT_NE(run.err.find(row.stderr_text), std::string::npos) << row.label << "\n" << run.err;
  }
  // The plain names were never reported, so a run that trusts they were is
  // caught by its first answers.
  const RunOutcome plain =
      RunRegbench(dir, {"--port", std::to_string(port), "--preload", "none", "--duration", "0.3"});
  EXPECT_EQ(plain.exit_code, kExitWrongOrMissingReplies) << plain.out << plain.err;
  EXPECT_NE(plain.err.find("lookup of regbench-"), std::string::npos) << plain.err;
}

struct RespCase {
  const char* label;
  RespAnswers answers;
  int exit_code;
  const char* stderr_text;
};

TEST(RegbenchSmoke, SpeaksRedisProtocolAndChecksItsAnswers) {
  const RespCase cases[] = {
      {"a faithful store", RespAnswers::kFaithful, kExitClean, ""},
      {"GET finds nothing", RespAnswers::kNullGets, kExitWrongOrMissingReplies,
       "a GET was not answered with a bulk string"},
      {"SET refused", RespAnswers::kRefusedSets, kExitCannotReachService,
       "preload: report of regbench-0: a SET was not answered +OK"},
      {"an undecodable answer", RespAnswers::kGarbage, kExitWrongOrMissingReplies,
       "a reply cannot be decoded"},
  };
  for (const RespCase& row : cases) {
    TempDir dir;
    StandInRedis stand_in(row.answers);
    ASSERT_GT(stand_in.port(), 0) << row.label;
    const RunOutcome run =
        RunRegbench(dir, {"--port", std::to_string(stand_in.port()), "--proto", "resp", "--op",
                          "mix", "--keys", "20", "--pipeline", "2", "--duration", "0.5", "--json"});
    EXPECT_EQ(run.exit_code, row.exit_code) << row.label << "\n" << run.out << run.err;
    EXPECT_NE(run.err.find(row.stderr_text), std::string::npos) << row.label << "\n" << run.err;
    if (row.exit_code == kExitClean) {
      const Json::Value summary = JsonSummary(run.out);
      EXPECT_EQ(summary["protocol"].asString(), "resp") << row.label;
      EXPECT_GT(summary["replies"].asUInt64(), 0u) << row.label << "\n" << run.out;
      EXPECT_EQ(summary["errors"].asUInt64(), 0u) << row.label << "\n" << run.out;
    }
  }
}

}  // namespace
