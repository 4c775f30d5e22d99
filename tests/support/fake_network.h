// CFakeNetWork: an in-memory INetWork for tests and fuzzing of code that
// sits on the engine. It opens no socket: StartServer only records the
// callbacks, the test drives them (Accept, Deliver, PeerClose), and every
// SendData call is kept, part by part, instead of being written anywhere.
// Timers are kept too and expire only when the test says (FireTimers).
//
// Owned by the test (or adopted by CRegister, which deletes it). Single
// thread, like the real engine; callbacks run inside the driving call.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "network/i_network.h"

namespace test_support {

class CFakeNetWork : public INetWork {
 public:
  // One accepted SendData call: the conn_id and its parts in order.
  struct SendCall {
    int conn_id;
    std::vector<std::string> parts;
  };

  // Calls the listener's accept callback for a new connection; returns its
  // conn_id (1, 2, ... in order), or -1 when no listener was started.
  int Accept(const char* ip = "127.0.0.1", int32_t port = 40000);
  // Calls the read callback with `bytes` as one chunk.
  void Deliver(int conn_id, const std::string& bytes);
  // The peer closed: calls the close callback and forgets the connection.
  void PeerClose(int conn_id);

  // Every byte queued on conn_id so far, all calls back to back.
  std::string Sent(int conn_id) const;
  const std::vector<SendCall>& send_calls() const { return send_calls_; }
  void ClearSent() { send_calls_.clear(); }
  // What SendData answers for an otherwise valid call (true by default).
  void set_send_result(bool result) { send_result_ = result; }
  // False once the service closed conn_id or the peer did.
  bool IsOpen(int conn_id) const { return closed_.count(conn_id) == 0; }
  // Calls the callback of every timer alive, once each, in the order of
  // their ids, as if each had just expired after its interval.
  void FireTimers();
  // The interval of every timer alive, by id.
  std::map<int, int> timer_intervals() const;

  int StartServer(const char* addr, int32_t port, AcceptCallback accept_cb, CloseCallback close_cb,
                  ReadCallback read_cb, void* owner) override;
  int32_t GetServerSock(int listener_id) override;
  int GetServerPort(int listener_id) override;
  bool StopServer(int listener_id) override;
  int ConnectServer(const char* addr, int32_t port, ConnectCallback connect_cb,
                    CloseCallback close_cb, ReadCallback read_cb, void* owner) override;
  int64_t GetConnectorSock(int conn_id) override;
  bool DisconnectServer(int conn_id) override;
  int GetConnectorStatus(int conn_id) override;
  int CreateTimer(int interval_ms, TimerCallback timer_cb, void* owner) override;
  bool DeleteTimer(int timer_id) override;
  bool SendData(int conn_id, const void* data1, uint64_t len1, const void* data2, uint64_t len2,
                const void* data3, uint64_t len3) override;
  bool SendData(int conn_id, const void* data1, uint64_t len1, const void* data2,
                uint64_t len2) override;
  bool SendData(int conn_id, const void* data, uint64_t len) override;
  bool Shutdown(int conn_id) override;
  bool Close(int conn_id) override;
  bool Dispatch(bool nonblock) override;

 private:
  struct Peer {
    std::string ip;
    int32_t port;
  };
  struct Timer {
    int interval_ms;
    TimerCallback callback;
    void* owner;
  };
  bool Record(int conn_id, const std::vector<std::string>& parts);

  bool listening_ = false;
  int32_t listen_port_ = 0;
  AcceptCallback accept_cb_ = nullptr;
  CloseCallback close_cb_ = nullptr;
  ReadCallback read_cb_ = nullptr;
  void* owner_ = nullptr;
  int next_conn_id_ = 1;
  std::map<int, Peer> peers_;
  std::set<int> closed_;  // SendData on these fails, as on a released connection
  std::vector<SendCall> send_calls_;
  bool send_result_ = true;
  std::map<int, Timer> timers_;
  int next_timer_id_ = 1;
};

}  // namespace test_support
