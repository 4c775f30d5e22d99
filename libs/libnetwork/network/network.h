// CNetWork: the one implementation of INetWork, over one libevent event base.
//
// The engine owns its event base and every listener, connection and timer
// record; the records are zero-filled blocks that only the engine allocates
// and frees. The user owns the engine (a plain pointer, deleted
// outside Dispatch). There is no lock: every operation and every handler runs
// on the one thread that calls Dispatch, and any callback may call any
// operation, including closing the connection or deleting the timer it was
// called for.
//
// This header names libevent types only as incomplete structures, so users of
// the engine never include libevent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/i_network.h"
#include "network/peer_address_limit.h"

struct bufferevent;
struct evbuffer;
struct evbuffer_cb_info;
struct event;
struct evconnlistener;
struct event_base;
struct sockaddr;

// libevent's socket type, evutil_socket_t, which this header cannot include:
// Winsock's SOCKET is pointer-sized, the POSIX descriptor an int.
#if defined(_WIN32)
using EventSocket = intptr_t;
#else
using EventSocket = int;
#endif

class CNetWork;

constexpr int kAddressTextBytes = 65;  // 64 characters and the NUL
constexpr size_t kReadChunkBytes = 65536;
// A peer that stops reading its replies while it keeps sending requests
// would make its output grow without bound: above the high mark the engine
// stops reading that connection, and resumes once the output is below the low
// mark again.
constexpr size_t kOutputHighMarkBytes = 16u << 20;
constexpr size_t kOutputLowMarkBytes = 4u << 20;
// After a failed accept (descriptors exhausted) the listener rests this long,
// or until a connection of the engine closes, before it accepts again.
constexpr int kAcceptRetryDelayMs = 100;
// How long a listener may go on accepting within one pass of the loop
// before it rests until the next. libevent accepts until the kernel's queue
// is empty; while a flood of connections refills it as fast as accepts
// drain it (under Wine an accept costs some 400 us), the loop never got back
// to the peers already connected. On Linux a turn this long is more than a
// thousand accepts: a flood rests a few times a second at most, and is
// taken in as fast as without the rests.
constexpr int kAcceptTurnMicros = 50000;
// Connections the kernel may queue for a listener before it accepts them.
// libevent's default (128) overflows when a cluster's servers all connect at
// once; the kernel then completes handshakes with SYN cookies, and a cookie
// can still be honoured after its connection has closed, which leaves the
// service an established connection with no peer that it keeps for ever.
// The system caps the value at its own limit (net.core.somaxconn).
constexpr int kListenBacklog = 4096;

// Bounds on what the peers of accepted connections can make the engine hold.
// A zero leaves that bound off.
struct PeerLimits {
  // Accepted connections alive at once; past it a new one is closed as soon
  // as it is accepted.
  int32_t max_connections = 0;
  // Accepted connections alive at once from one address (an IPv4-mapped
  // IPv6 address counts as its IPv4 address); past it a new one from that
  // address is closed as soon as it is accepted.
  int32_t max_connections_per_address = 0;
  // Output waiting to be sent on all connections together; past it the
  // connection with the most waiting is closed.
  uint64_t output_budget_bytes = 0;
  // Silence after which the system probes an accepted connection (then
  // every third of it, three times), so a vanished peer is let go.
  int32_t keepalive_seconds = 0;
  // A peer that ends its stream is answered before its connection is
  // closed; when it has stopped reading as well, its replies are given up
  // after this long without any of them leaving.
  int32_t drain_timeout_seconds = 30;
};

// One listening socket.
struct ListenerCtx {
  char address[kAddressTextBytes];  // as given to StartServer, cut to 64 characters
  int32_t port;                     // as given, or the system's choice for 0
  int32_t id;
  int64_t socket;
  evconnlistener* listener;  // owns the socket
  void* owner;
  CNetWork* engine;
  AcceptCallback accept_cb;
  CloseCallback close_cb;   // copied into each accepted connection
  ReadCallback read_cb;     // copied into each accepted connection
  event* retry_timer;       // one-shot; created at the first failed accept
  int32_t accept_paused;    // disabled after a failed accept
  int32_t accept_failing;   // logged the current run of failed accepts
  uint64_t accept_skipped;  // accepts failed for one connection's sake in the current run
  uint64_t turn_pass;       // the loop pass of the current turn of accepts
  int64_t turn_began;       // when its first accept came, steady clock micros
};

