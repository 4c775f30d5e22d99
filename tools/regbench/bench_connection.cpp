/*
 * Drives one client connection of the load generator over a non-blocking socket and epoll.
 * Register must come before Start, since Flush may change the epoll entry. After that OnEvents
 * moves the connection along: ReadReplies receives bytes, ConsumeReplies cuts them into replies,
 * HandleReply checks each against the oldest request in flight and queues a successor, and Flush
 * sends what was queued. One timestamp, handed to OnEvents, serves for all replies of a read.
 * Errors on a running connection go through Fail, which closes the socket, so callers look at
 * open() before going on.
 */
#include "bench_connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "error_lines.h"
#include "reply_stream.h"

namespace regbench {
namespace {

// One read takes what the kernel has queued, up to the connection's buffer:
// 1 KiB per request in flight, from 4 to 16 KiB. An answer to a lookup takes
// about 100 bytes, so one read usually drains the socket, and ten thousand
// connections with one request in flight each cost the client 40 MiB.
constexpr size_t kReadBytesPerRequest = 1024;
constexpr size_t kMinReadBytes = 4 * 1024;
constexpr size_t kMaxReadBytes = 16 * 1024;
constexpr uint32_t kMixReportPercent = 10;
constexpr size_t kShownBodyBytes = 96;

// Clamps the size: a pipeline of 1 gives 4096 bytes, 8 gives 8192 and 64 gives 16384.
size_t ReadBufferBytes(int pipeline) {
  const size_t wanted = static_cast<size_t>(pipeline) * kReadBytesPerRequest;
  return wanted < kMinReadBytes ? kMinReadBytes : wanted > kMaxReadBytes ? kMaxReadBytes : wanted;
}

// The body as text for an error line: printable ASCII kept, the rest as \xNN.
std::string Printable(const char* bytes, size_t count) {
  std::string text;
  const size_t shown = count < kShownBodyBytes ? count : kShownBodyBytes;
  for (size_t i = 0; i < shown; ++i) {
    // Unsigned, so that byte 0xFF prints as \xFF and not as a sign-extended number.
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The backslash is escaped as well, so \x0A in the output can stand for nothing but the byte
    // 0x0A.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text.push_back(static_cast<char>(c));
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
      text += escaped;
    }
  }
  if (shown < count) text += "...";
  return text;
}

}  // namespace

// number + 1 keeps connection 0 from starting at state 0, which xorshift would never leave.
// in_flight_ gets its full size here and must keep it, because the ring arithmetic takes the size
// as its modulus.
BenchConnection::BenchConnection(int fd, int number, int epoll_fd, const RunPlan& plan,
                                 WorkerStats& stats)
    : fd_(fd),
      number_(number),
      epoll_fd_(epoll_fd),
      plan_(plan),
      stats_(stats),
      // Any non-zero starting state will do; distinct ones spread the keys differently.
      random_state_(0x9E3779B97F4A7C15ull * static_cast<uint64_t>(number + 1)),
      in_flight_(static_cast<size_t>(plan.pipeline)),
      in_(ReadBufferBytes(plan.pipeline)) {}

BenchConnection::~BenchConnection() { Close(); }

bool BenchConnection::Register() {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = this;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd_, &event) == 0) return true;
  PrintSetupError("connection %d: cannot watch its socket: %s", number_, ErrorText(errno));
  Close();
  return false;
}

void BenchConnection::Start(uint64_t now_ns) {
  const int first_requests = plan_.op == OpMode::kIdle ? 1 : plan_.pipeline;
  for (int i = 0; i < first_requests; ++i) QueueRequest(now_ns);
  Flush();
}

