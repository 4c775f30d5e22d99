// What `regctl stats` prints: the service's main counters, read from its
// /v1/stats document (or, from a service without it, its metrics), one
// "label: value" line each in a fixed order. Free functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "metrics_text.h"

namespace regctl {

// The lines, "-" for a counter the samples lack, the uptime as seconds and
// at a glance ("uptime: 11525s (3h)"). False when the samples hold none of
// the counters: not the service's metrics.
bool FormatStats(const std::vector<MetricSample>& samples, std::string* lines);

// The same lines from the /v1/stats document, {"records":N,...,
// "counters":{...},"uptime_seconds":S}. False when the text is not a JSON
// object holding any of them.
bool FormatStatsDocument(const std::string& json, std::string* lines);

}  // namespace regctl
