// cluster_visibility: how long a report answered by one instance of a
// cluster takes to be seen by another. Reports go to instance A at a paced
// rate, each one changing its record's address (so each is a put, never a
// renewal); instance B's change stream (GET /v1/watch on its admin port)
// is read at the same time, and for each report the time from A's reply
// to B's put event of that content is taken, on one clock.
//
// usage: cluster_visibility REPORT_PORT WATCH_PORT [RATE] [SECONDS] [CONNS]
//   REPORT_PORT  A's peers' port on 127.0.0.1
//   WATCH_PORT   B's admin port on 127.0.0.1 (no token)
//   RATE         reports a second in all (default 10000)
//   SECONDS      measured seconds, after one more of warm-up (default 10)
//   CONNS        reporting connections, one thread each (default 4)
//
// Prints one line of figures; exits 1 when a connection fails.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "reg_client.h"
#include "state_json.h"
#include "watch_client.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPrefix = "visible-";
constexpr int kNames = 1000;
constexpr int64_t kNotYet = -1;

// The address that carries a report's number: a report's content is its
// number, so B's event tells which report it shows.
std::string AddressOf(uint32_t number) {
  return "10." + std::to_string((number >> 16) & 0xFF) + "." +
         std::to_string((number >> 8) & 0xFF) + "." + std::to_string(number & 0xFF);
}

// The number an event's address carries, or -1 for another content.
int64_t NumberOf(const std::string& data) {
  static const std::string kAddr = "\"addr\":\"10.";
  const size_t at = data.find(kAddr);
  if (at == std::string::npos) return -1;
  unsigned a = 0, b = 0, c = 0;
  if (std::sscanf(data.c_str() + at + kAddr.size(), "%u.%u.%u", &a, &b, &c) != 3) return -1;
  return static_cast<int64_t>((a << 16) | (b << 8) | c);
}

int64_t Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

struct Run {
  int report_port = 0;
  int watch_port = 0;
  int rate = 10000;
  int seconds = 10;
  int conns = 4;
  size_t total = 0;  // reports, warm-up included
  Clock::time_point start;
  std::vector<std::atomic<int64_t>> replied;  // ns since start, per report
  std::vector<std::atomic<int64_t>> seen;
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> late{0};  // reports sent over 1 ms after their time
};

// Connection `index` sends reports index, index + conns, ... each at its
// time on the run's schedule, or at once when it is behind.
void Report(Run* run, int index) {
  regclient::CRegClient client("127.0.0.1", run->report_port);
  for (size_t number = static_cast<size_t>(index); number < run->total;
       number += static_cast<size_t>(run->conns)) {
    const Clock::time_point due =
        run->start +
        std::chrono::nanoseconds(static_cast<int64_t>(number) * 1000000000 / run->rate);
    if (Clock::now() < due)
      std::this_thread::sleep_until(due);
    else if (Clock::now() - due > std::chrono::milliseconds(1))
      ++run->late;
    regclient::StateReport report;
    report.server = kPrefix + std::to_string(number % kNames);
    report.addr = AddressOf(static_cast<uint32_t>(number));
    report.port = 7001;
    report.state = "OPEN";
    uint32_t res = 0;
    if (!client.SetState(regclient::WriteStateReport(report), &res) || res != 1) {
      std::fprintf(stderr, "report %zu: %s\n", number, client.error().text.c_str());
      run->failed = true;
      return;
    }
    run->replied[number] = Since(run->start);
  }
}

bool Watch(Run* run, regclient::CWatchClient* watch, const std::atomic<bool>* stop) {
  regclient::ServerSentEvent event;
  while (!*stop) {
    const regclient::CWatchClient::Next next = watch->Read(std::chrono::milliseconds(50), &event);
    if (next == regclient::CWatchClient::Next::kLost) {
      std::fprintf(stderr, "watch lost: %s\n", watch->error().text.c_str());
      return false;
    }
    if (next != regclient::CWatchClient::Next::kEvent || event.event != "put") continue;
    const int64_t number = NumberOf(event.data);
    if (number < 0 || static_cast<size_t>(number) >= run->total) continue;
    int64_t expected = kNotYet;
    run->seen[static_cast<size_t>(number)].compare_exchange_strong(expected, Since(run->start));
  }
  return true;
}

