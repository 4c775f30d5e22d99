// CRegister: the controller of the registration service.
//
// Owns the configuration record, the network engine, the listener id, the
// registry (registry/registry.h), the admin interface (admin/
// admin_interface.h), the receive-slot table, the log budget of its peers
// and the one send buffer. It is the owner object of every engine callback
// of its listener. All of it runs on the loop thread; nothing here takes a
// lock. The controller knows the engine and the protocol; the registry and
// the admin interface know neither it nor the peers.
//
// A request flows one way: the engine's read callback (register.cpp) feeds
// the receive slots (server_connection.h), which hand each frame to
// ProcessMsg (register_dispatch.cpp), which calls a handler: it parses the
// request, asks the registry, and its reply leaves as one frame
// (register_reply.cpp, reply_frames.h) through the engine. The registry
// knows nothing of peers or frames.
//
// With the `admin` key the admin interface also runs an HTTP server on the
// engine's event loop: operators list, read and delete records, read
// metrics (the controller fills the figures only it knows) and follow every
// change. Its requests are answered inside the engine's Dispatch like the
// peers', so they touch the registry without a lock.
//
// With the `store` key (register_store.cpp) the registry is shared with
// other instances through Redis (store/cluster_store.h): every change of
// the registry also goes to the store, at the end of the loop pass, and
// what other instances change comes back through the store's applier. The
// admin interface starts first, the peer listener only after the first
// load from the store; lookups never leave memory.
//
// With the `expire` key a record that no report renewed in time is removed
// by the registry: lookups, reports and admin requests treat it as gone the
// moment its time has passed, and a timer of the engine (register.cpp) has
// the registry sweep such records out about once a second, a slice of a
// few milliseconds at a time, the loop's next passes going on with what a
// slice leaves.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "admin_address.h"
#include "admin_interface.h"
#include "admin_metrics.h"
#include "heap_give_back.h"
#include "network/i_network.h"
#include "peer_log_budget.h"
#include "registry.h"
#include "s2s_frame.h"
#include "server_info.h"
#include "service_counters.h"
#include "store_config.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace s2s {
class GetStateRequest;
class SetStateRequest;
}  // namespace s2s

class CClusterStore;
class CIniConfig;
class CRegistryWatch;
class CServerConnection;
class IAdminExchange;

// How the loop waits between passes: kPoll runs one non-blocking pass and
// sleeps 10 ms (a message waits up to one sleep); kEvent waits in the event
// loop until something is ready (microseconds of latency, no idle wake-ups).
enum class LoopMode { kPoll, kEvent };

constexpr int32_t kDefaultMaxConnections = 10000;
constexpr int32_t kDefaultInputBudgetMiB = 1024;
constexpr int32_t kDefaultOutputBudgetMiB = 1024;
constexpr int32_t kDefaultKeepaliveSeconds = 60;

// The section [registration service] as Init reads it; a key that is
// missing or empty keeps the default here.
struct ServerConfig {
  std::string addr;  // empty until Init assigns it: listen on every interface
  int32_t port = 0;  // 0 until Init assigns a positive configured value
  LoopMode loop = LoopMode::kPoll;
  // Peer connections alive at once (the engine refuses more).
  int32_t max_connections = kDefaultMaxConnections;
  // Of those, alive at once from one address; 0: no cap of its own.
  int32_t max_connections_per_address = 0;
  // Bytes of partial frames held by all connections together: past it the
  // connection holding the largest is closed.
  int32_t input_budget_mb = kDefaultInputBudgetMiB;
  // Replies queued for all connections together (the engine holds to it).
  int32_t output_budget_mb = kDefaultOutputBudgetMiB;
  // Silence on a connection before the system probes it; 0 leaves the
  // system's own keepalive settings.
  int32_t keepalive_seconds = kDefaultKeepaliveSeconds;
  // Seconds without a report after which a record expires; 0: never.
  int32_t expire_seconds = 0;
  // Records stored at once, and the bytes of their blocks together
  // (CRecordStore::record_bytes): a report of a new name past either is
  // answered but not stored. Names already stored still renew and change.
  // Both take effect in Listen.
  int32_t max_records = kDefaultMaxRecords;
  int32_t records_budget_mb = kDefaultRecordsBudgetMiB;
  // The `admin` key as written; empty: no admin interface.
  std::string admin;
  AdminAddress admin_address;  // parsed from `admin`
  // When not empty, every admin request but GET /healthz must show it.
  // From `admin_token`, or the first line of the file `admin_token_file`
  // names.
  std::string admin_token;
  // `admin_open_without_token=1`: an admin address other machines can reach
  // may go without a token (with a WARN line); otherwise that start fails.
  bool admin_open_without_token = false;
  // `dump_on_stop=0`: SIGINT and SIGTERM stop the service cleanly, without
  // the dump they leave by default. The entry point acts on it.
  bool dump_on_stop = true;
  // The cluster mode (store_config.h): `store` and `store_prefix`; empty
  // url: none.
  StoreConfig store;
  // From `store_password`, or the first line of `store_password_file`.
  std::string store_password;
  // Seconds the peer listener waits for the first load from the store.
  int32_t store_load_timeout_seconds = kDefaultStoreLoadTimeoutSeconds;
  // Changes held while the store is away; beyond, the oldest are dropped.
  int32_t store_queue_max = kDefaultStoreQueueMax;
};

