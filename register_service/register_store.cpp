// The controller's cluster mode: with `store`, the records every instance
// shares live in Redis (store/cluster_store.h). The admin interface starts
// first, so that /healthz can say the instance is loading; the peer
// listener opens only when the first load is done (or its time-out
// passed), so no peer is answered from a registry still filling.
#include <string>

#include "admin_interface.h"
#include "log/log.h"
#include "printable_name.h"
#include "register.h"
#include "register_store_applier.h"
#include "registry_watch.h"
#include "reply_frames.h"
#include "text/copy_cut.h"

namespace {

constexpr int64_t kMsPerSecond = 1000;

}  // namespace

// Each step depends on the ones before it: the bounds are set before the store can put a record,
// so the first load is held to them as well.
bool CRegister::ListenClustered() {
  registry_.set_bounds(static_cast<size_t>(config_.max_records),
                       static_cast<uint64_t>(config_.records_budget_mb) * kBytesPerMiB);
  // The chain runs left to right and stops at the first failure. StartStore stands after
  // StartAdmin because it saves the change callback registered there and dereferences admin_.
  if (!StartExpiry() || !StartHeapGiveBack() || !StartPassTimer() || !StartAdmin() || !StartStore())
    return false;
  while (!store_->first_load_done()) RunLoopPass();
  return OpenListener();
}

bool CRegister::StartStore() {
  StoreOptions options;
  for (const HostPort& server : config_.store.servers)
    options.link.servers.push_back(RedisEndpoint{server.host, server.port});
  options.link.master_name = config_.store.master_name;
  options.link.password = config_.store_password;
  options.link.db = config_.store.db;
  options.prefix = config_.store.prefix;
  // Widened before multiplying: 30 days are 2592000 seconds, and the 2592000000 ms they make no
  // longer fit a signed 32-bit integer.
  options.expire_ms = static_cast<int64_t>(config_.expire_seconds) * kMsPerSecond;
  options.load_timeout_ms = static_cast<int64_t>(config_.store_load_timeout_seconds) * kMsPerSecond;
  options.queue_max = static_cast<size_t>(config_.store_queue_max);
  // Built before the store, whose constructor takes a bare pointer to it; ownership stays with the
  // controller.
  store_applier_ = std::make_unique<StoreApplier>(this);
  store_ =
      std::make_unique<CClusterStore>(network_.get(), std::move(options), store_applier_.get());
  // The change stream subscribed first (StartAdmin); it hears on through
  // this callback.
  chained_callback_ = registry_.change_callback();
  chained_owner_ = registry_.change_owner();
  // Takes the place of the callback and owner saved above, so both must be read before this call
  // or the earlier subscriber would be lost.
  registry_.set_change_callback(&CRegister::on_registry_change, this);
  admin_->set_health_source(&CRegister::StoreHealth, this);
  LOG_INFO("CRegister::Listen", "cluster mode, store:%s prefix:%s", config_.store.url.c_str(),
           PrintableForLog(config_.store.prefix).c_str());
  // Started last, so that changes and health requests find the callback and the health source
  // already in place.
  return store_->Start();
}

// Passes one registry change on to two listeners: the subscriber that was there before, then the
// cluster store.
void CRegister::on_registry_change(void* owner, RecordChange change, std::string_view name,
                                   const RegisteredServer* record) {
  CRegister* self = static_cast<CRegister*>(owner);
  // Null when nothing had subscribed before StartStore ran.
  if (self->chained_callback_ != nullptr)
    self->chained_callback_(self->chained_owner_, change, name, record);
  self->store_->OnChange(change, name, record);
}

// Returns the HTTP status and fills the body: an empty reason from the store means ready.
int CRegister::StoreHealth(void* owner, std::string* body) {
  const CClusterStore& store = *static_cast<CRegister*>(owner)->store_;
  const std::string reason = store.NotReadyReason();
  if (!reason.empty()) {
    *body = reason + "\n";
    return 503;
  }
  *body = "ok\n" + store.StateLine() + "\n";
  return 200;
}

bool CRegister::StoreApplier::ApplyPut(std::string_view name, const RegisteredServer& record) {
  CRegistry& registry = service_->registry_;
  registry.ReadClock();
  // Room for a prebuilt answer is asked for only when the record is in the ready state; in any
  // other state it is 0.
  const size_t answer_room = FieldText(record.state, sizeof(record.state)) == kReadyState
                                 ? FoundFrameBytesExpected(name.size(), record)
                                 : 0;
  const PutResult put = registry.Put(name, CRecordStore::HashOf(name), record, answer_room);
  // A renewal that changes nothing else is a success too; any other outcome is counted as refused
  // and reported to the store as false.
  if (put.outcome == PutOutcome::kChanged || put.outcome == PutOutcome::kRenewed) return true;
  ++service_->counters_.records_refused;
  return false;
}

void CRegister::StoreApplier::ApplyRemove(std::string_view name, RecordChange change) {
  CRegistry& registry = service_->registry_;
  registry.ReadClock();
  RegisteredServer removed;
  registry.Erase(std::string(name),
                 change == RecordChange::kExpire ? "store (expired on another instance)"
                                                 : "store (deleted on another instance)",
                 &removed);
}

// Hands out a copy, so the caller holds no pointer into the registry; when the name is not found,
// the caller's record is left untouched.
bool CRegister::StoreApplier::Find(std::string_view name, RegisteredServer* record) {
  CRegistry& registry = service_->registry_;
  registry.ReadClock();
  const StoredRecord* found = registry.Find(name);
  if (found == nullptr) return false;
  *record = found->Copy();
  return true;
}

// Records past their time but not yet swept are skipped, so there can be fewer visits than
// RecordCount reports.
void CRegister::StoreApplier::ForEachRecord(const Visit& visit) {
  const CRegistry& registry = service_->registry_;
  registry.records().ForEach([&registry, &visit](const StoredRecord& record) {
    if (registry.InTime(record)) visit(record.name(), record.Copy());
  });
}

size_t CRegister::StoreApplier::RecordCount() { return service_->registry_.records().size(); }
