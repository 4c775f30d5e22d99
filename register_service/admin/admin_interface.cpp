#include "admin_interface.h"

#include "admin_api.h"
#include "admin_http_exchange.h"
#include "admin_listing.h"
#include "admin_route.h"
#include "log/log.h"
#include "network/http_server.h"
#include "registry.h"
#include "registry_watch.h"

namespace {

constexpr int64_t kMsPerSecond = 1000;

}  // namespace

CAdminInterface::CAdminInterface(CRegistry* registry, const std::string* token,
                                 const AdminAddress* address, MetricsSource metrics,
                                 void* metrics_owner)
    : registry_(registry),
      token_(token),
      address_(address),
      metrics_(metrics),
      metrics_owner_(metrics_owner),
      listings_(ListingsOn(nullptr)) {}

// The registry outlives the interface: it must stop calling a stream that
// is about to go.
CAdminInterface::~CAdminInterface() {
  if (watch_ != nullptr) registry_->set_change_callback(nullptr, nullptr);
}

// The log lines keep the controller's function name they were first written
// under: operators and their filters know them by it.
bool CAdminInterface::Start(INetWork* engine, const std::string& admin_key,
                            size_t large_body_bytes) {
  // The body of a POST form is a name, which may be as long as the longest
  // a peer can report in one frame; other requests keep the small bound.
  HttpLimits limits;
  limits.large_body_targets = AdminBodyFormPaths();
  limits.large_body_bytes = large_body_bytes;
  server_ = std::make_unique<CHttpServer>(engine, limits);
  std::string error;
  if (!server_->Listen(address_->host, address_->port, &CAdminInterface::on_request, this,
                       &error)) {
    LOG_ERROR("CRegister::Start",
              "bad value of key admin in section [registration service]: %s (%s)",
              admin_key.c_str(), error.c_str());
    server_.reset();
    return false;
  }
  LOG_INFO("CRegister::Start", "admin interface listening, addr:%s", admin_key.c_str());
  watch_ = std::make_unique<CRegistryWatch>(engine);
  registry_->set_change_callback(&CRegistryWatch::on_change, watch_.get());
  listings_ = ListingsOn(engine);
  return true;
}

// A listing leaves out the records past their time that no sweep has
// reached yet.
std::unique_ptr<CAdminListings> CAdminInterface::ListingsOn(INetWork* engine) const {
  const CRegistry* registry = registry_;
  return std::make_unique<CAdminListings>(
      engine, &registry_->records(),
      [registry](const StoredRecord& record) { return registry->InTime(record); });
}

void CAdminInterface::on_request(void* owner, CHttpRequest* request) {
  CHttpExchange exchange(request);
  static_cast<CAdminInterface*>(owner)->Serve(&exchange);
}

int CAdminInterface::Serve(IAdminExchange* exchange) {
  registry_->SweepBeforeRead();
  const int status = AnswerAdminRequest(this, exchange);
  ++replies_[status];
  return status;
}

bool CAdminInterface::OpenWatch(IAdminExchange* exchange) {
  // An authorized client is trusted with the whole room; without a token
  // anyone may ask, so no one address may take it all.
  const auto expire_seconds = static_cast<int32_t>(registry_->expire_ms() / kMsPerSecond);
  return watch_ != nullptr &&
         watch_->Open(exchange, registry_->records(), expire_seconds, token_->empty());
}

// Every figure is a counter kept as things happen: however large the
// registry, and however often it is polled, an answer walks nothing.
MetricsSnapshot CAdminInterface::CollectMetrics() const {
  MetricsSnapshot snapshot;
  if (metrics_ != nullptr) metrics_(metrics_owner_, &snapshot);
  snapshot.records = registry_->records().size();
  snapshot.ready_records = registry_->records().ready_count();
  snapshot.admin_replies = replies_;
  snapshot.expire_seconds = registry_->expire_ms() / kMsPerSecond;
  snapshot.records_expired = registry_->expired_total();
  snapshot.records_deleted = registry_->erased_total();
  if (watch_ != nullptr) {
    snapshot.watchers = watch_->watchers();
    snapshot.history_changes = watch_->history().size();
    snapshot.history_bytes = watch_->history().bytes();
  }
  // A few system calls, the same whatever the registry holds; read here,
  // when asked, and never on a peer's path.
  snapshot.process = platform::ReadProcessUsage();
  return snapshot;
}

int CAdminInterface::port() const { return server_ != nullptr ? server_->port() : -1; }

int CAdminInterface::Health(std::string* body) const {
  if (health_ != nullptr) return health_(health_owner_, body);
  *body = "ok\n";
  return 200;
}
