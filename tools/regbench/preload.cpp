#include "preload.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bench_options.h"
#include "error_lines.h"
#include "frame_codec.h"
#include "reply_check.h"

namespace regbench {
namespace {

// Reports in flight at once: enough that a service which handles one batch
// per pass of a slow loop is preloaded in a few passes.
constexpr int kPreloadBatch = 256;

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Fills `bytes` completely; false on a close, an error or the time-out.
bool ReceiveAll(int fd, char* bytes, size_t count) {
  size_t got = 0;
  while (got < count) {
    const ssize_t n = recv(fd, bytes + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Reads one whole frame into `frame`; false when none arrives.
bool ReceiveFrame(int fd, std::vector<char>& frame) {
  frame.resize(kFrameHeaderBytes);
  if (!ReceiveAll(fd, frame.data(), kFrameHeaderBytes)) return false;
  const uint32_t frame_bytes = ReadLe32(frame.data());
  if (frame_bytes < kFrameHeaderBytes || frame_bytes > kMaxReplyFrameBytes) return false;
  frame.resize(frame_bytes);
  return ReceiveAll(fd, frame.data() + kFrameHeaderBytes, frame_bytes - kFrameHeaderBytes);
}

bool PreloadBatch(int fd, const ServerAddress& address, const RequestTable& table, int first,
                  int end) {
  std::string requests;
  for (int key = first; key < end; ++key) {
    const std::string_view frame = table.SetRequest(key);
    requests.append(frame.data(), frame.size());
  }
  if (!SendAll(fd, requests)) {
    PrintSetupError("preload: cannot send reports to %s: %s", address.text.c_str(),
                    ErrorText(errno));
    return false;
  }
  std::vector<char> frame;
  for (int key = first; key < end; ++key) {
    if (!ReceiveFrame(fd, frame)) {
      PrintSetupError("preload: no answer from %s to the report of %.*s", address.text.c_str(),
                      static_cast<int>(table.Name(key).size()), table.Name(key).data());
      return false;
    }
    const std::string_view body(frame.data() + kFrameHeaderBytes, frame.size() - kFrameHeaderBytes);
    const char* problem = CheckReply(table, CheckMode::kFull, RequestKind::kSet, key,
                                     ReadLe32(frame.data() + 4), body);
    if (problem != nullptr) {
      PrintSetupError("preload: %s", problem);
      return false;
    }
  }
  return true;
}

}  // namespace

bool PreloadReports(const ServerAddress& address, const RequestTable& table) {
  const int fd = ConnectToServer(address, false);
  if (fd < 0) return false;
  bool ok = true;
  for (int first = 0; ok && first < table.keys(); first += kPreloadBatch) {
    const int end = first + kPreloadBatch < table.keys() ? first + kPreloadBatch : table.keys();
    ok = PreloadBatch(fd, address, table, first, end);
  }
  close(fd);
  return ok;
}

}  // namespace regbench
