#include "latency_histogram.h"

namespace regbench {
namespace {

constexpr double kNanosPerMicro = 1000.0;

}  // namespace

// A value v with its highest set bit at position m >= 5 is kept as its top
// six bits (mantissa in [32, 64)) and the number of bits dropped (shift =
// m - 5). The index shift * 32 + mantissa then runs on without a gap from the
// 32 exact buckets below it.
int LatencyHistogram::BucketOf(uint64_t nanoseconds) {
  if (nanoseconds < kSubBuckets) return static_cast<int>(nanoseconds);
  const int top_bit = 63 - __builtin_clzll(nanoseconds);
  const int shift = top_bit - kSubBucketBits;
  const int mantissa = static_cast<int>(nanoseconds >> shift);
  return shift * kSubBuckets + mantissa;
}

uint64_t LatencyHistogram::BucketLow(int bucket) {
  if (bucket < kSubBuckets) return static_cast<uint64_t>(bucket);
  const int shift = bucket / kSubBuckets - 1;
  const uint64_t mantissa = static_cast<uint64_t>(bucket % kSubBuckets + kSubBuckets);
  return mantissa << shift;
}

uint64_t LatencyHistogram::BucketWidth(int bucket) {
  if (bucket < kSubBuckets) return 1;
  return uint64_t{1} << (bucket / kSubBuckets - 1);
}

double LatencyHistogram::BucketMiddle(int bucket) {
  return static_cast<double>(BucketLow(bucket)) + static_cast<double>(BucketWidth(bucket) - 1) / 2;
}

void LatencyHistogram::Record(uint64_t nanoseconds) {
  ++counts_[BucketOf(nanoseconds)];
  ++count_;
}

void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (int i = 0; i < kBucketCount; ++i) counts_[i] += other.counts_[i];
  count_ += other.count_;
}

double LatencyHistogram::PercentileMicros(double fraction) const {
  if (count_ == 0) return 0;
  // The rank of the value wanted, counted from 1: at least the first one.
  uint64_t rank = static_cast<uint64_t>(fraction * static_cast<double>(count_));
  if (static_cast<double>(rank) < fraction * static_cast<double>(count_)) ++rank;
  if (rank == 0) rank = 1;
  uint64_t seen = 0;
  for (int i = 0; i < kBucketCount; ++i) {
    seen += counts_[i];
    if (seen >= rank) return BucketMiddle(i) / kNanosPerMicro;
  }
  return BucketMiddle(kBucketCount - 1) / kNanosPerMicro;
}

std::vector<LatencyHistogram::Bucket> LatencyHistogram::NonEmptyBuckets() const {
  std::vector<Bucket> buckets;
  for (int i = 0; i < kBucketCount; ++i) {
    if (counts_[i] == 0) continue;
    const uint64_t low = BucketLow(i);
    const uint64_t high = low + (BucketWidth(i) - 1);
    buckets.push_back(Bucket{static_cast<double>(low) / kNanosPerMicro,
                             static_cast<double>(high) / kNanosPerMicro, counts_[i]});
  }
  return buckets;
}

}  // namespace regbench
