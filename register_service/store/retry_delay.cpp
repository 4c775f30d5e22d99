#include "retry_delay.h"

#include <algorithm>
#include <chrono>

CRetryDelay::CRetryDelay(int first_ms, int last_ms)
    : first_ms_(std::max(1, first_ms)),
      last_ms_(std::max(first_ms_, last_ms)),
      step_ms_(first_ms_),
      // The clock differs between processes started together by at least a
      // little, which is all the spread needs; not a secret.
      random_(static_cast<std::minstd_rand::result_type>(
          std::chrono::steady_clock::now().time_since_epoch().count())) {}

int CRetryDelay::NextMs() {
  const int low = std::max(1, step_ms_ / 2);
  std::uniform_int_distribution<int> pick(low, step_ms_);
  const int delay = pick(random_);
  step_ms_ = std::min(last_ms_, step_ms_ * 2);
  return delay;
}
