// How long the loop was held, as a histogram in fixed buckets: the shape
// Prometheus's histograms have, so a reader can turn it into quantiles or
// count the times past a bound.
//
// A plain value kept on the loop thread and copied out with the engine's
// counters. Observe costs a compare or two for the usual short times,
// cheap enough for the path of every read.
#pragma once

#include <cstdint>

struct HeldTimeHistogram {
  // The buckets' upper bounds (inclusive, as Prometheus's `le`), from
  // 10 us, below which a read of a few frames falls, to 1 s, past which a
  // peer would see the service as gone.
  static constexpr int kBounds = 11;
  static constexpr int64_t kBoundNanoseconds[kBounds] = {10000,     25000,     50000,     100000,
                                                         250000,    500000,    1000000,   10000000,
                                                         100000000, 250000000, 1000000000};

  // Times in each bucket alone (not summed up to it); the last is for the
  // times past every bound.
  uint64_t counts[kBounds + 1] = {};
  uint64_t sum_nanoseconds = 0;

  // Counts one span; a negative one (a clock that cannot go back does not
  // make one) counts as zero.
  void Observe(int64_t nanoseconds) {
    if (nanoseconds < 0) nanoseconds = 0;
    int bucket = 0;
    while (bucket < kBounds && nanoseconds > kBoundNanoseconds[bucket]) ++bucket;
    ++counts[bucket];
    sum_nanoseconds += static_cast<uint64_t>(nanoseconds);
  }

  uint64_t total() const {
    uint64_t all = 0;
    for (uint64_t count : counts) all += count;
    return all;
  }
};
