#include "state_reporter.h"

#include <algorithm>
#include <functional>
#include <random>

namespace regclient {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Doubling stops here: 250 ms doubled 16 times is over four hours, past any
// sensible period.
constexpr int kMostBackoffDoublings = 16;

std::vector<Endpoint> ParsedOrNone(std::string_view text) {
  std::vector<Endpoint> endpoints;
  ParseEndpoints(text, &endpoints);
  return endpoints;
}

// A draw between `low` and `high` of `figure`, to the millisecond.
milliseconds Spread(std::mt19937* random, milliseconds figure, double low, double high) {
  std::uniform_real_distribution<double> share(low, high);
  return milliseconds(
      static_cast<milliseconds::rep>(static_cast<double>(figure.count()) * share(*random)));
}

// The gap after `failures` failed reports in a row.
milliseconds Backoff(std::mt19937* random, uint64_t failures, milliseconds period) {
  const int doublings = static_cast<int>(std::min<uint64_t>(failures - 1, kMostBackoffDoublings));
  const milliseconds figure = std::min(period, CStateReporter::kFirstBackoff * (1 << doublings));
  return Spread(random, figure, 0.5, 1.0);
}

// Reporters started in the same instant on one machine must still draw
// apart, and some runtimes' random_device is weak: the clock and the
// thread's identity are mixed in.
std::mt19937 FreshRandom() {
  std::random_device device;
  const auto ticks = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  const auto thread =
      static_cast<uint64_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
  const uint64_t mixed = device() ^ ticks ^ (ticks >> 32) ^ thread ^ (thread >> 32);
  return std::mt19937(static_cast<std::mt19937::result_type>(mixed));
}

uint32_t UnixSecondsNow() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

CStateReporter::CStateReporter(std::vector<Endpoint> endpoints, std::string server,
                               std::string addr, int32_t port, std::string state,
                               milliseconds period, milliseconds timeout)
    : has_endpoints_(!endpoints.empty()),
      client_(std::move(endpoints), timeout),
      period_(std::max(period, kShortestPeriod)) {
  report_.server = std::move(server);
  report_.addr = std::move(addr);
  report_.port = port;
  report_.state = std::move(state);
}

CStateReporter::CStateReporter(std::string_view endpoints, std::string server, std::string addr,
                               int32_t port, std::string state, milliseconds period,
                               milliseconds timeout)
    : CStateReporter(ParsedOrNone(endpoints), std::move(server), std::move(addr), port,
                     std::move(state), period, timeout) {
  // Parsed once more for the refused item: a delegating constructor cannot
  // fill members of its own before the one it delegates to.
  std::vector<Endpoint> unused;
  endpoints_ok_ = ParseEndpoints(endpoints, &unused, &bad_endpoints_);
}

CStateReporter::~CStateReporter() { Stop(); }

bool CStateReporter::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable()) return false;
  if (!endpoints_ok_) {
    last_error_ = ClientError{ErrorKind::kBadAddress, "not host:port: \"" + bad_endpoints_ + "\""};
    return false;
  }
  if (!has_endpoints_) {
    last_error_ = ClientError{ErrorKind::kBadAddress, "no endpoint to report to"};
    return false;
  }
  stopping_ = false;
  report_now_ = true;
  backing_off_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void CStateReporter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CStateReporter::ReportChanged() {
  if (!backing_off_) report_now_ = true;
  wake_.notify_all();
}

void CStateReporter::SetState(std::string state) {
  std::lock_guard<std::mutex> lock(mutex_);
  report_.state = std::move(state);
  ReportChanged();
}

void CStateReporter::SetAddress(std::string addr, int32_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  report_.addr = std::move(addr);
  report_.port = port;
  ReportChanged();
}

ClientError CStateReporter::last_error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_error_;
}

bool CStateReporter::WaitForReports(uint64_t count, milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return reported_.wait_for(lock, timeout, [&] { return reports_.load() >= count; });
}

std::string CStateReporter::ReportText() const {
  StateReport report = report_;
  report.time = UnixSecondsNow();
  return WriteStateReport(report);
}

void CStateReporter::Run() {
  std::mt19937 random = FreshRandom();
  uint64_t failures_in_a_row = 0;
  Clock::time_point next = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait_until(lock, next, [this] { return stopping_ || report_now_; });
    if (stopping_) return;
    report_now_ = false;
    const std::string text = ReportText();
    // The call may take a time-out on each endpoint: the setters and
    // readers must not wait for it.
    lock.unlock();
    uint32_t res = 0;
    const bool sent = client_.SetState(text, &res);
    if (!sent) client_.Disconnect();
    lock.lock();
    if (sent) {
      ++reports_;
      reported_.notify_all();
      failures_in_a_row = 0;
      next = Clock::now() + Spread(&random, period_, 0.75, 1.0);
    } else {
      ++failures_;
      ++failures_in_a_row;
      last_error_ = client_.error();
      next = Clock::now() + Backoff(&random, failures_in_a_row, period_);
    }
    backing_off_ = !sent;
  }
}

}  // namespace regclient
