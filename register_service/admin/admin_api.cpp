#include "admin_api.h"

#include <json/json.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "admin_auth.h"
#include "admin_exchange.h"
#include "admin_host.h"
#include "admin_interface.h"
#include "admin_listing.h"
#include "admin_json.h"
#include "admin_metrics.h"
#include "admin_route.h"
#include "admin_stats.h"
#include "dashboard_page.h"
#include "json/json_text.h"
#include "registry.h"

namespace {

constexpr const char* kJson = "application/json";

int ReplyJson(IAdminExchange* exchange, int status, const std::string& document) {
  exchange->Reply(status, kJson, document);
  return status;
}

int AnswerRecord(CAdminInterface* admin, const AdminRoute& route, IAdminExchange* exchange) {
  if (route.method == AdminMethod::kDelete) {
    RegisteredServer removed;
    if (!admin->registry().Erase(route.name, exchange->peer(), &removed))
      return ReplyJson(exchange, 404, ErrorDocument("server not found"));
    return ReplyJson(exchange, 200, json_text::WriteCompact(RecordValue(route.name, removed)));
  }
  const StoredRecord* found = admin->registry().Find(route.name);
  if (found == nullptr) return ReplyJson(exchange, 404, ErrorDocument("server not found"));
  return ReplyJson(exchange, 200,
                   json_text::WriteCompact(RecordValue(found->name(), found->Copy())));
}

// The health check stays open so that a prober needs no secret, and the
// dashboard page so that a browser can load it before it has the token:
// the page holds no data of the registry.
bool Authorized(const CAdminInterface& admin, const AdminRoute& route,
                const IAdminExchange& exchange) {
  const std::string& token = admin.token();
  if (token.empty()) return true;
  if ((route.target == AdminTarget::kHealth || route.target == AdminTarget::kDashboard) &&
      route.method_allowed)
    return true;
  return BearerTokenMatches(exchange.header("Authorization"), token);
}

// The client showed what the interface asks for (the token, or nothing when
// there is none); an open path without the token does not count, so a
// crowd of such requests cannot hold the operator's room.
bool ShowedCredential(const CAdminInterface& admin, const IAdminExchange& exchange) {
  const std::string& token = admin.token();
  return token.empty() || BearerTokenMatches(exchange.header("Authorization"), token);
}

// Without a token, a page of any site the browser visits may reach the
// interface under a name pointed at this machine: only a Host that names
// the interface is served.
bool HostAccepted(const CAdminInterface& admin, const IAdminExchange& exchange) {
  if (!admin.token().empty()) return true;
  AdminHostNames names;
  names.configured_host = admin.address().host;
  names.local_address = exchange.local_address();
  names.port = admin.port() > 0 ? admin.port() : admin.address().port;
  return HostNamesAdmin(exchange.header("Host"), names);
}

bool ReadsQuery(AdminTarget target) {
  return target == AdminTarget::kList || target == AdminTarget::kWatch;
}

}  // namespace

int AnswerAdminRequest(CAdminInterface* admin, IAdminExchange* exchange) {
  AdminRoute route = RouteAdminRequest(exchange->method(), exchange->raw_path());
  if (!HostAccepted(*admin, *exchange))
    return ReplyJson(exchange, 421, ErrorDocument("the Host header does not name this interface"));
  if (!Authorized(*admin, route, *exchange))
    return ReplyJson(exchange, 401, ErrorDocument("unauthorized"));
  if (ShowedCredential(*admin, *exchange)) exchange->MarkAuthorized();
  if (route.name_in_body) route.name = exchange->request_body();
  if (ReadsQuery(route.target) && route.method_allowed && !exchange->query_well_formed())
    return ReplyJson(exchange, 400, ErrorDocument("bad percent-encoding in the query"));
  if (route.target == AdminTarget::kNotFound)
    return ReplyJson(exchange, 404, ErrorDocument("not found"));
  if (!route.method_allowed)
    return ReplyJson(exchange, 405, MethodNotAllowedDocument(route.allowed_methods));
  switch (route.target) {
    case AdminTarget::kHealth: {
      std::string body;
      const int status = admin->Health(&body);
      exchange->Reply(status, "text/plain", body);
      return status;
    }
    case AdminTarget::kMetrics:
      exchange->Reply(200, kMetricsContentType, WriteMetricsText(admin->CollectMetrics()));
      return 200;
    case AdminTarget::kStats:
      return ReplyJson(exchange, 200, WriteStatsDocument(admin->CollectMetrics()));
    case AdminTarget::kDashboard:
      exchange->Reply(200, kDashboardContentType, DashboardPage());
      return 200;
    case AdminTarget::kList:
      return admin->listings()->Open(exchange);
    case AdminTarget::kWatch:
      if (!admin->OpenWatch(exchange))
        return ReplyJson(exchange, 503, ErrorDocument("no room for another watcher"));
      return 200;
    case AdminTarget::kBadName:
      return ReplyJson(exchange, 400, ErrorDocument("bad percent-encoding in the name"));
    case AdminTarget::kRecord:
    case AdminTarget::kNotFound:
      break;
  }
  return AnswerRecord(admin, route, exchange);
}
