// The network engine as the rest of the process sees it.
//
// Listeners, connections and timers are named by small signed integers: three
// separate tables, 0 never names anything, -1 is the failure result of
// StartServer, ConnectServer and CreateTimer. Everything happens on the thread
// that calls Dispatch, and every callback runs inside Dispatch. The engine
// never consults a callback's result.
#pragma once

#include <cstdint>

#include "held_time_histogram.h"

struct event_base;

// Every callback receives first the owner pointer given when its listener,
// connection or timer was created.
using AcceptCallback = bool (*)(void* owner, int listener_id, int conn_id, const char* addr,
                                int32_t port);
using CloseCallback = bool (*)(void* owner, int conn_id, const char* addr, int32_t port);
// The bytes are valid only during the call.
using ReadCallback = bool (*)(void* owner, int conn_id, const char* data, uint64_t count);
// success: 1 connected, 0 failed.
using ConnectCallback = bool (*)(void* owner, int conn_id, int success, const char* addr,
                                 int32_t port);
// elapsed: seconds since the timer's previous expiry (or its creation).
using TimerCallback = void (*)(void* owner, int32_t timer_id, float elapsed);

// What the engine has done since it was made, for monitoring; plain
// counters bumped on the loop thread.
struct EngineCounters {
  uint64_t accepted = 0;             // connections accepted and kept
  uint64_t closed = 0;               // accepted connections released, for any reason
  uint64_t refused_over_cap = 0;     // closed at once past max_connections
  uint64_t refused_per_address = 0;  // closed at once past max_connections_per_address
  uint64_t bytes_received = 0;       // handed to read callbacks
  uint64_t bytes_sent = 0;           // taken by SendData
  uint64_t paused_by_output = 0;     // times a connection stopped being read
  // How long each read callback held the loop: the handling of one chunk
  // of a peer's stream, the replies it queued included.
  HeldTimeHistogram read_held;
};

class INetWork {
 public:
  virtual ~INetWork() = 0;

  // Listens on addr:port (port 0: the system chooses). Returns the listener
  // id, or -1. Connections accepted here inherit close_cb, read_cb and owner.
  virtual int StartServer(const char* addr, int32_t port, AcceptCallback accept_cb,
                          CloseCallback close_cb, ReadCallback read_cb, void* owner) = 0;
  virtual int32_t GetServerSock(int listener_id) = 0;
  virtual int GetServerPort(int listener_id) = 0;
  virtual bool StopServer(int listener_id) = 0;

  // Starts an outbound connection; the outcome arrives through connect_cb in
  // a later Dispatch. Returns the connection id, or -1.
  virtual int ConnectServer(const char* addr, int32_t port, ConnectCallback connect_cb,
                            CloseCallback close_cb, ReadCallback read_cb, void* owner) = 0;
  virtual int64_t GetConnectorSock(int conn_id) = 0;
  virtual bool DisconnectServer(int conn_id) = 0;
  // 1 connecting, 2 connected, 0 for an unknown id.
  virtual int GetConnectorStatus(int conn_id) = 0;

  // A repeating timer. Timer ids are never reused. Returns the id, or -1.
  virtual int CreateTimer(int interval_ms, TimerCallback timer_cb, void* owner) = 0;
  virtual bool DeleteTimer(int timer_id) = 0;

  // Queue bytes on a connection's output; the parts of one call are queued
  // back to back, nothing between them. A null or empty part refuses the
  // whole call. The bytes are copied before the call returns. While more
  // than 16 MiB wait to be sent on a connection, the engine reads nothing
  // more from it; reading resumes below 4 MiB, where it stopped.
  virtual bool SendData(int conn_id, const void* data1, uint64_t len1, const void* data2,
                        uint64_t len2, const void* data3, uint64_t len3) = 0;
  virtual bool SendData(int conn_id, const void* data1, uint64_t len1, const void* data2,
                        uint64_t len2) = 0;
  virtual bool SendData(int conn_id, const void* data, uint64_t len) = 0;

  // Writes the connection's queued output now, as much as its socket takes
  // without blocking; what it does not take stays queued, in order, for the
  // loop to write as before. A caller that must have bytes in the system's
  // hands before it goes on (they are delivered even if the process dies
  // next) queues them and calls this. True when the connection is connected
  // (whatever the socket took; a failed write is met and reported by the
  // loop as for any queued bytes); false for an unknown id, a connection
  // still connecting, and an engine without sockets of its own.
  virtual bool WriteNow(int /*conn_id*/) { return false; }

  // Closes the sending direction once the bytes already queued are written;
  // the connection is released when the peer closes in turn (with the close
  // callback).
  virtual bool Shutdown(int conn_id) = 0;
  // Releases the connection at once, dropping unsent bytes; no callback.
  virtual bool Close(int conn_id) = 0;

  // One pass of the event loop: without blocking when nonblock is true,
  // otherwise waiting until something is ready. Always returns true.
  virtual bool Dispatch(bool nonblock) = 0;

  // The event loop the engine runs, for a server that shares it (the HTTP
  // server); null when the engine runs none (one kept in memory by a test),
  // which no such server can listen on.
  virtual event_base* GetEventBase() { return nullptr; }
  // What the engine has done since it was made; all zero from an engine
  // that keeps no count.
  virtual EngineCounters counters() const { return EngineCounters(); }
  // Accepted connections alive now; 0 from an engine that keeps no count.
  virtual int32_t accepted_alive() const { return 0; }
};

inline INetWork::~INetWork() = default;
