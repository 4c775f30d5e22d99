// CClusterStore: the cluster mode's link between this instance's registry
// and the records every instance shares in Redis.
//
// It hears every change of the registry (OnChange), queues it, and at the
// end of each loop pass (Flush) sends what the pass changed as batches of
// the one script (store_script.h): each batch writes its keys and
// publishes one message, atomically. It never waits: peers are answered
// from memory before Redis has seen anything.
//
// Every instance subscribes to the channel and applies every message in
// the channel's order, its own included, through the applier (the
// controller's registry); what it applies is not written back. While a
// name has changes of this instance on their way, messages about it are
// passed by: the last of those changes' echo comes later in the channel,
// and Redis ends with what it carries.
//
// On every connection (the first and each one after a loss) it loads the
// view: subscribed first, it scans every record under the prefix, applies
// them, then the messages that arrived meanwhile. An epoch key under the
// prefix tells a Redis that lost its data (a new epoch: every record this
// instance holds and Redis lacks is written again) from one where another
// instance deleted records (dropped here too). While Redis is away,
// changes queue up to queue_max (renewals counted once per name), the
// oldest dropped beyond it; the queue is replayed on the next connection.
//
// What Redis holds is not trusted: a key, value or message that is not of
// this encoding (record_codec.h), or larger than a report allows, is
// counted and skipped, its line within a budget.
//
// Owned by the controller, which keeps the engine and the applier alive
// for the store's life; loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "record_change.h"
#include "record_codec.h"
#include "redis_link.h"
#include "server_info.h"

class INetWork;

// What the store changes in the registry, and reads of it. Calls made from
// here are the store's own: the registry's changes they cause come back
// through OnChange while applying() is true and are not queued.
class IStoreApplier {
 public:
  using Visit = std::function<void(std::string_view name, const RegisteredServer& record)>;
  virtual ~IStoreApplier() = default;
  // Stores `record` under `name` with its reporter and report time; false
  // when the registry refuses a new name (bounds).
  virtual bool ApplyPut(std::string_view name, const RegisteredServer& record) = 0;
  // Removes the record under `name`, if held; `change` tells why.
  virtual void ApplyRemove(std::string_view name, RecordChange change) = 0;
  // The record under `name`, if held (in time).
  virtual bool Find(std::string_view name, RegisteredServer* record) = 0;
  virtual void ForEachRecord(const Visit& visit) = 0;
  virtual size_t RecordCount() = 0;
};

struct StoreOptions {
  RedisLinkOptions link;
  std::string prefix = "register:";
  int64_t expire_ms = 0;            // records' time to live in Redis; 0: none
  int64_t load_timeout_ms = 10000;  // the first load's wait
  size_t queue_max = 100000;        // changes held while Redis is away
};

struct StoreCounters {
  uint64_t writes = 0;        // changes written (script calls' keys)
  uint64_t batches = 0;       // script calls answered
  uint64_t errors = 0;        // error replies
  uint64_t dropped = 0;       // changes dropped from a full queue
  uint64_t skipped_keys = 0;  // keys under the prefix that are no record
  uint64_t skipped_messages = 0;
  uint64_t refused = 0;  // records the registry's bounds refused
  uint64_t applied = 0;  // changes applied from the channel or a load
  uint64_t outages = 0;
  uint64_t loads = 0;
  uint64_t last_load_records = 0;
  double last_load_seconds = 0;
  // From a change of this instance to its echo on the channel.
  static constexpr int kDelayBuckets = 8;
  uint64_t delay_buckets[kDelayBuckets] = {};
  uint64_t delay_count = 0;
  double delay_sum_seconds = 0;
};

class CClusterStore : public IRedisLinkListener {
 public:
  static constexpr double kDelayBoundsSeconds[StoreCounters::kDelayBuckets] = {
      0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5};
  // Most changes one script call carries, and keys one scan step asks for.
  static constexpr size_t kBatchChanges = 512;
  static constexpr size_t kScanCount = 1000;
  // Batches of renewals (and rewrites of what Redis lacks) sent and not
  // answered at most: past it they wait here, where renewals of one name
  // fold into one, rather than in the link, where they would only grow the
  // time from a change to its echo. Puts and deletes never wait for it: an
  // acknowledged one must be on its way to Redis.
  static constexpr size_t kMaxBatchesInFlight = 8;
  // Messages held while a load runs; past it the load is done again.
  static constexpr size_t kMaxHeldMessages = 1000000;

  // Keeps `net` and `applier`, which must outlive it.
  CClusterStore(INetWork* net, StoreOptions options, IStoreApplier* applier);
  ~CClusterStore() override;
  CClusterStore(const CClusterStore&) = delete;
  CClusterStore& operator=(const CClusterStore&) = delete;

