#include "request_table.h"

#include "frame_codec.h"

namespace regbench {
namespace {

constexpr const char* kReportedAddr = "127.0.0.1";
constexpr int kFirstReportedPort = 20000;
constexpr int kReportedPortSpan = 40000;
// A fixed time value: the service stores it and never returns it.
constexpr uint32_t kReportedTime = 1766300000;
// Room per key for its four texts, so the block is allocated once.
constexpr size_t kEstimatedBytesPerKey = 384;

int PortOf(int key) { return kFirstReportedPort + key % kReportedPortSpan; }

std::string ReportJson(const std::string& name, int key) {
  return std::string("{\"server\":\"") + name + "\",\"addr\":\"" + kReportedAddr +
         "\",\"port\":" + std::to_string(PortOf(key)) +
         ",\"state\":\"OPEN\",\"time\":" + std::to_string(kReportedTime) + "}";
}

// The service writes its answer in compact form, keys in ascending order,
// ending in a line feed.
std::string AnswerJson(const std::string& name, int key) {
  return std::string("{\"addr\":\"") + kReportedAddr +
         "\",\"port\":" + std::to_string(PortOf(key)) + ",\"result\":1,\"server\":\"" + name +
         "\",\"state\":\"OPEN\"}\n";
}

}  // namespace

RequestTable::RequestTable(const std::string& prefix, int keys) {
  blob_.reserve(static_cast<size_t>(keys) * (kEstimatedBytesPerKey + 3 * prefix.size()));
  entries_.reserve(static_cast<size_t>(keys));
  auto span_since = [this](size_t start) {
    return Span{static_cast<uint32_t>(start), static_cast<uint32_t>(blob_.size() - start)};
  };
  for (int key = 0; key < keys; ++key) {
    const std::string name = prefix + std::to_string(key);
    Entry entry{};
    size_t start = blob_.size();
    blob_ += name;
    entry.name = span_since(start);
    start = blob_.size();
    AppendStringFrame(blob_, s2s::kGetStateRequest, name);
    entry.get_frame = span_since(start);
    start = blob_.size();
    AppendStringFrame(blob_, s2s::kSetStateRequest, ReportJson(name, key));
    entry.set_frame = span_since(start);
    start = blob_.size();
    blob_ += AnswerJson(name, key);
    entry.answer = span_since(start);
    entries_.push_back(entry);
  }
}

}  // namespace regbench
