#include "cluster_store.h"

#include <chrono>
#include <utility>

#include "log/log.h"
#include "network/i_network.h"
#include "platform/platform.h"
#include "printable_name.h"
#include "store_script.h"

namespace {

using store_codec::OpKind;

constexpr int kTimerMs = 100;
constexpr int kInstanceBytes = 8;
// Lines about bad content from Redis: this many a second, the rest
// counted and told in the next line.
constexpr int kLogLinesPerSecond = 10;
constexpr const char* kLinkLost = "link lost";

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string RandomHex() {
  unsigned char bytes[kInstanceBytes] = {};
  if (!platform::FillRandom(bytes, sizeof(bytes))) {
    // Still different between instances started apart: good enough for a
    // name of messages, which only tells an instance its own.
    const int64_t now = SteadyMs() ^ WallMs();
    for (int i = 0; i < kInstanceBytes; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * i));
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// SCAN's MATCH reads glob characters; a prefix holding one must match
// only itself.
std::string GlobEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool IsLinkLoss(const RedisReply& reply) { return reply.is_error() && reply.text == kLinkLost; }

}  // namespace

constexpr double CClusterStore::kDelayBoundsSeconds[];

CClusterStore::CClusterStore(INetWork* net, StoreOptions options, IStoreApplier* applier)
    : net_(net), options_(std::move(options)), applier_(applier), instance_(RandomHex()) {
  link_ = std::make_unique<CRedisLink>(net_, options_.link, options_.prefix + "changes", this);
}

CClusterStore::~CClusterStore() {
  if (timer_id_ >= 0) net_->DeleteTimer(timer_id_);
}

bool CClusterStore::Start() {
  timer_id_ = net_->CreateTimer(kTimerMs, &CClusterStore::on_timer, this);
  if (timer_id_ < 0) {
    LOG_ERROR("CClusterStore::Start", "create store timer failed");
    return false;
  }
  start_ms_ = SteadyMs();
  link_->Start();
  return true;
}

void CClusterStore::on_timer(void* owner, int32_t /*timer_id*/, float /*elapsed*/) {
  static_cast<CClusterStore*>(owner)->Tick();
}

void CClusterStore::Tick() {
  if (first_load_done_ || SteadyMs() - start_ms_ < options_.load_timeout_ms) return;
  first_load_done_ = true;
  LOG_WARN("CClusterStore::Load",
           "store not loaded within store_load_timeout, serving with what is held, "
           "records:%llu seconds:%lld",
           static_cast<unsigned long long>(loaded_records_),
           static_cast<long long>(options_.load_timeout_ms / 1000));
}

void CClusterStore::OnChange(RecordChange change, std::string_view name,
                             const RegisteredServer* record) {
  if (applying_) return;
  switch (change) {
    case RecordChange::kPut:
      Queue(OpKind::kPut, name, store_codec::EncodeRecord(*record));
      break;
    case RecordChange::kRenew:
      // Frequent: only the last renewal of a name waiting to be sent goes.
      renewals_[std::string(name)] = record->reported_at_ms;
      while (queued() > options_.queue_max) DropOldest();
      break;
    case RecordChange::kDelete:
      Queue(OpKind::kDelete, name, std::string());
      break;
    case RecordChange::kExpire:
      // The record is gone here, with its time. A report of it within the
      // last half period, on any instance, means it lives on: the script
      // keeps a key renewed after this and hands it back. Half a period
      // leaves room for the instances' wall clocks to differ.
      Queue(OpKind::kExpire, name, store_codec::TimeDigits(WallMs() - options_.expire_ms / 2));
      break;
  }
}

void CClusterStore::Queue(OpKind kind, std::string_view name, std::string arg) {
  if (kind == OpKind::kPut || kind == OpKind::kDelete) ++pending_[std::string(name)];
  // A put carries its own time; after a removal nothing is left to renew.
  if (!renewals_.empty()) renewals_.erase(std::string(name));
  queue_.push_back(Change{kind, std::string(name), std::move(arg)});
  while (queued() > options_.queue_max) DropOldest();
}

void CClusterStore::DropOldest() {
  ++counters_.dropped;
  overflowed_ = true;
  if (queue_.empty()) {
    renewals_.erase(renewals_.begin());
    return;
  }
  const Change& oldest = queue_.front();
  if (oldest.kind == OpKind::kPut || oldest.kind == OpKind::kDelete) {
    auto found = pending_.find(oldest.name);
    if (found != pending_.end() && --found->second == 0) pending_.erase(found);
  }
  queue_.pop_front();
}

void CClusterStore::FlushChanges() {
  if (!link_->up() || sha_.empty()) return;
  while (!queue_.empty()) {
    Batch batch{next_batch_, {}};
    const size_t take = std::min(queue_.size(), kBatchChanges);
    batch.changes.reserve(take);
    for (size_t i = 0; i < take; ++i) batch.changes.push_back(queue_[i]);
    if (!SendBatch(std::move(batch), false)) return;  // over the link's bounds: later
    ++next_batch_;
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
  }
}

void CClusterStore::Flush() {
  if (!link_->up() || sha_.empty()) return;
  FlushChanges();
  // Records Redis lacks, written again from what is held now.
  while (!refill_names_.empty() && queue_.empty() && in_flight_.size() < kMaxBatchesInFlight) {
    Batch batch{next_batch_, {}};
    size_t taken = 0;
    RegisteredServer record;
    for (; taken < refill_names_.size() && batch.changes.size() < kBatchChanges; ++taken) {
      const std::string& name = refill_names_[taken];
      if (applier_->Find(name, &record))
        batch.changes.push_back(Change{OpKind::kPut, name, store_codec::EncodeRecord(record)});
    }
    std::vector<std::string> names;
    for (const Change& change : batch.changes) names.push_back(change.name);
    if (!batch.changes.empty() && !SendBatch(std::move(batch), false)) return;
    ++next_batch_;
    for (const std::string& name : names) ++pending_[name];
    refill_names_.erase(refill_names_.begin(),
                        refill_names_.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  // Renewals after the pass's other changes: a renewal of a name put in the
  // same pass finds its key written.
  while (!renewals_.empty() && queue_.empty() && refill_names_.empty() &&
         in_flight_.size() < kMaxBatchesInFlight) {
    Batch batch{next_batch_, {}};
    auto it = renewals_.begin();
    for (; it != renewals_.end() && batch.changes.size() < kBatchChanges; ++it)
      batch.changes.push_back(
          Change{OpKind::kRenew, it->first, store_codec::TimeDigits(it->second)});
    if (!SendBatch(std::move(batch), false)) return;
    ++next_batch_;
    renewals_.erase(renewals_.begin(), it);
  }
}

bool CClusterStore::SendBatch(Batch batch, bool by_text) {
  std::vector<std::string> argv;
  argv.reserve(5 + batch.changes.size() * 3);
  argv.emplace_back(by_text ? "EVAL" : "EVALSHA");
  argv.emplace_back(by_text ? std::string(store_script::kBatchScript) : sha_);
  argv.push_back(std::to_string(batch.changes.size()));
  for (const Change& change : batch.changes) argv.push_back(Key(change.name));
  argv.push_back(options_.prefix + "changes");
  store_codec::Message head;
  head.instance = instance_;
  head.sent_ms = WallMs();
  argv.push_back(store_codec::EncodeMessage(head));
  argv.push_back(std::to_string(options_.expire_ms));
  argv.push_back(std::to_string(options_.prefix.size() + 2));
  for (const Change& change : batch.changes) {
    argv.push_back(std::string(1, static_cast<char>(change.kind)));
    argv.push_back(change.arg);
  }
  const uint64_t id = batch.id;
  if (!link_->Command(
          argv, [this, id, by_text](const RedisReply& reply) { OnBatchReply(id, by_text, reply); }))
    return false;
  in_flight_.push_back(std::move(batch));
  return true;
}

void CClusterStore::OnBatchReply(uint64_t id, bool by_text, const RedisReply& reply) {
  // Replies come in the order sent; a batch already put back by a loss
  // (the link fails each outstanding command after telling of the loss)
  // is no longer at the front.
  if (in_flight_.empty() || in_flight_.front().id != id) return;
  if (IsLinkLoss(reply)) {
    RequeueInFlight();
    return;
  }
  Batch batch = std::move(in_flight_.front());
  in_flight_.pop_front();
  if (reply.is_error() && !by_text && reply.text.compare(0, 8, "NOSCRIPT") == 0) {
    // The script cache was flushed: this batch goes again whole, as text,
    // which loads it again for the next. Refused now, it waits in front.
    const std::vector<Change> changes = batch.changes;
    if (!SendBatch(std::move(batch), true))
      queue_.insert(queue_.begin(), changes.begin(), changes.end());
    link_->Command({"SCRIPT", "LOAD", store_script::kBatchScript}, [](const RedisReply&) {});
    return;
  }
  if (reply.is_error()) {
    Fail("batch", reply);
    // Nothing of it will echo: its names follow the channel again.
    for (const Change& change : batch.changes) {
      if (change.kind != OpKind::kPut && change.kind != OpKind::kDelete) continue;
      auto found = pending_.find(change.name);
      if (found != pending_.end() && --found->second == 0) pending_.erase(found);
    }
    return;
  }
  ++counters_.batches;
  counters_.writes += batch.changes.size();
  if (reply.kind != RedisReply::Kind::kArray || reply.elements.size() != 2) return;
  // Renewals of records Redis does not hold (a failover lost them, or junk
  // sat under their key): the whole record goes again.
  for (const RedisReply& missing : reply.elements[0].elements) {
    RegisteredServer record;
    if (applier_->Find(missing.text, &record))
      Queue(OpKind::kPut, missing.text, store_codec::EncodeRecord(record));
  }
  // Expiries of records another instance renewed: they live on here too.
  const std::vector<RedisReply>& kept = reply.elements[1].elements;
  for (size_t i = 0; i + 1 < kept.size(); i += 2)
    if (pending_.count(kept[i].text) == 0) ApplyValue(kept[i].text, kept[i + 1].text);
}

void CClusterStore::RequeueInFlight() {
  while (!in_flight_.empty()) {
    std::vector<Change>& changes = in_flight_.back().changes;
    queue_.insert(queue_.begin(), changes.begin(), changes.end());
    in_flight_.pop_back();
  }
  while (queued() > options_.queue_max) DropOldest();
  RecountPending();
}

// After a loss the echoes of what was in flight may never come: what is
// on its way is exactly what the queue holds.
void CClusterStore::RecountPending() {
  pending_.clear();
  for (const Change& change : queue_)
    if (change.kind == OpKind::kPut || change.kind == OpKind::kDelete) ++pending_[change.name];
}

void CClusterStore::OnLinkUp() {
  if (outage_logged_) {
    LOG_INFO("CClusterStore::OnLinkUp", "store connected again, server:%s queued:%zu",
             link_->current_server().c_str(), queued());
    outage_logged_ = false;
  } else {
    LOG_INFO("CClusterStore::OnLinkUp", "store connected, server:%s",
             link_->current_server().c_str());
  }
  // Sent first on the connection, so every EVALSHA after it finds it.
  link_->Command({"SCRIPT", "LOAD", store_script::kBatchScript}, [this](const RedisReply& reply) {
    if (reply.kind == RedisReply::Kind::kString) {
      sha_ = reply.text;
    } else if (!IsLinkLoss(reply)) {
      Fail("script load", reply);
    }
  });
  sha_.clear();
  BeginLoad();
}

void CClusterStore::OnLinkDown(const std::string& reason) {
  live_ = false;
  loading_ = false;
  sha_.clear();
  down_reason_ = reason;
  RequeueInFlight();
  // A refill cut short goes on at the next load, which finds the same
  // records missing under the same epoch.
  if (!refill_names_.empty()) overflowed_ = true;
  refill_names_.clear();
  if (outage_logged_) return;
  outage_logged_ = true;
  ++counters_.outages;
  LOG_WARN("CClusterStore::OnLinkDown",
           "store unreachable, serving from memory and queueing changes, reason:%s queued:%zu",
           reason.c_str(), queued());
}

void CClusterStore::BeginLoad() {
  loading_ = true;
  live_ = false;
  ++load_generation_;
  load_began_ms_ = SteadyMs();
  loaded_records_ = 0;
  scans_outstanding_ = 0;
  scan_done_ = false;
  seen_.clear();
  // Only records held here can be missing from Redis.
  track_seen_ = applier_->RecordCount() > 0;
  held_messages_.clear();
  held_overflow_ = false;
  const std::string epoch_key = options_.prefix + "epoch";
  const std::string fresh = RandomHex() + RandomHex();
  const uint64_t generation = load_generation_;
  link_->Command({"SET", epoch_key, fresh, "NX"}, [](const RedisReply&) {});
  link_->Command({"GET", epoch_key}, [this, generation](const RedisReply& reply) {
    if (generation != load_generation_ || !loading_) return;
    OnEpoch(reply);
  });
}

void CClusterStore::OnEpoch(const RedisReply& reply) {
  if (reply.kind != RedisReply::Kind::kString) {
    if (!IsLinkLoss(reply)) Fail("epoch", reply);
    return;
  }
  // A new epoch: Redis lost what it held since this instance last loaded
  // (a restart without data, a failover to an empty replica). What this
  // instance holds and Redis lacks is written again rather than dropped.
  refill_ = (!epoch_.empty() && reply.text != epoch_) || overflowed_;
  if (!epoch_.empty() && reply.text != epoch_)
    LOG_WARN("CClusterStore::Load", "store lost its records, writing back what is held here");
  epoch_ = reply.text;
  overflowed_ = false;
  ScanFrom("0");
}

void CClusterStore::ScanFrom(const std::string& cursor) {
  const uint64_t generation = load_generation_;
  ++scans_outstanding_;
  const bool sent = link_->Command({"SCAN", cursor, "MATCH", GlobEscaped(options_.prefix) + "r:*",
                                    "COUNT", std::to_string(kScanCount)},
                                   [this, generation](const RedisReply& reply) {
                                     if (generation != load_generation_ || !loading_) return;
                                     --scans_outstanding_;
                                     OnScan(reply);
                                   });
  if (!sent) --scans_outstanding_;
}

void CClusterStore::OnScan(const RedisReply& reply) {
  if (reply.kind != RedisReply::Kind::kArray || reply.elements.size() != 2 ||
      reply.elements[1].kind != RedisReply::Kind::kArray) {
    if (!IsLinkLoss(reply)) Fail("scan", reply);
    return;
  }
  std::vector<std::string> keys;
  keys.reserve(reply.elements[1].elements.size());
  for (const RedisReply& key : reply.elements[1].elements) keys.push_back(key.text);
  if (!keys.empty()) {
    std::vector<std::string> argv{"MGET"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    const uint64_t generation = load_generation_;
    ++scans_outstanding_;
    const bool sent = link_->Command(
        argv, [this, generation, keys = std::move(keys)](const RedisReply& values) mutable {
          if (generation != load_generation_ || !loading_) return;
          --scans_outstanding_;
          OnValues(std::move(keys), values);
        });
    if (!sent) --scans_outstanding_;
  }
  // The next step is asked for at once: the values of this one and the
  // keys of the next are in flight together.
  if (reply.elements[0].text == "0") {
    scan_done_ = true;
    FinishLoadIfDone();
  } else {
    ScanFrom(reply.elements[0].text);
  }
}

void CClusterStore::OnValues(std::vector<std::string> keys, const RedisReply& reply) {
  if (reply.kind != RedisReply::Kind::kArray || reply.elements.size() != keys.size()) {
    if (!IsLinkLoss(reply)) Fail("load", reply);
    return;
  }
  const size_t skip = options_.prefix.size() + 2;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string_view name = std::string_view(keys[i]).substr(skip);
    const RedisReply& value = reply.elements[i];
    if (value.kind == RedisReply::Kind::kNil) continue;  // gone between SCAN and MGET
    if (track_seen_) seen_.emplace(name);
    if (pending_.count(std::string(name)) != 0) continue;
    ApplyValue(name, value.text);
  }
  FinishLoadIfDone();
}

void CClusterStore::FinishLoadIfDone() {
  if (!loading_ || !scan_done_ || scans_outstanding_ != 0) return;
  loading_ = false;
  if (track_seen_) {
    // Held here, not in Redis, nothing of this instance on its way: either
    // another instance deleted it while this one was away (dropped), or
    // Redis lost it (written again).
    std::vector<std::pair<std::string, RegisteredServer>> absent;
    applier_->ForEachRecord([this, &absent](std::string_view name, const RegisteredServer& record) {
      const std::string key(name);
      if (seen_.count(key) == 0 && pending_.count(key) == 0) absent.emplace_back(key, record);
    });
    for (const auto& [name, record] : absent) {
      if (refill_) {
        // Not through the queue and its bound: these are rebuilt from
        // memory, as many as the registry holds.
        refill_names_.push_back(name);
      } else {
        applying_ = true;
        applier_->ApplyRemove(name, RecordChange::kDelete);
        applying_ = false;
      }
    }
    seen_.clear();
  }
  refill_ = false;
  live_ = true;
  ++counters_.loads;
  counters_.last_load_records = loaded_records_;
  counters_.last_load_seconds = static_cast<double>(SteadyMs() - load_began_ms_) / 1000.0;
  LOG_INFO("CClusterStore::Load", "records loaded from the store, records:%llu ms:%lld",
           static_cast<unsigned long long>(loaded_records_),
           static_cast<long long>(SteadyMs() - load_began_ms_));
  std::vector<std::string> held;
  held.swap(held_messages_);
  const bool again = held_overflow_;
  for (const std::string& payload : held) ApplyMessage(payload);
  first_load_done_ = true;
  if (again) BeginLoad();
}

void CClusterStore::OnMessage(std::string_view payload) {
  if (loading_) {
    if (held_messages_.size() < kMaxHeldMessages) {
      held_messages_.emplace_back(payload);
    } else {
      held_overflow_ = true;
    }
    return;
  }
  ApplyMessage(payload);
}

void CClusterStore::ApplyMessage(std::string_view payload) {
  store_codec::Message message;
  if (!store_codec::DecodeMessage(payload, &message)) {
    ++counters_.skipped_messages;
    if (MayLog())
      LOG_WARN("CClusterStore::OnMessage",
               "message of the store skipped, not of this encoding, "
               "len:%zu",
               payload.size());
    return;
  }
  const bool own = message.instance == instance_;
  if (own) ObserveDelay(message.sent_ms);
  for (const store_codec::MessageOp& op : message.ops) ApplyOp(op, own);
}

void CClusterStore::ApplyOp(const store_codec::MessageOp& op, bool own) {
  const bool content = op.kind == OpKind::kPut || op.kind == OpKind::kDelete;
  auto found = pending_.find(std::string(op.name));
  if (found != pending_.end()) {
    // This instance's own later change of the name comes after in the
    // channel and decides; everything before it is passed by.
    if (!(own && content && --found->second == 0)) return;
    pending_.erase(found);
    return;  // the local record is already what it carried
  }
  // This instance's renewals and expiries are already done here.
  if (own) return;
  if (op.kind == OpKind::kPut) {
    ApplyValue(op.name, op.value);
    return;
  }
  applying_ = true;
  switch (op.kind) {
    case OpKind::kPut:
      break;
    case OpKind::kRenew: {
      RegisteredServer record;
      if (applier_->Find(op.name, &record)) {
        record.reported_at_ms = op.reported_at_ms;
        applier_->ApplyPut(op.name, record);
        ++counters_.applied;
      }
      break;
    }
    case OpKind::kDelete:
    case OpKind::kExpire:
      applier_->ApplyRemove(
          op.name, op.kind == OpKind::kDelete ? RecordChange::kDelete : RecordChange::kExpire);
      ++counters_.applied;
      break;
  }
  applying_ = false;
}

void CClusterStore::ApplyValue(std::string_view name, std::string_view value) {
  RegisteredServer record;
  if (name.size() + value.size() > store_codec::kMaxRecordBytes || name.empty() ||
      !store_codec::DecodeRecord(value, &record)) {
    ++counters_.skipped_keys;
    if (MayLog())
      LOG_WARN("CClusterStore::Load",
               "key of the store skipped, not a record of this encoding, name:%s len:%zu",
               PrintableForLog(name.substr(0, 64)).c_str(), value.size());
    return;
  }
  applying_ = true;
  const bool stored = applier_->ApplyPut(name, record);
  applying_ = false;
  if (!stored) {
    ++counters_.refused;
    return;
  }
  ++counters_.applied;
  ++loaded_records_;
}

void CClusterStore::ObserveDelay(int64_t sent_ms) {
  const double seconds = static_cast<double>(std::max<int64_t>(0, WallMs() - sent_ms)) / 1000.0;
  ++counters_.delay_count;
  counters_.delay_sum_seconds += seconds;
  for (int i = 0; i < StoreCounters::kDelayBuckets; ++i)
    if (seconds <= kDelayBoundsSeconds[i]) ++counters_.delay_buckets[i];
}

bool CClusterStore::MayLog() {
  const int64_t now = SteadyMs();
  if (now - log_window_ms_ >= 1000) {
    if (log_suppressed_ > 0)
      LOG_WARN("CClusterStore::Log", "lines about the store's content not written, lines:%llu",
               static_cast<unsigned long long>(log_suppressed_));
    log_window_ms_ = now;
    log_lines_ = 0;
    log_suppressed_ = 0;
  }
  if (log_lines_ < kLogLinesPerSecond) {
    ++log_lines_;
    return true;
  }
  ++log_suppressed_;
  return false;
}

void CClusterStore::Fail(const char* what, const RedisReply& reply) {
  ++counters_.errors;
  if (MayLog())
    LOG_ERROR("CClusterStore::Reply", "store command failed, command:%s error:%s", what,
              reply.is_error() ? reply.text.c_str() : "unexpected reply");
}

std::string CClusterStore::NotReadyReason() const {
  if (first_load_done_) return std::string();
  return link_->up() ? "loading records from the store" : "store not reachable yet";
}

std::string CClusterStore::StateLine() const {
  if (connected()) return "store: connected " + link_->current_server();
  if (link_->up()) return "store: loading";
  return "store: disconnected (" + down_reason_ + "), queued " + std::to_string(queued());
}
