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
#include <vector>

namespace regbench {

class LatencyHistogram {
 public:
  // The values from low_us to high_us (both included, in microseconds) were
  // recorded `count` times.
  struct Bucket {
    double low_us;
    double high_us;
    uint64_t count;
  };

  void Record(uint64_t nanoseconds);
  void Merge(const LatencyHistogram& other);
  uint64_t count() const { return count_; }

  // The latency below which `fraction` (0 to 1) of the recorded values lie,
  // in microseconds, as the middle of its bucket; 0 when nothing was recorded.
  double PercentileMicros(double fraction) const;

  // The buckets that hold a value, from the fastest up.
  std::vector<Bucket> NonEmptyBuckets() const;

 private:
  static constexpr int kSubBucketBits = 5;
  static constexpr int kSubBuckets = 1 << kSubBucketBits;
  // Enough buckets for any 64-bit value: index = shift * 32 + mantissa with
  // shift at most 64 - 1 - kSubBucketBits and mantissa below 64.
  static constexpr int kBucketCount = (64 - kSubBucketBits) * kSubBuckets + kSubBuckets;

  static int BucketOf(uint64_t nanoseconds);
  static uint64_t BucketLow(int bucket);
  static uint64_t BucketWidth(int bucket);
  static double BucketMiddle(int bucket);

  std::array<uint64_t, kBucketCount> counts_{};
  uint64_t count_ = 0;
};

}  // namespace regbench
