/*
 * Stands in for the network engine in memory, so a test plays both the peers and the clock.
 * StartServer stores the callbacks and owner; Accept then hands out a connection id, and Deliver
 * and PeerClose call back into the code under test on the caller's stack. What that code sends
 * passes through a SendData overload into Record, which keeps it for Sent to join up. Closing from
 * either side puts the id in one set of closed ids, and that set decides whether later sends
 * succeed. StartServer has to come before Accept, which returns -1 without a listener.
 */
#include "fake_network.h"

namespace test_support {

namespace {

// Listener ids and connection ids are separate number ranges: the first accepted connection is
// also 1.
constexpr int kListenerId = 1;

}  // namespace

int CFakeNetWork::Accept(const char* ip, int32_t port) {
  if (!listening_) return -1;
  const int conn_id = next_conn_id_++;
  // Stored before the callback runs, so the callback may already send on or close the new
  // connection.
  peers_[conn_id] = Peer{ip, port};
  accept_cb_(owner_, kListenerId, conn_id, ip, port);
  return conn_id;
}

void CFakeNetWork::Deliver(int conn_id, const std::string& bytes) {
  if (read_cb_ != nullptr) read_cb_(owner_, conn_id, bytes.data(), bytes.size());
}

void CFakeNetWork::PeerClose(int conn_id) {
  const auto peer = peers_.find(conn_id);
  if (peer == peers_.end()) return;
  // Copied because the erase destroys the entry, while the callback still needs the ip text. The
  // id is marked closed before the callback, so a SendData made inside it fails and a nested
  // PeerClose returns early.
  const Peer closed = peer->second;
  peers_.erase(peer);
  closed_.insert(conn_id);
  if (close_cb_ != nullptr) close_cb_(owner_, conn_id, closed.ip.c_str(), closed.port);
}

std::string CFakeNetWork::Sent(int conn_id) const {
  std::string bytes;
  for (const SendCall& call : send_calls_)
    if (call.conn_id == conn_id)
      for (const std::string& part : call.parts) bytes += part;
  return bytes;
}

int CFakeNetWork::StartServer(const char* /*addr*/, int32_t port, AcceptCallback accept_cb,
                              CloseCallback close_cb, ReadCallback read_cb, void* owner) {
  if (listening_) return -1;
  listening_ = true;
  listen_port_ = port;
  accept_cb_ = accept_cb;
  close_cb_ = close_cb;
  read_cb_ = read_cb;
  owner_ = owner;
  return kListenerId;
}

int32_t CFakeNetWork::GetServerSock(int listener_id) {
  return listening_ && listener_id == kListenerId ? 0 : -1;
}

int CFakeNetWork::GetServerPort(int listener_id) {
  return listening_ && listener_id == kListenerId ? listen_port_ : 0;
}

bool CFakeNetWork::StopServer(int listener_id) {
  if (!listening_ || listener_id != kListenerId) return false;
  // Only new connections stop: the callbacks stay stored, so Deliver and PeerClose still reach the
  // owner for connections accepted earlier.
  listening_ = false;
  return true;
}

int CFakeNetWork::ConnectServer(const char*, int32_t, ConnectCallback, CloseCallback, ReadCallback,
                                void*) {
  return -1;
}

int64_t CFakeNetWork::GetConnectorSock(int) { return -1; }
bool CFakeNetWork::DisconnectServer(int) { return false; }
int CFakeNetWork::GetConnectorStatus(int) { return 0; }
int CFakeNetWork::CreateTimer(int interval_ms, TimerCallback timer_cb, void* owner) {
  // A refused interval uses up no id, so the next valid timer still gets the next number.
  if (interval_ms <= 0) return -1;
  const int timer_id = next_timer_id_++;
  timers_[timer_id] = Timer{interval_ms, timer_cb, owner};
  return timer_id;
}

bool CFakeNetWork::DeleteTimer(int timer_id) { return timers_.erase(timer_id) == 1; }

// A callback may delete any timer, its own included: each is looked up
// again before it is called.
void CFakeNetWork::FireTimers() {
  // The ids are collected first because callbacks may change the map during the loop. A timer
  // created by a callback is not in this list and waits for the next FireTimers.
  std::vector<int> ids;
  for (const auto& timer : timers_) ids.push_back(timer.first);
  for (const int timer_id : ids) {
    const auto timer = timers_.find(timer_id);
    if (timer == timers_.end()) continue;
    // A copy, since a callback that deletes its own timer destroys the map entry. The callback
    // gets seconds: an interval of 1500 ms is passed as 1.5.
    const Timer fired = timer->second;
    if (fired.callback != nullptr)
      fired.callback(fired.owner, timer_id, static_cast<float>(fired.interval_ms) / 1000.0f);
  }
}

std::map<int, int> CFakeNetWork::timer_intervals() const {
  std::map<int, int> intervals;
  for (const auto& timer : timers_) intervals[timer.first] = timer.second.interval_ms;
  return intervals;
}

bool CFakeNetWork::SendData(int conn_id, const void* data1, uint64_t len1, const void* data2,
                            uint64_t len2, const void* data3, uint64_t len3) {
  if (data1 == nullptr || data2 == nullptr || data3 == nullptr || len1 == 0 || len2 == 0 ||
      len3 == 0)
    return false;
  return Record(conn_id, {std::string(static_cast<const char*>(data1), len1),
                          std::string(static_cast<const char*>(data2), len2),
                          std::string(static_cast<const char*>(data3), len3)});
}

bool CFakeNetWork::SendData(int conn_id, const void* data1, uint64_t len1, const void* data2,
                            uint64_t len2) {
  if (data1 == nullptr || data2 == nullptr || len1 == 0 || len2 == 0) return false;
  return Record(conn_id, {std::string(static_cast<const char*>(data1), len1),
                          std::string(static_cast<const char*>(data2), len2)});
}

bool CFakeNetWork::SendData(int conn_id, const void* data, uint64_t len) {
  if (data == nullptr || len == 0) return false;
  return Record(conn_id, {std::string(static_cast<const char*>(data), len)});
}

bool CFakeNetWork::Record(int conn_id, const std::vector<std::string>& parts) {
  // A refused send leaves no trace in send_calls_, so Sent shows accepted bytes only.
  if (!send_result_ || !IsOpen(conn_id)) return false;
  send_calls_.push_back(SendCall{conn_id, parts});
  return true;
}

bool CFakeNetWork::Shutdown(int conn_id) { return IsOpen(conn_id); }

bool CFakeNetWork::Close(int conn_id) {
  peers_.erase(conn_id);
  // True for the first close of an id, false for a repeat. The close callback is not called here,
  // and with the peer entry gone a later PeerClose does nothing.
  return closed_.insert(conn_id).second;
}

bool CFakeNetWork::Dispatch(bool) { return true; }

}  // namespace test_support
