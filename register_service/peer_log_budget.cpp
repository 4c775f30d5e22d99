/*
 * A connection's window is rolled over only when its next error arrives, so no timer is needed;
 * rollover and close both report through ReportLeftOut, which zeroes the count so that no line is
 * reported twice.
 */
#include "peer_log_budget.h"

#include <chrono>

#include "log/log.h"

namespace {

constexpr int64_t kWindowMs = 1000;

int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CPeerLogBudget::CPeerLogBudget(int32_t lines_per_second, Clock clock)
    : lines_per_second_(lines_per_second), clock_(clock != nullptr ? clock : SteadyMilliseconds) {}

bool CPeerLogBudget::Allow(int32_t conn_id) {
  const int64_t now = clock_();
  // An existing window is kept as it is; only a new connection starts at `now`.
  auto placed = windows_.try_emplace(conn_id, Window{now, 0, 0});
  Window& window = placed.first->second;
  // A window starting at 5000 covers errors up to 5999; one at 6000 reports the old count and
  // starts afresh.
  if (now - window.start_ms >= kWindowMs) {
    ReportLeftOut(conn_id, &window);
    window.start_ms = now;
    window.lines = 0;
  }
  if (window.lines < lines_per_second_) {
    ++window.lines;
    return true;
  }
  ++window.left_out;
  return false;
}

void CPeerLogBudget::Forget(int32_t conn_id) {
  const auto found = windows_.find(conn_id);
  if (found == windows_.end()) return;
  // Must precede the erase, which destroys the count.
  ReportLeftOut(conn_id, &found->second);
  windows_.erase(found);
}

void CPeerLogBudget::ReportLeftOut(int32_t conn_id, Window* window) {
  if (window->left_out == 0) return;
  LOG_WARN("CPeerLogBudget::Allow", "error lines left out, conn_id:%d count:%llu", conn_id,
           static_cast<unsigned long long>(window->left_out));
  window->left_out = 0;
}