// Why Start returned false: the configuration (missing, unreadable, a bad
// value, an admin interface exposed without a token), or a listener, timer
// or the sockets that could not be made. The entry point's exit status
// tells the two apart.
enum class StartFailure { kNone, kConfiguration, kListener };

class CRegister {
 public:
  using MonotonicClock = CRegistry::MonotonicClock;
  using LogRoom = CRegistry::LogRoom;

  // `engine`, when given, is used in place of the engine Start would
  // create (tests and fuzzing drive the controller over an in-memory one).
  explicit CRegister(std::unique_ptr<INetWork> engine = nullptr);
  ~CRegister();
  CRegister(const CRegister&) = delete;
  CRegister& operator=(const CRegister&) = delete;

  // Reads the configuration file that belongs to the executable; false
  // (logged) when it cannot be loaded or holds no usable port.
  bool Init();
  // Reads `config_path` into the configuration record. False, with one
  // ERROR line, when the file cannot be loaded, the port is missing, not
  // positive or above 65535, or another key of the section holds a value
  // outside its range (the line names the key and the value, but never a
  // secret's: see secret_config.h for what refuses one).
  bool ReadConfiguration(const std::string& config_path);
  // Installs the log sink, starts sockets, reads the configuration, creates
  // the engine and listens. False (logged) on any failure, with its kind in
  // start_failure().
  bool Start();
  StartFailure start_failure() const { return start_failure_; }

  // What the entry point calls on the loop thread, between passes, after a
  // signal's handler noted it (service_signals.h).
  // A hang-up: one line, and the admin token read again from the file
  // Start read (`admin_token` or `admin_token_file`). A value the start
  // would refuse keeps the token in use, with a WARN line; so does one that
  // would leave an admin address other machines reach without a token.
  void OnHangUp();
  // A stop without a dump: one INFO line naming the signal. The entry point
  // then ends the loop.
  void OnStop(int signal_number);
  // Creates the engine unless one was adopted, and listens on the configured
  // address and port with this controller's callbacks; then gives the
  // registry its bounds and, when `expire` is set, its expiry period and
  // installs the sweep timer on the engine (these keys take effect here, a
  // later change of the record does nothing); then, when `admin`
  // is set and the engine is the one created here, starts the admin
  // interface on it; and, with the engine created here, a timer that gives
  // memory the heap holds free back to the system (heap_give_back.h).
  // False (logged) when a listener or a timer cannot be created.
  bool Listen();

  // One pass of the event loop in the configured loop mode; the entry point
  // calls it for ever. While a sweep has records left (sweep_pending), the
  // pass does not wait for events: it handles those ready and then sweeps
  // the next slice, unless the timer's sweep already ran in the pass.
  void RunLoopPass();

  bool on_accept(int listener_id, int32_t conn_id, const char* ip, int32_t port);
  bool on_close(int32_t conn_id, const char* ip, int32_t port);
  // Bytes read on conn_id go to the receive slots; then, while the partial
  // frames of all connections hold more than input_budget_mb, the
  // connection holding the largest is closed (one WARN line each) and its
  // slot freed, the reading connection included. With `expire`, the clock
  // is read once per call: every frame of the bytes is handled at that time;
  // so is the wall clock every report of the bytes is stamped with.
  bool on_read(int32_t conn_id, const char* data, uint64_t count);