// What GetConnectorStatus answers for a live connection.
enum ConnectStatus : int32_t {
  kConnecting = 1,  // outbound, waiting for the connect outcome
  kConnected = 2,
};

// One live connection, accepted or outbound.
//
//   address | port | id | status | socket | bev | read_event | owner | engine
//   | callbacks | flags | peer key
//
// Received chunks are handed out from the engine's one receive buffer, not
// from the record: only one read callback runs at a time, and its bytes are
// valid only during the call. A record is then a small block, and an idle
// connection costs no page of its own for a buffer it seldom fills.
//
// The buffer event always owns the socket and the output. With kAfterRead an
// accepted connection is read by `read_event` instead of the buffer event's
// input: one receive straight into the receive buffer per readable socket.
struct ConnectorCtx {
  char address[kAddressTextBytes];  // peer's numeric address, or the ConnectServer text
  int32_t port;
  int32_t id;
  ConnectStatus status;
  int64_t socket;     // -1 while an outbound connection has none
  bufferevent* bev;   // owns the socket
  event* read_event;  // persistent; null when the buffer event reads
  void* owner;
  INetWork* engine;
  ConnectCallback connect_cb;  // outbound only
  CloseCallback close_cb;
  ReadCallback read_cb;
  int32_t reading_paused;    // output above the high mark, not read
  int32_t shutdown_pending;  // Shutdown asked while output was queued
  int32_t accepted;          // counts against PeerLimits::max_connections
  int32_t draining;          // the peer ended its stream: closed once the output is out
  PeerAddressKey peer_key;   // counted against max_connections_per_address; zero length: not
};

// One repeating timer.
struct TimerCtx {
  uint32_t id;
  int32_t repeat;  // -1: re-arm after every expiry
  int32_t interval_sec;
  int32_t interval_usec;
  int64_t last_sec;  // wall-clock time of creation or of the latest expiry
  int64_t last_usec;
  int64_t due_usec;  // steady-clock end of the current period
  event* ev;         // pure timeout event; null once a re-arm failed
  TimerCallback callback;
  void* owner;
};

// When a connection's replies reach its socket, and how it is read.
// kNextPass: every send only queues, and libevent writes during a later pass
// once the socket is writable; libevent's buffer event reads the socket.
// kAfterRead: what the read callback sends on the connection it was called
// for goes to the socket as soon as the callback returns, in one send, when
// nothing was queued ahead of it; whatever the socket does not take is
// queued as with kNextPass. An accepted connection is then read with one
// receive per readable socket straight into the receive buffer, up to
// kReadChunkBytes, rather than through the buffer event's input (which asks
// the system how much is waiting and copies it once more). An owner that
// waits in the event loop gains a pass of latency and two changes of the
// write event per reply batch; one that polls keeps kNextPass, where a reply
// waits for the next pass and each read takes what libevent takes.
enum class WriteTiming { kNextPass, kAfterRead };

class CNetWork : public INetWork {
 public:
  // Creates and owns the event base; on failure the engine has none, Dispatch
  // does nothing and the operations that need it fail with their log lines.
  explicit CNetWork(WriteTiming timing = WriteTiming::kNextPass,
                    const PeerLimits& limits = PeerLimits());
  // Frees every listener, connection and timer, then the base. No callback
  // runs. Must not be called from inside Dispatch.
  ~CNetWork() override;
  CNetWork(const CNetWork&) = delete;
  CNetWork& operator=(const CNetWork&) = delete;

  // The engine's own base; null when its creation failed.
  event_base* GetEventBase() override;

  // Listeners. A failed start issues no id. Stopping a listener leaves the
  // connections accepted from it alone; its id is the next one issued.
  int StartServer(const char* addr, int32_t port, AcceptCallback accept_cb, CloseCallback close_cb,
                  ReadCallback read_cb, void* owner) override;
  int32_t GetServerSock(int listener_id) override;
  int GetServerPort(int listener_id) override;
  bool StopServer(int listener_id) override;

