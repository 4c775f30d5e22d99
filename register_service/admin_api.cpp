#include "admin_api.h"

#include <json/json.h>

#include <cstring>
#include <string>

#include "admin_auth.h"
#include "admin_exchange.h"
#include "admin_json.h"
#include "admin_metrics.h"
#include "admin_route.h"
#include "dashboard_page.h"
#include "json/json_text.h"
#include "register.h"

namespace {

using Registry = std::map<std::string, RegisteredServer>;

constexpr const char* kJson = "application/json";
// Records written per chunk of a listing: large enough that the writer's
// set-up per chunk does not show, small enough that no piece of the
// answer grows with the registry.
constexpr size_t kRecordsPerChunk = 256;

int ReplyJson(IAdminExchange* exchange, int status, const std::string& document) {
  exchange->Reply(status, kJson, document);
  return status;
}

// The listing's filters; an absent one lets every record through.
struct ListingFilter {
  std::string prefix;
  bool by_state = false;
  std::string state;

  bool Admits(const RegisteredServer& record) const { return !by_state || state == record.state; }
};

bool InPrefix(const std::string& name, const std::string& prefix) {
  return name.compare(0, prefix.size(), prefix) == 0;
}

// Calls `visit` for every record the filter admits, in name order: the
// range of the prefix starts at its lower bound and ends at the first name
// without it.
template <typename Visit>
void ForEachAdmitted(const Registry& registry, const ListingFilter& filter, Visit visit) {
  for (auto at = registry.lower_bound(filter.prefix);
       at != registry.end() && InPrefix(at->first, filter.prefix); ++at)
    if (filter.Admits(at->second)) visit(at->first, at->second);
}

int SendListing(const Registry& registry, IAdminExchange* exchange) {
  ListingFilter filter;
  exchange->query("prefix", &filter.prefix);
  filter.by_state = exchange->query("state", &filter.state);

  uint64_t count = 0;
  ForEachAdmitted(registry, filter, [&](const std::string&, const RegisteredServer&) { ++count; });
  const ListingFrame frame = ListingFrameFor(count);
  exchange->BeginChunked(200, kJson);
  exchange->SendChunk(frame.head);
  Json::Value batch(Json::arrayValue);
  bool sent_any = false;
  const auto flush = [&] {
    exchange->SendChunk(ListingBatch(batch, sent_any));
    sent_any = true;
    batch = Json::Value(Json::arrayValue);
  };
  ForEachAdmitted(registry, filter, [&](const std::string& name, const RegisteredServer& record) {
    batch.append(RecordValue(name, record));
    if (batch.size() == kRecordsPerChunk) flush();
  });
  if (!batch.empty()) flush();
  exchange->SendChunk(frame.tail);
  exchange->EndChunked();
  return 200;
}

int AnswerRecord(CRegister* service, const AdminRoute& route, IAdminExchange* exchange) {
  if (route.method == AdminMethod::kDelete) {
    RegisteredServer removed;
    if (!service->EraseRecord(route.name, exchange->peer(), &removed))
      return ReplyJson(exchange, 404, ErrorDocument("server not found"));
    return ReplyJson(exchange, 200, json_text::WriteCompact(RecordValue(route.name, removed)));
  }
  const Registry& registry = service->registry();
  const auto found = registry.find(route.name);
  if (found == registry.end()) return ReplyJson(exchange, 404, ErrorDocument("server not found"));
  return ReplyJson(exchange, 200,
                   json_text::WriteCompact(RecordValue(found->first, found->second)));
}

// The health check stays open so that a prober needs no secret, and the
// dashboard page so that a browser can load it before it has the token:
// the page holds no data of the registry.
bool Authorized(const CRegister& service, const AdminRoute& route, const IAdminExchange& exchange) {
  const std::string& token = service.configuration().admin_token;
  if (token.empty()) return true;
  if ((route.target == AdminTarget::kHealth || route.target == AdminTarget::kDashboard) &&
      route.method_allowed)
    return true;
  return BearerTokenMatches(exchange.header("Authorization"), token);
}

}  // namespace

int AnswerAdminRequest(CRegister* service, IAdminExchange* exchange) {
  const AdminRoute route = RouteAdminRequest(exchange->method(), exchange->raw_path());
  if (!Authorized(*service, route, *exchange))
    return ReplyJson(exchange, 401, ErrorDocument("unauthorized"));
  if (route.target == AdminTarget::kNotFound)
    return ReplyJson(exchange, 404, ErrorDocument("not found"));
  if (!route.method_allowed)
    return ReplyJson(exchange, 405, MethodNotAllowedDocument(route.allowed_methods));
  switch (route.target) {
    case AdminTarget::kHealth:
      exchange->Reply(200, "text/plain", "ok\n");
      return 200;
    case AdminTarget::kMetrics:
      exchange->Reply(200, kMetricsContentType, WriteMetricsText(service->CollectMetrics()));
      return 200;
    case AdminTarget::kDashboard:
      exchange->Reply(200, kDashboardContentType, DashboardPage());
      return 200;
    case AdminTarget::kList:
      return SendListing(service->registry(), exchange);
    case AdminTarget::kWatch:
      if (!service->OpenWatch(exchange))
        return ReplyJson(exchange, 503, ErrorDocument("no room for another watcher"));
      return 200;
    case AdminTarget::kBadName:
      return ReplyJson(exchange, 400, ErrorDocument("bad percent-encoding in the name"));
    case AdminTarget::kRecord:
    case AdminTarget::kNotFound:
      break;
  }
  return AnswerRecord(service, route, exchange);
}
