#include "preload.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "error_lines.h"
#include "reply_check.h"
#include "reply_stream.h"

namespace regbench {
namespace {

// Requests in flight at once: enough that a service which handles one batch
// per pass of a slow loop is preloaded in a few passes, few enough that the
// batch and its answers fit in the sockets' buffers, so that sending the
// whole batch before reading cannot stall.
constexpr int kPreloadBatch = 256;
constexpr size_t kReceiveBytes = 64 * 1024;

// One blocking connection (time-outs set by ConnectToServer) that sends
// whole batches and cuts the answers off what it receives.
class PreloadConnection {
 public:
  PreloadConnection(int fd, Protocol protocol) : fd_(fd), protocol_(protocol), in_(kReceiveBytes) {}
  ~PreloadConnection() {
    if (fd_ >= 0) close(fd_);
  }
  PreloadConnection(const PreloadConnection&) = delete;
  PreloadConnection& operator=(const PreloadConnection&) = delete;

  // Null when every byte went out; otherwise why not.
  const char* Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return sent < 0 ? ErrorText(errno) : "nothing could be sent";
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return nullptr;
  }

  // The next answer, valid until the next call; null, or why there is none.
  const char* Next(Reply& reply) {
    for (;;) {
      size_t wanted = 0;
      const Cut cut =
          CutReply(protocol_, std::string_view(in_.data() + at_, used_ - at_), reply, wanted);
      if (cut == Cut::kReply) {
        at_ += reply.bytes;
        return nullptr;
      }
      if (cut == Cut::kUndecodable) return "an answer cannot be decoded";
      std::memmove(in_.data(), in_.data() + at_, used_ - at_);
      used_ -= at_;
      at_ = 0;
      if (wanted > in_.size()) in_.resize(wanted);
      const ssize_t received = recv(fd_, in_.data() + used_, in_.size() - used_, 0);
      if (received > 0) {
        used_ += static_cast<size_t>(received);
        AcknowledgeAtOnce();
      } else if (received == 0) {
        return "the connection closed";
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return "no answer in time";
      } else if (errno != EINTR) {
        return ErrorText(errno);
      }
    }
  }

 private:
  // While it waits for a batch's answers this connection sends nothing, so
  // its acknowledgements would wait for the delayed-ACK timer (40 ms); a
  // server that leaves Nagle's algorithm on (the service does) holds the
  // last answers of each batch back until then, and a preload of a million
  // names would take minutes. Linux clears the flag again on its own, so it
  // is set after every read.
  void AcknowledgeAtOnce() {
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
  }

  const int fd_;
  const Protocol protocol_;
  std::vector<char> in_;  // in_[at_, used_): received, not yet cut
  size_t at_ = 0;
  size_t used_ = 0;
};

bool PreloadBatch(PreloadConnection& connection, const ServerAddress& address,
                  const RequestTable& table, RequestKind kind, CheckMode check, int first,
                  int end) {
  const char* const what = kind == RequestKind::kSet ? "report" : "lookup";
  std::string requests;
  for (int key = first; key < end; ++key) {
    const std::string_view request =
        kind == RequestKind::kSet ? table.SetRequest(key) : table.GetRequest(key);
    requests.append(request.data(), request.size());
  }
  if (const char* why = connection.Send(requests)) {
    PrintSetupError("preload: cannot send %ss to %s: %s", what, address.text.c_str(), why);
    return false;
  }
  Reply reply;
  for (int key = first; key < end; ++key) {
    const std::string_view name = table.Name(key);
    if (const char* why = connection.Next(reply)) {
      PrintSetupError("preload: no answer from %s to the %s of %.*s: %s", address.text.c_str(),
                      what, static_cast<int>(name.size()), name.data(), why);
      return false;
    }
    if (const char* problem = CheckReply(table, check, kind, key, reply)) {
      PrintSetupError("preload: %s of %.*s: %s", what, static_cast<int>(name.size()), name.data(),
                      problem);
      return false;
    }
  }
  return true;
}

}  // namespace

bool Preload(const ServerAddress& address, const RequestTable& table, PreloadMode mode,
             CheckMode check) {
  if (mode == PreloadMode::kNone) return true;
  const int fd = ConnectToServer(address, false);
  if (fd < 0) return false;
  PreloadConnection connection(fd, table.protocol());
  const RequestKind kind = mode == PreloadMode::kReport ? RequestKind::kSet : RequestKind::kGet;
  for (int first = 0; first < table.keys(); first += kPreloadBatch) {
    const int end = first + kPreloadBatch < table.keys() ? first + kPreloadBatch : table.keys();
    if (!PreloadBatch(connection, address, table, kind, check, first, end)) return false;
  }
  return true;
}

}  // namespace regbench