  // Outbound connections share the connections table with accepted ones.
  // The connect outcome is never reported inside ConnectServer. A port
  // outside 1..65535 is refused at once: -1, nothing left behind.
  int ConnectServer(const char* addr, int32_t port, ConnectCallback connect_cb,
                    CloseCallback close_cb, ReadCallback read_cb, void* owner) override;
  int64_t GetConnectorSock(int conn_id) override;
  bool DisconnectServer(int conn_id) override;
  int GetConnectorStatus(int conn_id) override;

  // Each expiry comes no earlier than interval_ms after the timer was made
  // or its previous expiry began, by the true clock; where the loop's clock
  // is the coarse one (Linux), it may come a few milliseconds (about two
  // ticks of that clock) later than that.
  int CreateTimer(int interval_ms, TimerCallback timer_cb, void* owner) override;
  bool DeleteTimer(int timer_id) override;

  bool SendData(int conn_id, const void* data1, uint64_t len1, const void* data2, uint64_t len2,
                const void* data3, uint64_t len3) override;
  bool SendData(int conn_id, const void* data1, uint64_t len1, const void* data2,
                uint64_t len2) override;
  bool SendData(int conn_id, const void* data, uint64_t len) override;

  // Replies being collected for the connection (kAfterRead) go first, so
  // that bytes leave in the order they were sent.
  bool WriteNow(int conn_id) override;

  // Closes the sending direction once the bytes already queued are written;
  // the connection stays readable until the peer closes.
  bool Shutdown(int conn_id) override;
  bool Close(int conn_id) override;

  bool Dispatch(bool nonblock) override;

  EngineCounters counters() const override { return counters_; }
  int32_t accepted_alive() const override { return accepted_alive_; }

 private:
  friend class CNetWorkTestAccess;  // tests drive the handlers directly

  // libevent handlers, with its socket type evutil_socket_t.
  static void on_accept(evconnlistener* listener, EventSocket fd, sockaddr* addr, int socklen,
                        void* arg);
  static void on_accept_error(evconnlistener* listener, void* arg);
  static void on_accept_retry(EventSocket fd, short events, void* arg);
  static void on_read(bufferevent* bev, void* arg);
  // kAfterRead: the read event of an accepted connection.
  static void on_readable(EventSocket fd, short events, void* arg);
  static void on_write(bufferevent* bev, void* arg);
  static void on_event(bufferevent* bev, short events, void* arg);
  static void on_timer(EventSocket fd, short events, void* arg);
  static void on_output_change(evbuffer* output, const evbuffer_cb_info* info, void* arg);
  static void on_output_over_budget(EventSocket fd, short events, void* arg);

  // Builds the connection for an accepted socket and calls the accept
  // callback. Returns the connection id, or 0 when none was made (the socket
  // is then still the caller's). `key`, when not null, was counted against
  // the per-address cap and goes with the connection.
  static int OnAccept(CNetWork* engine, ListenerCtx* listener, EventSocket fd, const char* addr,
                      int32_t port, const PeerAddressKey* key);

  ListenerCtx* AllocListener();
  ConnectorCtx* AllocConnector();
  TimerCtx* AllocTimer();
  // Push the record's id on its free stack (when it has one) and free it;
  // the caller empties the slot.
  void FreeListener(ListenerCtx* ctx);
  void FreeConnector(ConnectorCtx* ctx);
  int IssueListenerId(ListenerCtx* ctx);
  int IssueConnectorId(ConnectorCtx* ctx);
  // Frees the record of a live connection and empties its slot.
  void ReleaseConnector(ConnectorCtx* ctx);
  // Shared by the multi-part SendData forms once the parts are checked.
  bool SendParts(int conn_id, const void* const* data, const uint64_t* lens, int count);

