// The delays between reconnection attempts: the first, doubled after each
// attempt up to the last, each drawn at random from the upper half of its
// step so that services that lost the same Redis do not all return at the
// same instant. One owner, one thread.
#pragma once

#include <cstdint>
#include <random>

class CRetryDelay {
 public:
  CRetryDelay(int first_ms, int last_ms);
  // The delay before the next attempt, in [step/2, step] of the current
  // step; then the step doubles (up to last_ms).
  int NextMs();
  // Back to the first step, after a success.
  void Reset() { step_ms_ = first_ms_; }
  int step_ms() const { return step_ms_; }

 private:
  int first_ms_;
  int last_ms_;
  int step_ms_;
  std::minstd_rand random_;
};
