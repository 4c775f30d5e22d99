// CRegister's admin interface: the HTTP server on the controller's own
// engine, the requests it hands over, and the figures /metrics reports.
#include "admin_api.h"
#include "admin_listing.h"
#include "admin_http_exchange.h"
#include "admin_route.h"
#include "log/files_manage.h"
#include "log/log.h"
#include "network/http_server.h"
#include "network/network.h"
#include "register.h"
#include "registry_watch.h"
#include "server_connection.h"

// An adopted engine is not a CNetWork the HTTP server could run on, so
// there is no admin interface over it; ServeAdmin still answers.
bool CRegister::StartAdmin() {
  if (config_.admin.empty() || created_engine_ == nullptr) return true;
  // The body of a POST form is a name, which may be as long as the longest
  // a peer can report in one frame; other requests keep the small bound.
  HttpLimits limits;
  limits.large_body_targets = AdminBodyFormPaths();
  limits.large_body_bytes = static_cast<size_t>(kSlotBytes);
  admin_server_ = std::make_unique<CHttpServer>(created_engine_, limits);
  std::string error;
  if (!admin_server_->Listen(config_.admin_address.host, config_.admin_address.port,
                             &CRegister::on_admin_request, this, &error)) {
    LOG_ERROR("CRegister::Start",
              "bad value of key admin in section [registration service]: %s (%s)",
              config_.admin.c_str(), error.c_str());
    admin_server_.reset();
    return false;
  }
  LOG_INFO("CRegister::Start", "admin interface listening, addr:%s", config_.admin.c_str());
  watch_ = std::make_unique<CRegistryWatch>(created_engine_);
  registry_.set_change_callback(&CRegistryWatch::on_change, watch_.get());
  listings_ = std::make_unique<CAdminListings>(
      created_engine_, &registry_.records(),
      [this](const StoredRecord& record) { return registry_.InTime(record); });
  return true;
}

void CRegister::on_admin_request(void* owner, CHttpRequest* request) {
  CHttpExchange exchange(request);
  static_cast<CRegister*>(owner)->ServeAdmin(&exchange);
}

int CRegister::ServeAdmin(IAdminExchange* exchange) {
  registry_.SweepBeforeRead();
  const int status = AnswerAdminRequest(this, exchange);
  ++admin_replies_[status];
  return status;
}

int CRegister::admin_port() const { return admin_server_ != nullptr ? admin_server_->port() : -1; }

// Every figure is a counter kept as things happen: however large the
// registry, and however often it is polled, an answer walks nothing.
MetricsSnapshot CRegister::CollectMetrics() const {
  MetricsSnapshot snapshot;
  snapshot.version = REGISTER_VERSION;
  snapshot.records = registry_.records().size();
  snapshot.ready_records = registry_.records().ready_count();
  if (created_engine_ != nullptr) {
    snapshot.engine = created_engine_->counters();
    snapshot.connections_open = created_engine_->accepted_alive();
  }
  snapshot.service = counters_;
  snapshot.refused_lengths = connections_->refused_lengths();
  snapshot.stuck_connections = connections_->stuck_connections();
  snapshot.log_lines_dropped = CFilesManage::GetInstance()->queue()->Dropped();
  snapshot.admin_replies = admin_replies_;
  snapshot.uptime_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  return snapshot;
}