  // Delivers the buffered input in chunks until it is empty, reading is
  // paused or a callback closed the connection; false in the last case.
  bool DeliverInput(ConnectorCtx* ctx);
  // Hands `count` bytes of the receive buffer to the read callback; false
  // when the callback closed the connection.
  bool DeliverChunk(ConnectorCtx* ctx, size_t count);
  // kAfterRead: creates the read event of an accepted connection; false
  // (nothing made) when libevent cannot, and the buffer event then reads.
  bool ReadDirectly(ConnectorCtx* ctx);
  // One receive on a connection with a read event, and what it brought: the
  // bytes delivered, the end of the stream, or an error.
  void ReceiveOnce(ConnectorCtx* ctx);
  // Stops and starts the reading of a connection, whichever way it is read.
  void StopReading(ConnectorCtx* ctx);
  void StartReading(ConnectorCtx* ctx);
  // Releases a connection the engine itself ends (its peer closed, reset or
  // went silent, or it held too much) and tells its owner through the close
  // callback, or the connect callback with 0 while it was connecting.
  void CloseAndReport(ConnectorCtx* ctx);
  // After the peer ended its stream: keeps the connection until its output
  // is written. False when nothing waits (close at once).
  bool DrainBeforeClose(ConnectorCtx* ctx);
  // Frees the read event and the buffer event of a record, which closes its
  // socket and drops unsent bytes, taking them off the engine's queued total.
  void FreeBufferEvent(ConnectorCtx* ctx);
  // Refuses accepting past max_connections: true when fd was closed.
  bool RefuseOverCap(ListenerCtx* listener, EventSocket fd);
  // Refuses accepting past max_connections_per_address: true when fd was
  // closed. Otherwise *key is the peer's, counted (zero length when there
  // is no cap or no address to count).
  bool RefuseOverAddressCap(ListenerCtx* listener, EventSocket fd, const sockaddr* addr,
                            PeerAddressKey* key);
  // Applies the keep-alive settings to an accepted socket.
  void KeepAlive(EventSocket fd);
  // Closes the connections with the most output queued until the total is
  // within the budget again.
  void EnforceOutputBudget();
  // Appends bytes for ctx to its output, or to the replies being collected
  // for it (kAfterRead). False when nothing was added.
  bool QueueBytes(ConnectorCtx* ctx, const void* data, size_t len);
  // Sends the collected replies of ctx and queues what the socket did not
  // take.
  void FlushReplies(ConnectorCtx* ctx);
  void PauseReadingIfFull(ConnectorCtx* ctx);
  void ResumeReading(ConnectorCtx* ctx);
  void PauseAccepting(ListenerCtx* ctx);
  // Notes an accept of ctx; once its accepts in this loop pass have lasted
  // kAcceptTurnMicros the listener rests until the next pass, so that the
  // connections it has are served between the turns of a flood.
  void PaceAccepts(ListenerCtx* ctx);
  // Disables ctx's listener until its retry timer fires `delay_micros`
  // from now (0: on the loop's next pass), or a connection closes
  // (ResumeAccepting). When the timer cannot be made or armed the listener
  // stays enabled: busy, but it serves.
  void RestListener(ListenerCtx* ctx, int64_t delay_micros);
  void ResumeAccepting();

  bool owns_base_ = false;
  // Dispatch calls so far, from 1: a listener's turn of accepts is one of
  // them (a listener starts with pass 0, before any).
  uint64_t passes_ = 1;
  event_base* base_ = nullptr;
  std::vector<ListenerCtx*> listeners_;
  std::vector<int> free_listener_ids_;
  std::vector<ConnectorCtx*> connectors_;
  std::vector<int> free_connector_ids_;
  std::vector<TimerCtx*> timers_;
  // The record whose read callback is running; cleared when that record is
  // freed, which tells the delivery loop to stop.
  ConnectorCtx* delivering_ = nullptr;
  WriteTiming write_timing_;
  // The chunk being delivered to a read callback (kReadChunkBytes).
  char* receive_buffer_ = nullptr;
  // kAfterRead: the record whose sends go to `replies_` during its read
  // callback (its output was empty when the callback began), or null.
  ConnectorCtx* collecting_ = nullptr;
  std::string replies_;
  PeerLimits limits_;
  EngineCounters counters_;
  int32_t accepted_alive_ = 0;
  // Connections closed at once for the cap since the last one accepted.
  uint64_t refused_over_cap_ = 0;
  // Only with max_connections_per_address.
  std::unique_ptr<CPeerAddressLimit> address_limit_;
  // Bytes in the outputs of accepted connections.
  uint64_t queued_output_ = 0;
  // Activated when the total passes the budget; the closing happens in its
  // own callback, never inside the SendData that went over.
  event* budget_check_ = nullptr;
};