double Percentile(const std::vector<int64_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(fraction * sorted.size()));
  return static_cast<double>(sorted[at]) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s REPORT_PORT WATCH_PORT [RATE] [SECONDS] [CONNS]\n", argv[0]);
    return 2;
  }
  Run run;
  run.report_port = std::atoi(argv[1]);
  run.watch_port = std::atoi(argv[2]);
  if (argc > 3) run.rate = std::max(1, std::atoi(argv[3]));
  if (argc > 4) run.seconds = std::max(1, std::atoi(argv[4]));
  if (argc > 5) run.conns = std::max(1, std::atoi(argv[5]));
  const size_t warm_up = static_cast<size_t>(run.rate);
  run.total = warm_up + static_cast<size_t>(run.rate) * static_cast<size_t>(run.seconds);
  run.replied = std::vector<std::atomic<int64_t>>(run.total);
  run.seen = std::vector<std::atomic<int64_t>>(run.total);
  for (size_t i = 0; i < run.total; ++i) {
    run.replied[i] = kNotYet;
    run.seen[i] = kNotYet;
  }

  regclient::CWatchClient watch("127.0.0.1", run.watch_port, "");
  regclient::WatchRequest request;
  request.prefix = kPrefix;
  regclient::HttpResponse head;
  if (!watch.Open(request, &head) || head.status != 200) {
    std::fprintf(stderr, "watch not opened: %d %s\n", head.status, watch.error().text.c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  bool watch_ok = true;
  run.start = Clock::now() + std::chrono::milliseconds(100);
  std::thread watcher([&] { watch_ok = Watch(&run, &watch, &stop); });
  std::vector<std::thread> reporters;
  for (int i = 0; i < run.conns; ++i) reporters.emplace_back(Report, &run, i);
  for (std::thread& reporter : reporters) reporter.join();
  const Clock::time_point sent = Clock::now();
  // The last reports' events: up to two seconds more.
  while (Clock::now() - sent < std::chrono::seconds(2) && run.seen[run.total - 1] == kNotYet)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  watcher.join();
  // The measured window: from the first measured report's reply to the last one's.
  const double elapsed =
      static_cast<double>(run.replied[run.total - 1] - run.replied[warm_up]) / 1e9;

  std::vector<int64_t> delays;
  size_t unseen = 0, before_reply = 0;
  for (size_t i = warm_up; i < run.total; ++i) {
    const int64_t replied = run.replied[i], seen = run.seen[i];
    if (replied == kNotYet) continue;
    if (seen == kNotYet) {
      ++unseen;
      continue;
    }
    // B may show a report before A's reply is taken from the socket here.
    if (seen < replied) ++before_reply;
    delays.push_back(std::max<int64_t>(0, seen - replied));
  }
  std::sort(delays.begin(), delays.end());
  std::printf(
      "reports %zu at %.0f/s (%d conns), seen on B %zu, unseen %zu, seen before the reply %zu, "
      "late sends %llu; reply on A to put on B ms: p50 %.2f p90 %.2f p99 %.2f p99.9 %.2f max "
      "%.2f\n",
      run.total - warm_up, static_cast<double>(run.total - warm_up) / std::max(elapsed, 1e-9),
      run.conns, delays.size(), unseen, before_reply,
      static_cast<unsigned long long>(run.late.load()), Percentile(delays, 0.5),
      Percentile(delays, 0.9), Percentile(delays, 0.99), Percentile(delays, 0.999),
      delays.empty() ? 0.0 : static_cast<double>(delays.back()) / 1e6);
  return run.failed || !watch_ok ? 1 : 0;
}
