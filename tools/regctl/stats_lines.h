// What `regctl stats` prints: the service's main counters, read from its
// metrics, one "label: value" line each in a fixed order. Free function;
// any thread.
#pragma once

#include <string>
#include <vector>

#include "metrics_text.h"

namespace regctl {

// The lines, "-" for a counter the samples lack, the uptime as seconds and
// at a glance ("uptime: 11525s (3h)"). False when the samples hold none of
// the counters: not the service's metrics.
bool FormatStats(const std::vector<MetricSample>& samples, std::string* lines);

}  // namespace regctl
