/*
 * Turns a method and a raw path into an AdminRoute in two steps. PlacePath first settles the
 * target, the allowed methods and any name from the path alone; RouteAdminRequest then checks the
 * method against these and, for a POST form, leaves the name to the body. A method that does not
 * fit leaves method_allowed false, with the target and allowed_methods still filled in.
 */
#include "admin_route.h"

#include "network/http_server.h"

namespace {

constexpr std::string_view kRecordPrefix = "/v1/servers/";
// RouteAdminRequest compares allowed_methods with these by address, not by text, so PlacePath must
// assign these very constants.
constexpr const char* kGetOnly = "GET";
constexpr const char* kGetOrDelete = "GET, DELETE";
constexpr const char* kGetDeleteOrPost = "GET, DELETE, POST";

// The POST forms, by the raw path after the record prefix.
struct BodyForm {
  std::string_view rest;
  AdminMethod method;
};
constexpr BodyForm kBodyForms[] = {{"get", AdminMethod::kGet}, {"delete", AdminMethod::kDelete}};

struct FixedPath {
  std::string_view path;
  AdminTarget target;
};
constexpr FixedPath kGetOnlyPaths[] = {
    {"/", AdminTarget::kDashboard},      {"/healthz", AdminTarget::kHealth},
    {"/metrics", AdminTarget::kMetrics}, {"/v1/stats", AdminTarget::kStats},
    {"/v1/servers", AdminTarget::kList}, {"/v1/watch", AdminTarget::kWatch},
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
  // substr stops at the path's end, so a shorter path simply fails to match and the route keeps
  // its kNotFound default.
  if (raw_path.substr(0, kRecordPrefix.size()) != kRecordPrefix) return;
  route->allowed_methods = kGetOrDelete;
  for (const BodyForm& form : kBodyForms)
    if (raw_path.substr(kRecordPrefix.size()) == form.rest)
      route->allowed_methods = kGetDeleteOrPost;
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
  } else if (method == "DELETE" && route.allowed_methods != kGetOnly) {
    route.method = AdminMethod::kDelete;
    route.method_allowed = true;
  } else if (method == "POST" && route.allowed_methods == kGetDeleteOrPost) {
    for (const BodyForm& form : kBodyForms)
      if (raw_path.substr(kRecordPrefix.size()) == form.rest) route.method = form.method;
    route.target = AdminTarget::kRecord;
    // PlacePath has already decoded the form's own word, "get" or "delete", as a name; it is
    // dropped so that it is not taken for the record's.
    route.name.clear();
    route.name_in_body = true;
    route.method_allowed = true;
  }
  return route;
}

std::vector<std::string> AdminBodyFormPaths() {
  std::vector<std::string> paths;
  for (const BodyForm& form : kBodyForms)
    paths.push_back(std::string(kRecordPrefix) + std::string(form.rest));
  return paths;
}
