// LatencyHistogram: request latencies in nanoseconds, counted in fixed
// log-linear buckets so that recording never allocates and two histograms
// merge by adding counts.
//
// Below 32 ns every value has its own bucket; above, each power of two is cut
// into 32 equal buckets, so a reported value is within about 1.6 % of the
// recorded one. Each worker thread owns one; the run merges them after the
// workers have ended.
#pragma once

#include <array>
#include <cstdint>

namespace regbench {

class LatencyHistogram {
 public:
  void Record(uint64_t nanoseconds);
  void Merge(const LatencyHistogram& other);
  uint64_t count() const { return count_; }

  // The latency below which `fraction` (0 to 1) of the recorded values lie,
  // in microseconds, as the middle of its bucket; 0 when nothing was recorded.
  double PercentileMicros(double fraction) const;

 private:
  static constexpr int kSubBucketBits = 5;
  static constexpr int kSubBuckets = 1 << kSubBucketBits;
  // Enough buckets for any 64-bit value: index = shift * 32 + mantissa with
  // shift at most 64 - 1 - kSubBucketBits and mantissa below 64.
  static constexpr int kBucketCount = (64 - kSubBucketBits) * kSubBuckets + kSubBuckets;

  static int BucketOf(uint64_t nanoseconds);
  static double BucketMiddle(int bucket);

  std::array<uint64_t, kBucketCount> counts_{};
  uint64_t count_ = 0;
};

}  // namespace regbench