  // The receive slots' frame callback (owner: the controller): each whole
  // frame goes on to ProcessMsg.
  static void on_frame(void* owner, int32_t conn_id, uint32_t msg_id, const char* body,
                       int32_t length);
  // Every complete incoming frame: 8192 goes to SetServerInfo, 8194 to
  // GetServerInfo, any other id is logged and dropped. `body` points into
  // the connection's receive slot, or into the bytes read when they held
  // the whole frame, and is valid only during the call. The connection
  // stays open in every case. Always true.
  bool ProcessMsg(int32_t conn_id, uint32_t msg_id, const char* body, int32_t length);
  // Frames `msg` in the send buffer and queues the frame on conn_id with
  // one SendData. False when nothing was queued: an encoding above
  // s2s::kMaxSentBodyBytes or a failed serialization (both logged here), or the
  // engine refusing (logged by the caller).
  bool SendMsgToServer(int32_t conn_id, uint32_t msg_id, const google::protobuf::Message& msg);
  // Queues a whole frame built by reply_frames.h on conn_id. False when the
  // engine refuses it (or there is none, logged as SendMsgToServer logs it).
  bool SendFrameToServer(int32_t conn_id, std::string_view frame);

  // A state report: stored under its "server" member unless it is not a
  // JSON object, is too long to read, is ready with an answer too long
  // to send (state_report.h), or names a new server while the registry is
  // at max_records or its record would pass records_budget_mb (logged
  // within conn_id's error budget and counted), and answered res = 1 in
  // every case. A body that is not a
  // whole SetStateRequest is logged and not answered.
  void SetServerInfo(int32_t conn_id, const char* body, int32_t length);
  // A lookup by name, answered with the JSON of state_report.h; a record
  // past its time is expired here and answered as an unknown name. A body
  // that is not a whole GetStateRequest is logged and not answered.
  void GetServerInfo(int32_t conn_id, const char* body, int32_t length);

  // One timed slice of the registry's sweep (CRegistry::Sweep), counted as
  // the loop's pass's slice. sweep_pending() then tells whether records
  // past their time remain. Nothing without `expire`.
  void SweepExpired();
  // True when the last slice left records past their time, for the loop's
  // next pass; they are already gone for lookups and admin requests.
  bool sweep_pending() const { return registry_.sweep_pending(); }

  // Answers one admin request (CAdminInterface::Serve), with or without
  // the `admin` key: tests and fuzzing hand requests in here.
  int ServeAdmin(IAdminExchange* exchange);
  // The figures of /metrics as they stand now (CAdminInterface::
  // CollectMetrics).
  MetricsSnapshot CollectMetrics() const;

  // True when a line about conn_id's input may be logged now: each
  // connection may cause kPeerErrorLinesPerSecond error lines a second, and
  // the rest are counted and reported in one line (peer_log_budget.h).
  bool MayLogPeerError(int32_t conn_id);

  const ServerConfig& configuration() const { return config_; }
  // The records and what the registry knows of them, read-only: changes
  // go through the handlers above.
  const CRegistry& registry() const { return registry_; }
  INetWork* engine() const { return network_.get(); }
  int32_t listener_id() const { return server_id_; }
  // The admin interface's port, -1 when it does not listen.
  int admin_port() const { return admin_->port(); }
  // The change stream; null while no admin interface runs.
  const CRegistryWatch* watch() const { return admin_->watch(); }

 private:
  // Tests, fuzzing and benchmarks reach inside (register_test_access.h).
  friend class CRegisterTestAccess;