  // Begins connecting; false (logged) when its timer cannot be created.
  bool Start();
  // A change of the registry: queued for the next Flush, unless the store
  // is applying one of its own.
  void OnChange(RecordChange change, std::string_view name, const RegisteredServer* record);
  // Sends what is queued, in batches, when Redis is connected: the puts,
  // deletes and expiries first (FlushChanges), then records Redis lacks and
  // renewals while fewer than kMaxBatchesInFlight batches are unanswered.
  void Flush();
  // Sends the queued puts, deletes and expiries now, when Redis is
  // connected, whatever is in flight: only the link's own bounds hold them
  // back. Their bytes are in the system's hands when it returns (as far as
  // the socket takes them), so a change acknowledged after this call
  // survives this process being killed. Renewals wait for Flush.
  void FlushChanges();

  bool applying() const { return applying_; }
  // The first load finished, or its time-out passed.
  bool first_load_done() const { return first_load_done_; }
  bool connected() const { return link_->up() && live_; }
  size_t queued() const { return queue_.size() + renewals_.size(); }
  const StoreCounters& counters() const { return counters_; }
  // What /healthz says of the store: a reason to answer 503 (empty: none)
  // and a line of its state.
  std::string NotReadyReason() const;
  std::string StateLine() const;
  // The register_store_* families of /metrics.
  std::string MetricsText() const;

  void OnLinkUp() override;
  void OnLinkDown(const std::string& reason) override;
  void OnMessage(std::string_view payload) override;

 private:
  struct Change {
    store_codec::OpKind kind;
    std::string name;
    std::string arg;
  };
  struct Batch {
    uint64_t id;
    std::vector<Change> changes;
  };

  static void on_timer(void* owner, int32_t timer_id, float elapsed);
  void Tick();
  void Queue(store_codec::OpKind kind, std::string_view name, std::string arg);
  void DropOldest();
  bool SendBatch(Batch batch, bool by_text);
  void OnBatchReply(uint64_t id, bool by_text, const RedisReply& reply);
  void RequeueInFlight();
  void RecountPending();
  void BeginLoad();
  void OnEpoch(const RedisReply& reply);
  void ScanFrom(const std::string& cursor);
  void OnScan(const RedisReply& reply);
  void OnValues(std::vector<std::string> keys, const RedisReply& reply);
  void FinishLoadIfDone();
  void ApplyMessage(std::string_view payload);
  void ApplyOp(const store_codec::MessageOp& op, bool own);
  // Applies a record value read from Redis under `name`; counts and logs
  // one that is not a record.
  void ApplyValue(std::string_view name, std::string_view value);
  void ObserveDelay(int64_t sent_ms);
  bool MayLog();
  void Fail(const char* what, const RedisReply& reply);
  std::string Key(std::string_view name) const {
    return options_.prefix + "r:" + std::string(name);
  }

  INetWork* net_;
  StoreOptions options_;
  IStoreApplier* applier_;
  std::unique_ptr<CRedisLink> link_;
  int32_t timer_id_ = -1;
  std::string instance_;  // random, names this instance's messages
  std::string epoch_;     // as last read; empty until the first load
  std::string sha_;
  bool applying_ = false;
  bool live_ = false;  // loaded since the link came up
  bool first_load_done_ = false;
  bool loading_ = false;
  bool refill_ = false;      // this load writes back what Redis lacks
  bool overflowed_ = false;  // the queue dropped changes since the last load
  int64_t start_ms_ = 0;
  int64_t load_began_ms_ = 0;
  uint64_t load_generation_ = 0;
  size_t scans_outstanding_ = 0;
  bool scan_done_ = false;
  uint64_t loaded_records_ = 0;
  bool track_seen_ = false;
  std::unordered_set<std::string> seen_;  // names found by a load, when any were held
  std::vector<std::string> held_messages_;
  bool held_overflow_ = false;
  std::deque<Change> queue_;
  // The renewals not sent yet, one per name with its latest report time:
  // a steady cluster renews every record every few seconds, and a name
  // renewed many times within a pass (or an outage) travels once.
  std::unordered_map<std::string, int64_t> renewals_;
  // Names held here that a load found missing from a Redis that lost them,
  // written again as the link takes them.
  std::deque<std::string> refill_names_;
  std::deque<Batch> in_flight_;
  uint64_t next_batch_ = 1;
  // Names with a put or delete of this instance not yet echoed.
  std::unordered_map<std::string, uint32_t> pending_;
  std::string down_reason_;
  bool outage_logged_ = false;
  int64_t log_window_ms_ = 0;
  int log_lines_ = 0;
  uint64_t log_suppressed_ = 0;
  StoreCounters counters_;
};
