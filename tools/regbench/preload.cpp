#include "preload.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "bench_options.h"
#include "error_lines.h"
#include "reg_client.h"
#include "reply_check.h"

namespace regbench {
namespace {

// Reports in flight at once: enough that a service which handles one batch
// per pass of a slow loop is preloaded in a few passes. The client's own
// SetState would wait for each answer in turn, a pass per report.
constexpr int kPreloadBatch = 256;

bool PreloadBatch(regclient::CRegClient& client, const ServerAddress& address,
                  const RequestTable& table, int first, int end) {
  std::string requests;
  for (int key = first; key < end; ++key) {
    const std::string_view frame = table.SetRequest(key);
    requests.append(frame.data(), frame.size());
  }
  if (!client.SendBytes(requests)) {
    PrintSetupError("preload: cannot send reports to %s: %s", address.text.c_str(),
                    client.error().text.c_str());
    return false;
  }
  uint32_t message_id = 0;
  std::string body;
  for (int key = first; key < end; ++key) {
    if (!client.ReceiveFrame(&message_id, &body)) {
      PrintSetupError("preload: no answer from %s to the report of %.*s", address.text.c_str(),
                      static_cast<int>(table.Name(key).size()), table.Name(key).data());
      return false;
    }
    const char* problem =
        CheckReply(table, CheckMode::kFull, RequestKind::kSet, key, message_id, body);
    if (problem != nullptr) {
      PrintSetupError("preload: %s", problem);
      return false;
    }
  }
  return true;
}

}  // namespace

bool PreloadReports(const ServerAddress& address, const RequestTable& table) {
  regclient::CRegClient client(address.host, address.port,
                               std::chrono::seconds(kBlockingTimeoutSeconds));
  if (!client.Connect()) {
    PrintSetupError("%s", client.error().text.c_str());
    return false;
  }
  bool ok = true;
  for (int first = 0; ok && first < table.keys(); first += kPreloadBatch) {
    const int end = first + kPreloadBatch < table.keys() ? first + kPreloadBatch : table.keys();
    ok = PreloadBatch(client, address, table, first, end);
  }
  return ok;
}

}  // namespace regbench