  bool ReadAddr(const CIniConfig& reader);
  bool ReadPort(const CIniConfig& reader, const std::string& config_path);
  bool ReadLoopMode(const CIniConfig& reader);
  bool ReadAdmin(const CIniConfig& reader);
  bool ReadStore(const CIniConfig& reader);
  // Opens the peer listener on the configured address and port.
  bool OpenListener();
  bool ReadFlags(const CIniConfig& reader);
  // False (logged) when the admin address reaches beyond this machine with
  // no token and no admin_open_without_token.
  bool AdminExposureAllowed(const std::string& token) const;
  // Reads the admin token of `config_path_` into *token; false (logged)
  // when the start would refuse what the file holds now.
  bool ReadAdminToken(std::string* token) const;
  bool StartPassTimer();
  static void on_pass_timer(void* owner, int32_t timer_id, float elapsed);
  bool StartAdmin();
  // The cluster mode (register_store.cpp): the admin interface and the
  // store start, the loop runs until the first load is done or its time
  // has passed, and only then the peer listener opens.
  bool ListenClustered();
  bool StartStore();
  // The registry's one change callback in the cluster mode: the change
  // goes to the subscriber before it (the change stream) and the store.
  static void on_registry_change(void* owner, RecordChange change, std::string_view name,
                                 const RegisteredServer* record);
  // What /healthz answers (CAdminInterface::HealthSource).
  static int StoreHealth(void* owner, std::string* body);
  // The end of a loop pass: what it changed goes to the store.
  void FlushStore();
  // The end of a read callback: the changes it made (not renewals) go to
  // the store before the engine sends the replies that acknowledge them.
  void FlushStoreChanges();
  class StoreApplier;
  bool StartExpiry();
  static void on_expiry_timer(void* owner, int32_t timer_id, float elapsed);
  bool StartHeapGiveBack();
  static void on_heap_timer(void* owner, int32_t timer_id, float elapsed);
  // The loop's pass goes on with a sweep a slice left unfinished.
  void ContinueSweep();
  // The wall clock a report is stamped with: read once per read callback,
  // by its first report, and at every report outside one.
  int64_t ReportTimeMs();
  // A report's put the registry refused: counted, and logged within
  // conn_id's error budget.
  void RefusedRecord(int32_t conn_id, const PutResult& refused, size_t name_bytes);
  // The admin interface's metrics source: the figures the controller keeps.
  static void FillMetrics(void* owner, MetricsSnapshot* snapshot);
  void CloseLargestWhileOverBudget();
  // With a registry larger than the caches: starts loading the index
  // slots, then the records, of the lookups among the first frames of
  // `data`, before any of them is handled.
  // It keeps the names and hashes it computed, valid while that read is
  // handled, so that their lookups do not hash them again.
  void PrefetchLookups(const char* data, uint64_t count);
  // The hash of the name of the lookup being handled: the look ahead's
  // when it hashed that name as the next one of the read, else computed.
  uint64_t LookupHashOf(std::string_view name);
  // The close every connection ends with, whoever closed it: the close
  // line, and its slot freed.
  bool ForgetConnection(int32_t conn_id, const char* ip, int32_t port);
  // The answer to a lookup of `found`, building it and keeping it beside
  // the record first when the record has none yet; empty when it cannot be
  // built.
  std::string_view AnswerFrameFor(const LookupResult& found);

  ServerConfig config_;
  // The file Init read, which a hang-up reads again; empty until a
  // configuration was read.
  std::string config_path_;
  StartFailure start_failure_ = StartFailure::kNone;
  std::unique_ptr<INetWork> network_;
  // Listen created the engine: an adopted one belongs to a test or a
  // fuzzer, whose process is not the service's, and runs no admin server.
  bool engine_created_ = false;
  int32_t server_id_;
  CRegistry registry_;
  // Destroyed before the engine, whose loop and timers it uses.
  std::unique_ptr<CAdminInterface> admin_;
#ifdef REGISTER_HAS_STORE
  // The cluster mode's store and what it changes the registry through;
  // null without `store`. Destroyed before the engine. Builds without the
  // store (Windows) refuse the key instead.
  std::unique_ptr<StoreApplier> store_applier_;
  std::unique_ptr<CClusterStore> store_;
  CRegistry::ChangeCallback chained_callback_ = nullptr;
  void* chained_owner_ = nullptr;
#endif
  CPeerLogBudget log_budget_;
  std::unique_ptr<CServerConnection> connections_;
  // The frame of every reply SendMsgToServer sends, and of every answer
  // built to be kept beside its record, reused.
  std::string send_buf_;
  // Parsed into again by every request: parsing clears them and keeps
  // their storage, so a request allocates nothing once the texts fit.
  std::unique_ptr<s2s::SetStateRequest> report_request_;
  std::unique_ptr<s2s::GetStateRequest> lookup_request_;
  ServiceCounters counters_;
  // The names (views into the read being handled) and hashes of the
  // look ahead, in frame order, and the next one a lookup may take.
  struct LookedAhead {
    std::string_view name;
    uint64_t hash;
  };
  static constexpr int kLookAheadFrames = 32;
  LookedAhead looked_ahead_[kLookAheadFrames] = {};
  int looked_ahead_count_ = 0;
  int looked_ahead_next_ = 0;
  CHeapGiveBack heap_give_back_;
  std::chrono::steady_clock::time_point started_;
  // A slice of the sweep ran in the loop's pass now.
  bool swept_in_pass_ = false;
  // The wall clock as read for the read callback running now, if any.
  bool in_read_ = false;
  bool wall_clock_read_ = false;
  int64_t wall_ms_ = 0;
};