void BenchConnection::OnEvents(uint32_t events, uint64_t now_ns) {
  // Errors and hang-ups go to the read too, where recv yields the reason. The read may close the
  // socket, hence the second open() check below.
  if (open() && (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) ReadReplies(now_ns);
  if (open() && (events & EPOLLOUT) != 0) Flush();
}

void BenchConnection::Abandon() {
  if (!open()) return;
  if (in_flight_count_ > 0) {
    PrintRunError("connection %d: %zu requests still unanswered after the drain time", number_,
                  in_flight_count_);
    // Counted here and not through Fail, so that the connection is not added to failed_connections
    // as well.
    stats_.lost += in_flight_count_;
    in_flight_count_ = 0;
  }
  Close();
}

// xorshift64: cheap, and good enough to spread keys and the report share.
uint32_t BenchConnection::NextRandom() {
  random_state_ ^= random_state_ << 13;
  random_state_ ^= random_state_ >> 7;
  random_state_ ^= random_state_ << 17;
  return static_cast<uint32_t>(random_state_ >> 32);
}

RequestKind BenchConnection::NextKind() {
  switch (plan_.op) {
    case OpMode::kGet:
    case OpMode::kIdle:
      return RequestKind::kGet;
    case OpMode::kSet:
      return RequestKind::kSet;
    case OpMode::kMix:
      break;
  }
  // Remainders 0 to 9 make a report and 10 to 99 a lookup, so about one request in ten is a
  // report.
  return NextRandom() % 100 < kMixReportPercent ? RequestKind::kSet : RequestKind::kGet;
}

// A slot must be free. Start queues at most `pipeline` requests into an empty ring, and
// HandleReply takes one out before it adds one.
void BenchConnection::QueueRequest(uint64_t now_ns) {
  const RequestKind kind = NextKind();
  const int key = static_cast<int>(NextRandom() % static_cast<uint32_t>(plan_.table->keys()));
  const std::string_view frame =
      kind == RequestKind::kGet ? plan_.table->GetRequest(key) : plan_.table->SetRequest(key);
  out_.append(frame.data(), frame.size());
  // With 4 slots, head 3 and 2 in flight, the next slot is (3 + 2) % 4 = 1.
  const size_t slot = (in_flight_head_ + in_flight_count_) % in_flight_.size();
  // The clock starts at queueing, so time spent waiting in out_ is part of the latency.
  in_flight_[slot] = InFlight{now_ns, key, kind};
  ++in_flight_count_;
}

void BenchConnection::ReadReplies(uint64_t now_ns) {
  // One recv per event is enough: the socket is watched level-triggered, so epoll reports it again
  // while bytes remain.
  const ssize_t received = recv(fd_, in_.data() + in_used_, in_.size() - in_used_, 0);
  if (received > 0) {
    in_used_ += static_cast<size_t>(received);
    ConsumeReplies(now_ns);
    if (open()) Flush();
    return;
  }
  if (received == 0) {
    Fail("the service closed the connection");
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    Fail(ErrorText(errno));
  }
}

void BenchConnection::ConsumeReplies(uint64_t now_ns) {
  size_t at = 0;
  size_t wanted = 0;
  Reply reply;
  for (;;) {
    const std::string_view rest(in_.data() + at, in_used_ - at);
    const Cut cut = CutReply(plan_.table->protocol(), rest, reply, wanted);
    if (cut == Cut::kNeedMore) break;
    if (cut == Cut::kUndecodable) {
      Fail("a reply cannot be decoded; the stream cannot be read further");
      return;
    }
    if (in_flight_count_ == 0) {
      Fail("a reply arrived with no request in flight");
      return;
    }
    HandleReply(reply, now_ns);
    at += reply.bytes;
  }
  // Moves the incomplete tail to the front once all whole replies are handled: after three replies
  // of 100 bytes and 40 bytes of a fourth, at is 300 and 40 bytes move. The next recv needs that
  // room, as a zero-length read returns 0 and would pass for a closed connection.
  std::memmove(in_.data(), in_.data() + at, in_used_ - at);
  in_used_ -= at;
  // A reply larger than the buffer (never one of the usual answers) gets
  // room to arrive whole; CutReply bounds its size.
  if (wanted > in_.size()) in_.resize(wanted);
}

void BenchConnection::HandleReply(const Reply& reply, uint64_t now_ns) {
  // Taken off the ring before the check, so a wrong reply also frees its slot and later replies
  // still meet their own requests.
  const InFlight request = in_flight_[in_flight_head_];
  in_flight_head_ = (in_flight_head_ + 1) % in_flight_.size();
  --in_flight_count_;

  const char* problem = CheckReply(*plan_.table, plan_.check, request.kind, request.key, reply);
  if (problem != nullptr) {
    ++stats_.wrong_replies;
    const std::string_view name = plan_.table->Name(request.key);
    PrintRunError("connection %d, %s %.*s: %s (%s %u, body %s)", number_,
                  request.kind == RequestKind::kGet ? "lookup of" : "report of",
                  static_cast<int>(name.size()), name.data(), problem,
                  plan_.table->protocol() == Protocol::kFrame ? "id" : "type", reply.type,
                  Printable(reply.body.data(), reply.body.size()).c_str());
  } else if (now_ns < plan_.end_ns) {
    // Wrong replies and those handled at or after end_ns add nothing here. A request queued at
    // 1000 ns and answered at 51000 ns records 50000.
    ++stats_.replies;
    stats_.latency.Record(now_ns - request.sent_ns);
  }
  // An idle connection has made its one lookup.
  if (now_ns < plan_.end_ns && plan_.op != OpMode::kIdle) QueueRequest(now_ns);
}

void BenchConnection::Flush() {
  while (out_sent_ < out_.size()) {
    const ssize_t sent = send(fd_, out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL);
    if (sent > 0) {
      out_sent_ += static_cast<size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The unsent rest stays in out_ from out_sent_ on. Requests queued meanwhile are appended
      // behind it, and OnEvents resumes the sending at EPOLLOUT.
      WatchWritable(true);
      return;
    } else {
      Fail(ErrorText(errno));
      return;
    }
  }
  out_.clear();  // keeps its capacity for the next batch
  out_sent_ = 0;
  // Left on, EPOLLOUT would wake the worker again and again, since a socket with room in its send
  // buffer counts as writable.
  WatchWritable(false);
}

void BenchConnection::WatchWritable(bool watch) {
  // Saves a system call when batch after batch is sent whole.
  if (watch == watching_writable_) return;
  epoll_event event{};
  event.events = EPOLLIN | (watch ? EPOLLOUT : 0u);
  event.data.ptr = this;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd_, &event) != 0) {
    Fail(ErrorText(errno));
    return;
  }
  watching_writable_ = watch;
}

void BenchConnection::Fail(const char* reason) {
  // Keeps a connection from being counted as failed twice.
  if (!open()) return;
  PrintRunError("connection %d: %s (%zu requests in flight lost)", number_, reason,
                in_flight_count_);
  ++stats_.failed_connections;
  stats_.lost += in_flight_count_;
  in_flight_count_ = 0;
  Close();
}

void BenchConnection::Close() {
  if (fd_ < 0) return;
  // Closing a descriptor also takes it out of the epoll set.
  close(fd_);
  // Makes open() false and a repeated Close, such as the destructor's, do nothing.
  fd_ = -1;
}

}  // namespace regbench
