/*
 * Builds protocol frames and expected answer texts, drives raw loopback connections, and reads a
 * process's resource use from /proc. A connection is opened non-blocking and started, then polled
 * until it is made. Arriving bytes are appended to an inbox, from which whole frames are cut by
 * advancing an offset, so reading and taking are separate steps. Waiting functions turn their
 * time-out into one fixed end point first, so repeated polls share a single budget. The lockstep
 * peer builds on this: it drops old replies, sends, and waits for the new ones.
 */
#include "e2e_clients.h"

#include "state_json.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace test_support {

namespace {

constexpr size_t kReadChunkBytes = 65536;
constexpr int kProcStatUtimeField = 14;  // 1-based, after the command name
// Longest single poll in WaitForReplies before it reads and counts again.
constexpr std::chrono::milliseconds kPollSliceMs(20);

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and stops at 0: poll takes a negative time-out as "wait for
// ever", so a passed deadline must not go below zero.
int RemainingMs(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// True only when a requested event is reported. poll also reports errors and hang-ups nobody asked
// for; those alone give false, as do a time-out and an interrupted call.
bool WaitReady(int fd, short events, Clock::time_point until) {
  pollfd entry{fd, events, 0};
  return poll(&entry, 1, RemainingMs(until)) == 1 && (entry.revents & events) != 0;
}

// The value after `key` in a /proc/PID/status line, in KiB.
long StatusKiB(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t key_length = std::strlen(key);
  // `key` includes its colon ("VmRSS:"), so no longer field name can match. atol skips the blanks
  // before the number and stops at the unit. For a process that is gone the file does not open,
  // the loop ends at once and -1 is returned.
  while (std::getline(status, line))
    if (line.compare(0, key_length, key) == 0) return std::atol(line.c_str() + key_length);
  return -1;
}

}  // namespace

const char* const kNotFoundAnswer = "{\"des\":\"server not found\",\"result\":0}\n";

std::string ReportJson(const std::string& name, const std::string& addr, int32_t port,
                       const std::string& state) {
  regclient::StateReport report;
  report.server = name;
  report.addr = addr;
  report.port = port;
  report.state = state;
  return regclient::WriteStateReport(report);
}

std::string ReportFrame(const std::string& name, const std::string& addr, int32_t port,
                        const std::string& state) {
  return EncodeFrame(s2s::kSetStateRequest,
                     s2s::EncodeStringBody(ReportJson(name, addr, port, state)));
}

std::string LookupFrame(const std::string& name) {
  return EncodeFrame(s2s::kGetStateRequest, s2s::EncodeStringBody(name));
}

std::string RawReportFrame(const std::string& name, const std::string& state,
                           const std::string& extra_members) {
  // Joined by hand rather than through WriteStateReport, so the bytes of `name` reach the frame
  // unchanged. `extra_members` has to bring its own leading comma, as it is placed directly after
  // the closing quote of the state.
  return EncodeFrame(s2s::kSetStateRequest,
                     s2s::EncodeStringBody("{\"server\":\"" + name +
                                           "\",\"addr\":\"10.0.0.7\",\"port\":7001,\"state\":\"" +
                                           state + "\"" + extra_members + "}"));
}

// The state is fixed to OPEN, so this text fits only servers reported with the default state.
std::string FoundAnswer(const std::string& name, const std::string& addr, int32_t port) {
  return "{\"addr\":\"" + addr + "\",\"port\":" + std::to_string(port) +
         ",\"result\":1,\"server\":\"" + name + "\",\"state\":\"OPEN\"}\n";
}

std::string AnswerFrame(const std::string& answer) {
  return EncodeFrame(kGetStateResponse, s2s::EncodeStringBody(answer));
}

std::string ReportAcceptedFrame() {
  // The explicit count of 13 is needed because the bytes contain zeros: without it the string
  // would end before the first one, after a single byte.
  return std::string("\x0D\x00\x00\x00\x01\x20\x00\x00\x0D\x01\x00\x00\x00", 13);
}

// `text` is a view, so the result is copied into a string of its own before returning.
std::string AnswerOf(const Reply& reply) {
  std::string_view text;
  if (reply.msg_id != kGetStateResponse || !s2s::DecodeStringBody(reply.body, &text))
    return std::string();
  return std::string(text);
}

PeerSocket::~PeerSocket() { Close(); }

PeerSocket::PeerSocket(PeerSocket&& other) noexcept
    : fd_(other.fd_), inbox_(std::move(other.inbox_)), taken_(other.taken_) {
  // The source gives up the descriptor, or its destructor would close the connection now held
  // here. Its offset returns to 0, which is in range whatever the move left in its inbox.
  other.fd_ = -1;
  other.taken_ = 0;
}

PeerSocket& PeerSocket::operator=(PeerSocket&& other) noexcept {
  // Without this test a self-assignment would close the very descriptor it is meant to keep.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    inbox_ = std::move(other.inbox_);
    taken_ = other.taken_;
    other.fd_ = -1;
    other.taken_ = 0;
  }
  return *this;
}

