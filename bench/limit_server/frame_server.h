// FrameServer: the limit server's loop, the least work a single thread can
// do to serve the protocol over TCP on this machine.
//
// One epoll set, level-triggered. A readable connection gets one recv() into
// a buffer shared by all connections (after the few bytes of a frame it
// left incomplete last time, if any); every complete frame is answered in
// place, straight from that buffer, and the answers of the read leave in one
// send(). What the socket does not take waits on the connection, whose
// reading pauses until it has gone. Answers come from a RecordTable, as the
// service's do.
//
// LoopMode::kPollSleep runs the service's default loop instead: one
// non-blocking pass, then a 10 ms sleep; with defer_write the answers of a
// pass leave at the start of the next one (as replies queued on a libevent
// bufferevent during a pass do when the base is run once per pass).
//
// Single-threaded; Run() does not return while the loop works.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plain_report.h"
#include "record_table.h"
#include "s2s.pb.h"

namespace limit_server {

enum class LoopMode { kBlocking, kPollSleep };

struct LoopOptions {
  LoopMode mode = LoopMode::kBlocking;
  bool defer_write = false;  // kPollSleep only
};

class FrameServer {
 public:
  explicit FrameServer(LoopOptions options);
  ~FrameServer();
  FrameServer(const FrameServer&) = delete;
  FrameServer& operator=(const FrameServer&) = delete;

  // Listens on 127.0.0.1:port (0: a port the system picks). False after a
  // line on standard error.
  bool Listen(int port);
  int port() const { return port_; }

  // Serves until the loop itself fails; then false after a line on
  // standard error.
  bool Run();

 private:
  struct Connection {
    explicit Connection(int socket) : fd(socket) {}
    const int fd;
    std::string partial;   // the start of a frame not yet complete
    std::string pending;   // answers the socket has not taken yet
    uint32_t watched = 0;  // the epoll events asked for
    bool queued = false;   // deferred answers wait in flush_list_
  };

  void AcceptAll();
  // Each returns false when it has closed the connection.
  bool OnEvents(Connection& connection, uint32_t events);
  bool ReadAndAnswer(Connection& connection);
  bool Deliver(Connection& connection);
  bool SendPending(Connection& connection);
  bool Watch(Connection& connection);
  void Close(Connection& connection);

  // Answers the complete frames of in_[0, bytes) into out_ and sets `used`
  // to the bytes they took. False when a frame's length is out of range.
  bool AnswerFrames(size_t bytes, size_t& used);
  void Answer(uint32_t msg_id, const char* body, size_t bytes);
  void FlushQueued();

  const LoopOptions options_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int port_ = 0;
  RecordTable records_;
  std::vector<char> in_;  // one read's bytes, after a connection's partial frame
  std::string out_;       // the answers of one read
  std::vector<std::unique_ptr<Connection>> by_fd_;
  std::vector<int> flush_list_;  // defer_write: connections with answers to send
  // Reused for the requests that need the schema's parser.
  ReportFields fields_;
  s2s::SetStateRequest report_request_;
  s2s::GetStateRequest lookup_request_;
};

}  // namespace limit_server
