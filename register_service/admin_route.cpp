/*
 * Decides where an admin request goes in two steps: PlacePath matches the raw path and notes the
 * methods it takes, then RouteAdminRequest checks the method against them. Keeping the steps apart
 * lets a known path with a wrong method be told from an unknown path.
 */
#include "admin_route.h"

#include "network/http_server.h"

namespace {

constexpr std::string_view kRecordPrefix = "/v1/servers/";
constexpr const char* kGetOnly = "GET";
// RouteAdminRequest compares this pointer, not its characters, so PlacePath must store this very
// constant for DELETE to be accepted.
constexpr const char* kGetOrDelete = "GET, DELETE";

struct FixedPath {
  std::string_view path;
  AdminTarget target;
};
constexpr FixedPath kGetOnlyPaths[] = {
    {"/", AdminTarget::kDashboard},      {"/healthz", AdminTarget::kHealth},
    {"/metrics", AdminTarget::kMetrics}, {"/v1/servers", AdminTarget::kList},
    {"/v1/watch", AdminTarget::kWatch},
};

// Places the path as a target and the methods it takes, without looking
// at the method.
void PlacePath(std::string_view raw_path, AdminRoute* route) {
  for (const FixedPath& fixed : kGetOnlyPaths) {
    if (raw_path != fixed.path) continue;
    route->target = fixed.target;
    route->allowed_methods = kGetOnly;
    return;
  }
  // substr shortens itself for a path shorter than the prefix, which then fails to match and keeps
  // the default kNotFound.
  if (raw_path.substr(0, kRecordPrefix.size()) != kRecordPrefix) return;
  route->allowed_methods = kGetOrDelete;
  route->target = CHttpRequest::PercentDecode(raw_path.substr(kRecordPrefix.size()), &route->name)
                      ? AdminTarget::kRecord
                      : AdminTarget::kBadName;
}

}  // namespace

AdminRoute RouteAdminRequest(std::string_view method, std::string_view raw_path) {
  AdminRoute route;
  PlacePath(raw_path, &route);
  if (route.target == AdminTarget::kNotFound) return route;
  if (method == "GET") {
    route.method = AdminMethod::kGet;
    route.method_allowed = true;
  } else if (method == "DELETE" && route.allowed_methods == kGetOrDelete) {
    route.method = AdminMethod::kDelete;
    route.method_allowed = true;
  }
  return route;
}