// Starts from a clean state, so one object can be used for several connections in turn. Inbox and
// offset are reset together because `taken_` must not exceed the inbox size.
bool PeerSocket::Open(int receive_buffer_bytes) {
  Close();
  inbox_.clear();
  taken_ = 0;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // Set before connecting, so the window the service sees is small from the
  // start.
  if (receive_buffer_bytes > 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof(receive_buffer_bytes));
  return true;
}

bool PeerSocket::Begin(int port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a non-blocking socket EINPROGRESS is the normal result: the handshake goes on and its
  // outcome is read later by Connected. Any other error closes the socket, which leaves `fd_` at
  // -1.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0 ||
      errno == EINPROGRESS)
    return true;
  Close();
  return false;
}

bool PeerSocket::StartConnect(int port) { return Open(0) && Begin(port); }

bool PeerSocket::Connected() {
  if (fd_ < 0) return false;
  pollfd entry{fd_, POLLOUT, 0};
  if (poll(&entry, 1, 0) != 1 || (entry.revents & POLLOUT) == 0) return false;
  // Being writable does not prove success. SO_ERROR holds the outcome of the attempt: 0 when the
  // connection was made, ECONNREFUSED for instance when nobody listens on the port.
  int error = 0;
  socklen_t length = sizeof(error);
  return getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool PeerSocket::ConnectFrom(const char* source, int port, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  if (!Open(0)) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // The local port stays 0, so the system picks a free one. inet_pton returns 1 only for a numeric
  // address; a host name such as "localhost" fails here.
  if (inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    Close();
    return false;
  }
  if (!Begin(port)) return false;
  if (WaitReady(fd_, POLLOUT, until) && Connected()) return true;
  Close();
  return false;
}

bool PeerSocket::Connect(int port, std::chrono::milliseconds deadline, int receive_buffer_bytes) {
  const auto until = Clock::now() + deadline;
  if (!Open(receive_buffer_bytes) || !Begin(port)) return false;
  // A failed attempt also makes the socket writable; Connected tells them apart.
  if (WaitReady(fd_, POLLOUT, until) && Connected()) return true;
  Close();
  return false;
}

// False can leave part of `bytes` sent, so the stream may then end inside a frame. An empty string
// gives true without touching the socket.
bool PeerSocket::SendAll(const std::string& bytes, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  size_t sent = 0;
  while (sent < bytes.size()) {
    const long wrote = SendSome(bytes.data() + sent, bytes.size() - sent);
    if (wrote < 0) return false;
    sent += static_cast<size_t>(wrote);
    // Waits only while bytes are left. A write that took nothing comes back as 0 and also ends up
    // here, so the loop does not spin on a full socket buffer.
    if (sent < bytes.size() && !WaitReady(fd_, POLLOUT, until)) return false;
  }
  return true;
}

long PeerSocket::SendSome(const char* data, size_t size) {
  if (fd_ < 0) return -1;
  // With MSG_NOSIGNAL, writing to a connection the other side has closed returns an error instead
  // of raising SIGPIPE, which would end the test process.
  const ssize_t wrote = send(fd_, data, size, MSG_NOSIGNAL);
  if (wrote >= 0) return wrote;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

bool PeerSocket::ReadAvailable() {
  if (fd_ < 0) return false;
  // Taken replies are dropped before the inbox grows again.
  if (taken_ > 0 && taken_ >= inbox_.size() / 2) {
    inbox_.erase(0, taken_);
    taken_ = 0;
  }
  char chunk[kReadChunkBytes];
  // Reads until the socket is empty, not just one chunk, so a burst larger than the buffer is
  // collected in one call.
  for (;;) {
    const ssize_t got = recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (got > 0) {
      inbox_.append(chunk, static_cast<size_t>(got));
      continue;
    }
    // recv returns 0 at the orderly end of the stream. The errors below that only mean "nothing
    // right now" leave the connection counted as open.
    if (got == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
}

bool PeerSocket::TakeReply(Reply* reply) {
  // Cannot wrap around, since `taken_` never exceeds the inbox size.
  const size_t pending = inbox_.size() - taken_;
  if (pending < s2s::kFrameHeaderBytes) return false;
  const s2s::FrameHeader header = s2s::DecodeFrameHeader(inbox_.data() + taken_);
  // Written before the body is known to be complete, so `reply` may be changed even when the
  // result is false.
  reply->msg_id = header.msg_id;
  // A length below the header would never complete; report it as a reply
  // with an empty body so the test sees it instead of waiting for ever.
  if (header.length < s2s::kFrameHeaderBytes) {
    reply->body.clear();
    // Without a usable length the start of the next frame is unknown, so everything pending is
    // given up.
    taken_ = inbox_.size();
    return true;
  }
  // The length in the header covers header and body. Until that many bytes are pending nothing is
  // consumed, and a later call tries the same frame again.
  if (pending < header.length) return false;
  reply->body.assign(inbox_, taken_ + s2s::kFrameHeaderBytes,
                     header.length - s2s::kFrameHeaderBytes);
  taken_ += header.length;
  return true;
}

std::vector<Reply> PeerSocket::Replies() {
  std::vector<Reply> replies;
  // Walks the inbox with TakeReply and then puts the offset back, so the same replies can still be
  // taken afterwards. This works because TakeReply moves only the offset and leaves the inbox
  // bytes alone.
  const size_t kept = taken_;
  Reply reply;
  while (TakeReply(&reply)) replies.push_back(reply);
  taken_ = kept;
  return replies;
}

bool PeerSocket::WaitForReplies(size_t count, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    const bool open = ReadAvailable();
    // Counted before `open` is looked at, so replies that arrived together with the end of the
    // connection still satisfy the wait. Replies left untaken from earlier count too.
    if (Replies().size() >= count) return true;
    if (!open || RemainingMs(until) == 0) return false;
    WaitReady(fd_, POLLIN, std::min(until, Clock::now() + kPollSliceMs));
  }
}

void PeerSocket::EndSending() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void PeerSocket::Reset() {
  if (fd_ < 0) return;
  // Must be set before the close, which then discards unsent data and resets the connection.
  const linger abort_on_close{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
  Close();
}

// May be called repeatedly. The inbox is kept, so replies already read can still be taken after
// closing.
void PeerSocket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool WaitForRepliesOnAll(const std::vector<PeerSocket*>& peers, size_t count,
                         std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  std::vector<PeerSocket*> waiting;
  for (PeerSocket* peer : peers) {
    // The result is not needed here: a closed connection that lacks replies is polled below, shows
    // up as readable and is read again.
    peer->ReadAvailable();
    if (peer->Replies().size() < count) waiting.push_back(peer);
  }
  while (!waiting.empty()) {
    std::vector<pollfd> entries;
    // Built in the order of `waiting`, so entries[k] belongs to waiting[k]. Peers that have enough
    // replies are no longer polled, and a later close of theirs does not fail the wait.
    for (PeerSocket* peer : waiting) entries.push_back(pollfd{peer->fd(), POLLIN, 0});
    if (poll(entries.data(), entries.size(), RemainingMs(until)) <= 0) return false;
    std::vector<PeerSocket*> still;
    for (size_t k = 0; k < waiting.size(); ++k) {
      PeerSocket* peer = waiting[k];
      // A peer without an event is not read and counts as open. The reply count is checked before
      // `open`, so a peer that answered fully and then closed passes.
      const bool open = entries[k].revents == 0 || peer->ReadAvailable();
      if (peer->Replies().size() >= count) continue;
      if (!open) return false;
      still.push_back(peer);
    }
    waiting.swap(still);
  }
  return true;
}

// The pointers hold only until the vector grows or is destroyed.
std::vector<PeerSocket*> AllOf(std::vector<PeerSocket>* peers) {
  std::vector<PeerSocket*> all;
  for (PeerSocket& peer : *peers) all.push_back(&peer);
  return all;
}

namespace {

// Whether a descriptor of the listing counts. The log writer holds the
// day's log file open only while it writes one line, and a descriptor that
// no longer reads was closed after the listing: counting either would make
// every count flicker by one.
bool CountsAsOpen(const std::string& fd_dir, const char* name) {
  char target[4096];
  // readlink adds no terminating zero, so the returned length sets the end of the path.
  const ssize_t length = readlink((fd_dir + "/" + name).c_str(), target, sizeof(target) - 1);
  if (length <= 0) return false;
  const std::string path(target, static_cast<size_t>(length));
  // "/srv/log/day.log" is left out, while "/srv/log/day.txt" and sockets count. The size test
  // keeps the subtraction below from wrapping on short paths.
  const bool log_file = path.find("/log/") != std::string::npos && path.size() > 4 &&
                        path.compare(path.size() - 4, 4, ".log") == 0;
  return !log_file;
}

// The descriptors of `pid` that count (CountsAsOpen) and are numbered below
// `limit`; -1 when they cannot be listed.
int CountDescriptorsBelow(pid_t pid, int limit) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fd_dir.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..". The remaining names are descriptor numbers, so INT_MAX as the limit lets
    // them through. When a process counts itself, the descriptor of this listing is included.
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) < limit &&
        CountsAsOpen(fd_dir, entry->d_name))
      ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

int OpenDescriptors(pid_t pid) { return CountDescriptorsBelow(pid, INT_MAX); }

int FreeDescriptorsBelow(pid_t pid, int limit) {
  const int used = CountDescriptorsBelow(pid, limit);
  return used < 0 ? -1 : limit - used;
}

long ResidentKiB(pid_t pid) { return StatusKiB(pid, "VmRSS:"); }

long VirtualKiB(pid_t pid) { return StatusKiB(pid, "VmSize:"); }

long CpuTimeMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold blanks: count fields
  // from the last ')'.
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return -1;
  // Skips the parenthesis and the blank after it, so the first word read is field 3 of the line.
  // The loop index starts at 3 for that reason, and field 14 is the twelfth word read.
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  long utime = -1;
  long stime = -1;
  for (int index = 3; fields >> field; ++index) {
    if (index == kProcStatUtimeField) utime = std::atol(field.c_str());
    if (index == kProcStatUtimeField + 1) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  if (utime < 0 || stime < 0) return -1;
  // Clock ticks to milliseconds: at 100 ticks a second, 30 + 20 ticks give 50 * 1000 / 100 = 500
  // ms. Multiplying first keeps the fractions of a second.
  return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

bool WaitForDescriptors(pid_t pid, int expected, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  // Checks at least once, even with a deadline of zero. An unreadable process counts as -1 and so
  // does not match a real count.
  while (OpenDescriptors(pid) != expected) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

rlim_t RaiseOpenFilesLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // Never lowers the limit. With a soft limit of 1024, a hard limit of 4096 and 10000 wanted, the
  // result is 4096.
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur =
        limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Read back because the raise may have been refused; the caller gets the limit that really
    // applies.
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// Applied to sending and to waiting separately, so each of the two steps has its own 30 s.
constexpr std::chrono::seconds kLockstepDeadline{30};

bool LockstepPeer::Exchange(const std::string& frames, size_t replies) {
  // WaitForReplies counts untaken replies, so a leftover from an earlier exchange would pass for
  // the answer to these frames.
  for (Reply reply; socket_.TakeReply(&reply);) {
  }
  return socket_.SendAll(frames, kLockstepDeadline) &&
         socket_.WaitForReplies(replies, kLockstepDeadline);
}

// True means that one reply came; its content is not examined.
bool LockstepPeer::Report(const std::string& name, const std::string& state,
                          const std::string& extra_members) {
  return Exchange(RawReportFrame(name, state, extra_members), 1);
}

// An empty result differs from "no answer": a reply did arrive, but it was not a readable lookup
// response.
std::string LockstepPeer::LookUp(const std::string& name) {
  Reply reply;
  if (!Exchange(LookupFrame(name), 1) || !socket_.TakeReply(&reply)) return "no answer";
  return AnswerOf(reply);
}

}  // namespace test_support
