// Peers for the end-to-end fault and load tests, and readings of the service
// process they run against.
//
// PeerSocket is a raw loopback connection that can do what a well-behaved
// client never does: stop reading its replies, reset the connection in the
// middle of a frame, send bytes that are no frame at all. Well-behaved peers
// are the client library's CRegClient; PeerSocket is for what it cannot do:
// many connections at once, non-blocking writes and a reset on demand. Its
// frames and the answers it reads go through the frame's own codec
// (s2s_frame.h), the one regbench and the service's look ahead use; the
// report texts are the client library's.
//
// One thread at a time per object; the free functions are thread-safe.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "s2s_frame.h"

namespace test_support {

using s2s::EncodeFrame;
using s2s::kGetStateResponse;
using s2s::kSetStateResponse;

// A SetState_Request frame reporting server `name` at addr:port in `state`.
std::string ReportFrame(const std::string& name, const std::string& addr, int32_t port,
                        const std::string& state = "OPEN");
// A GetState_Request frame asking for `name`.
std::string LookupFrame(const std::string& name);
// A SetState_Request frame whose text carries `name` as it is, bytes that
// are not UTF-8 included (it must need no JSON escape), at 10.0.0.7:7001
// in `state`, with `extra_members` (",\"time\":99") at the end.
std::string RawReportFrame(const std::string& name, const std::string& state = "OPEN",
                           const std::string& extra_members = "");

// The report text of ReportFrame, for CRegClient::SetState.
std::string ReportJson(const std::string& name, const std::string& addr, int32_t port,
                       const std::string& state = "OPEN");
// The answers the service gives, each with its trailing line feed; the
// texts must need no JSON escaping.
std::string FoundAnswer(const std::string& name, const std::string& addr, int32_t port);
extern const char* const kNotFoundAnswer;
// The whole GetState_Response frame carrying `answer`.
std::string AnswerFrame(const std::string& answer);
// The whole SetState_Response frame (res = 1).
std::string ReportAcceptedFrame();

struct Reply {
  uint32_t msg_id = 0;
  std::string body;
};
// The JSON text of a GetState_Response reply; empty when it is not one.
std::string AnswerOf(const Reply& reply);

class PeerSocket {
 public:
  PeerSocket() = default;
  ~PeerSocket();
  PeerSocket(PeerSocket&& other) noexcept;
  PeerSocket& operator=(PeerSocket&& other) noexcept;
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  // Connects to 127.0.0.1:port within the deadline, forgetting what the
  // previous connection received. A positive
  // `receive_buffer_bytes` shrinks the socket's receive buffer first, so a
  // peer that stops reading backs the service up quickly.
  bool Connect(int port, std::chrono::milliseconds deadline = std::chrono::seconds(5),
               int receive_buffer_bytes = 0);
  // Connect, from `source` (a numeric IPv4 address: another loopback
  // address, 127.0.0.2, makes another peer) instead of the system's choice.
  bool ConnectFrom(const char* source, int port,
                   std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Starts a connection without waiting for it; Connected() tells when it is
  // made. False when the attempt failed at once.
  bool StartConnect(int port);
  // True once a started connection is made; false while pending or failed.
  bool Connected();
  bool SendAll(const std::string& bytes,
               std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Writes what the socket takes now: the number of bytes, 0 when it takes
  // none, -1 when the connection failed.
  long SendSome(const char* data, size_t size);
  // Reads what has arrived without waiting. False when the service closed
  // or reset the connection (what arrived before is kept).
  bool ReadAvailable();
  // Waits until `count` replies have arrived in all, or the deadline.
  bool WaitForReplies(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Takes the oldest whole reply that has arrived; false when there is none.
  bool TakeReply(Reply* reply);
  // Whole replies read so far and not taken, decoded on demand.
  std::vector<Reply> Replies();
  // Bytes read so far and not yet taken as replies.
  size_t PendingBytes() const { return inbox_.size() - taken_; }
  // Ends the sending direction; replies can still be read.
  void EndSending();
  // Closes with a zero linger time: the service sees a reset, not an end.
  void Reset();
  void Close();
  int fd() const { return fd_; }

 private:
  bool Open(int receive_buffer_bytes);
  bool Begin(int port);

  int fd_ = -1;
  std::string inbox_;
  size_t taken_ = 0;  // bytes of inbox_ already taken as replies
};

// A peer of the service's own protocol that sends frames and waits for
// their replies, 30 s at most, before it goes on.
class LockstepPeer {
 public:
  bool Connect(int port) { return socket_.Connect(port); }
  // Drops the replies not taken yet, sends `frames`, which call for
  // `replies` replies, and waits for them.
  bool Exchange(const std::string& frames, size_t replies);
  // Reports `name` (RawReportFrame) and waits for the reply.
  bool Report(const std::string& name, const std::string& state = "OPEN",
              const std::string& extra_members = "");
  // The answer to a lookup of `name`; "no answer" when none came.
  std::string LookUp(const std::string& name);

 private:
  PeerSocket socket_;
};

// Waits with poll until every peer holds at least `count` replies (taken or
// not), or the deadline; false on time-out or when a peer was closed.
bool WaitForRepliesOnAll(const std::vector<PeerSocket*>& peers, size_t count,
                         std::chrono::milliseconds deadline);
// Pointers to every peer of `peers`, for the call above.
std::vector<PeerSocket*> AllOf(std::vector<PeerSocket>* peers);

// Readings of a process from /proc; -1 when they cannot be read.
// OpenDescriptors leaves out the day's log file, which the log writer holds
// open only while it appends one line.
int OpenDescriptors(pid_t pid);
long ResidentKiB(pid_t pid);  // VmRSS
long VirtualKiB(pid_t pid);   // VmSize: the slot table's reservation shows here
long CpuTimeMs(pid_t pid);    // user + system time so far
// Descriptor numbers below `limit` that the process is not using, the day's
// log file left out as above: only those can still be opened, and the
// writer gives its file back after each line. Descriptors inherited above
// the limit count in OpenDescriptors but take no room here.
int FreeDescriptorsBelow(pid_t pid, int limit);
// Waits until the process holds exactly `expected` descriptors; false with
// the count still different at the deadline.
bool WaitForDescriptors(pid_t pid, int expected, std::chrono::milliseconds deadline);

// Raises this process's soft descriptor limit towards `wanted`, at most to
// the hard limit; returns the soft limit now in force.
rlim_t RaiseOpenFilesLimit(rlim_t wanted);

}  // namespace test_support
