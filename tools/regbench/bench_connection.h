// BenchConnection: one pipelined client connection of a worker.
//
// It keeps `pipeline` requests in flight: each correct reply is counted, its
// latency recorded, and one new request queued in its place; the requests
// queued while handling one read leave in one send. Replies are matched to
// requests in order (the service answers each connection in order). With
// OpMode::kIdle it makes one lookup and then stays silent.
//
// Owned by its BenchWorker and used only by that worker's thread; it adds
// itself to the worker's epoll set with itself as the event's pointer, so it
// must not move (workers hold it by unique_ptr).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "reply_check.h"
#include "reply_stream.h"
#include "run_plan.h"

namespace regbench {

class BenchConnection {
 public:
  // Takes ownership of the connected non-blocking socket `fd`. `number`
  // names the connection in error lines.
  BenchConnection(int fd, int number, int epoll_fd, const RunPlan& plan, WorkerStats& stats);
  ~BenchConnection();
  BenchConnection(const BenchConnection&) = delete;
  BenchConnection& operator=(const BenchConnection&) = delete;

  // Adds the socket to the epoll set for reading. False (after an error
  // line) when that fails; the connection is then closed.
  bool Register();

  // Queues the first `pipeline` requests and sends them.
  void Start(uint64_t now_ns);

  // Handles what epoll reported for this connection at `now_ns`. It may end
  // the connection (a closed or undecodable stream); later calls then do
  // nothing.
  void OnEvents(uint32_t events, uint64_t now_ns);

  // Closes the connection at the end of the run; the requests still in
  // flight count as lost.
  void Abandon();

  bool open() const { return fd_ >= 0; }
  size_t in_flight() const { return in_flight_count_; }

 private:
  struct InFlight {
    uint64_t sent_ns;
    int key;
    RequestKind kind;
  };

  void QueueRequest(uint64_t now_ns);
  void ReadReplies(uint64_t now_ns);
  void ConsumeReplies(uint64_t now_ns);
  void HandleReply(const Reply& reply, uint64_t now_ns);
  void Flush();
  void WatchWritable(bool watch);
  void Fail(const char* reason);
  void Close();
  RequestKind NextKind();
  uint32_t NextRandom();

  int fd_;
  const int number_;
  const int epoll_fd_;
  const RunPlan& plan_;
  WorkerStats& stats_;
  uint64_t random_state_;

  std::vector<InFlight> in_flight_;  // a ring of `pipeline` entries
  size_t in_flight_head_ = 0;
  size_t in_flight_count_ = 0;

  std::vector<char> in_;  // received bytes not yet decoded: in_[0, in_used_)
  size_t in_used_ = 0;
  std::string out_;  // queued request bytes: out_[out_sent_, size) still to send
  size_t out_sent_ = 0;
  bool watching_writable_ = false;
};

}  // namespace regbench
