// The service's /metrics answer, Prometheus' text format, read into
// samples: each line `name{label="value",...} value [timestamp]`, the
// labels optional; comment lines (#) and blank lines carry none. A line
// that is not a sample is skipped. Free functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace regctl {

struct MetricSample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;  // values unescaped
  std::string value;                                        // as written
};

std::vector<MetricSample> ReadMetrics(std::string_view text);

// The value of the first sample called `name` that has label `label` with
// `label_value`, or any such sample when `label` is empty; nullptr when
// there is none.
const std::string* FindMetric(const std::vector<MetricSample>& samples, std::string_view name,
                              std::string_view label = {}, std::string_view label_value = {});

}  // namespace regctl
