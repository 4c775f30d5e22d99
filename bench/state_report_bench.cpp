// What a report costs the loop thread: the JSON library's reader on the
// costliest shapes the flat reader declines, by length, and the service's
// reader on texts past the bound it gives the library (declined unread) or
// of the flat shape (read without the library).
#include <benchmark/benchmark.h>

#include <string>

#include "state_report.h"

namespace {

// `head`, then `item` repeated with commas up to `length` bytes with `tail`.
std::string Repeated(size_t length, const std::string& head, const std::string& item,
                     const std::string& tail) {
  std::string text = head + item;
  while (text.size() + 1 + item.size() + tail.size() <= length) text += "," + item;
  return text + tail;
}

enum Shape { kReals, kIntegers, kEmptyStrings, kEmptyObjects, kDeepArrays, kMembers, kEscapes };

std::string Report(Shape shape, size_t length) {
  const std::string array = "{\"server\":\"x\",\"a\":[";
  switch (shape) {
    case kReals:
      return Repeated(length, array, "1.5", "]}");
    case kIntegers:
      return Repeated(length, array, "1", "]}");
    case kEmptyStrings:
      return Repeated(length, array, "\"\"", "]}");
    case kEmptyObjects:
      return Repeated(length, array, "{}", "]}");
    case kDeepArrays:  // 1000 levels with the object and the outer array
      return Repeated(length, array, std::string(998, '[') + std::string(998, ']'), "]}");
    case kMembers: {
      std::string text = "{\"server\":\"x\"";
      for (int n = 0; text.size() + 24 < length; ++n) text += ",\"m" + std::to_string(n) + "\":1.5";
      return text + "}";
    }
    case kEscapes:
      return Repeated(length, array, "\"\\u0001\"", "]}");
  }
  return std::string();
}

void BM_JsonLibrary(benchmark::State& state, Shape shape) {
  const std::string text = Report(shape, static_cast<size_t>(state.range(0)) * 1024);
  for (auto _ : state) {
    std::string name;
    ServerInfo info{};
    benchmark::DoNotOptimize(ReadStateReportWithJsonLibrary(text, &name, &info));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Lengths in KiB, from the service's bound up.
#define REPORT_SHAPE(label, shape)                \
  BENCHMARK_CAPTURE(BM_JsonLibrary, label, shape) \
      ->ArgName("KiB")                            \
      ->RangeMultiplier(2)                        \
      ->Range(8, 128)                             \
      ->Unit(benchmark::kMillisecond)
REPORT_SHAPE(reals, kReals);
REPORT_SHAPE(integers, kIntegers);
REPORT_SHAPE(empty_strings, kEmptyStrings);
REPORT_SHAPE(empty_objects, kEmptyObjects);
REPORT_SHAPE(deep_arrays, kDeepArrays);
REPORT_SHAPE(members, kMembers);
REPORT_SHAPE(escapes, kEscapes);

// The service's reader on the largest report text: 1 MiB less the frame's
// header and the field's tag and length.
void BM_ServiceReaderLongest(benchmark::State& state) {
  const size_t length = 1048576 - 12;
  const std::string text = state.range(0) == 0
                               ? Report(kReals, length)
                               : "{\"server\":\"" + std::string(length - 14, 'n') + "\"}";
  for (auto _ : state) {
    std::string name;
    ServerInfo info{};
    benchmark::DoNotOptimize(ReadStateReport(text, &name, &info));
  }
}
BENCHMARK(BM_ServiceReaderLongest)->ArgName("flat")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
