#include "request_table.h"

#include <cstdio>

#include "s2s_frame.h"

namespace regbench {
namespace {

constexpr const char* kPlainAddr = "127.0.0.1";
constexpr int kFirstReportedPort = 20000;
constexpr int kReportedPortSpan = 40000;
// A fixed time value: the service stores it and never returns it.
constexpr uint32_t kReportedTime = 1766300000;
// Room per key for its four texts, so the block is allocated once.
constexpr size_t kEstimatedBytesPerKey = 384;
// Cluster names: zones 10 to 99, so that every name and address has the
// same length; game numbers of five digits cover 9 million keys.
constexpr int kFirstZone = 10;
constexpr int kZones = 90;
constexpr size_t kClusterTextBytes = 32;

int PortOf(int key) { return kFirstReportedPort + key % kReportedPortSpan; }

struct Server {
  std::string name;
  std::string addr;
};

Server ServerOf(NameScheme names, const std::string& prefix, int key) {
  if (names == NameScheme::kPlain) return Server{prefix + std::to_string(key), kPlainAddr};
  const int zone = kFirstZone + key % kZones;
  const int game = key / kZones;
  char name[kClusterTextBytes];
  char addr[kClusterTextBytes];
  std::snprintf(name, sizeof(name), "zone-%02d-game-%05d", zone, game);
  std::snprintf(addr, sizeof(addr), "10.0.%d.1%d", zone, game % 10);
  return Server{name, addr};
}

std::string ReportJson(const Server& server, int key) {
  return std::string("{\"server\":\"") + server.name + "\",\"addr\":\"" + server.addr +
         "\",\"port\":" + std::to_string(PortOf(key)) +
         ",\"state\":\"OPEN\",\"time\":" + std::to_string(kReportedTime) + "}";
}

// The service writes its answer in compact form, keys in ascending order,
// ending in a line feed.
std::string AnswerJson(const Server& server, int key) {
  return std::string("{\"addr\":\"") + server.addr + "\",\"port\":" + std::to_string(PortOf(key)) +
         ",\"result\":1,\"server\":\"" + server.name + "\",\"state\":\"OPEN\"}\n";
}

// One RESP bulk string: $<bytes>\r\n<text>\r\n
void AppendBulk(std::string& out, std::string_view text) {
  out += '$';
  out += std::to_string(text.size());
  out += "\r\n";
  out.append(text.data(), text.size());
  out += "\r\n";
}

void AppendGetCommand(std::string& out, std::string_view name) {
  out += "*2\r\n";
  AppendBulk(out, "GET");
  AppendBulk(out, name);
}

void AppendSetCommand(std::string& out, std::string_view name, std::string_view value) {
  out += "*3\r\n";
  AppendBulk(out, "SET");
  AppendBulk(out, name);
  AppendBulk(out, value);
}

}  // namespace

RequestTable::RequestTable(NameScheme names, const std::string& prefix, int keys, Protocol protocol)
    : protocol_(protocol) {
  blob_.reserve(static_cast<size_t>(keys) * (kEstimatedBytesPerKey + 3 * prefix.size()));
  entries_.reserve(static_cast<size_t>(keys));
  auto span_since = [this](size_t start) {
    return Span{static_cast<uint32_t>(start), static_cast<uint32_t>(blob_.size() - start)};
  };
  for (int key = 0; key < keys; ++key) {
    const Server server = ServerOf(names, prefix, key);
    const std::string answer = AnswerJson(server, key);
    Entry entry{};
    size_t start = blob_.size();
    blob_ += server.name;
    entry.name = span_since(start);
    start = blob_.size();
    if (protocol == Protocol::kFrame) {
      s2s::AppendStringFrame(s2s::kGetStateRequest, server.name, &blob_);
    } else {
      AppendGetCommand(blob_, server.name);
    }
    entry.get_request = span_since(start);
    start = blob_.size();
    if (protocol == Protocol::kFrame) {
      s2s::AppendStringFrame(s2s::kSetStateRequest, ReportJson(server, key), &blob_);
    } else {
      AppendSetCommand(blob_, server.name, answer);
    }
    entry.set_request = span_since(start);
    start = blob_.size();
    blob_ += answer;
    entry.answer = span_since(start);
    entries_.push_back(entry);
  }
}

}  // namespace regbench
