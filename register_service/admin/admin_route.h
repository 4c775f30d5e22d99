// Where an admin request goes, from its method and its raw path alone.
//
// Paths:
//   /                     GET: the dashboard page
//   /healthz              GET
//   /metrics              GET
//   /v1/stats             GET: the figures of /metrics as JSON
//   /v1/servers           GET: the whole registry (the query filters it)
//   /v1/servers/NAME      GET, DELETE: the one record under NAME
//   /v1/servers/get       POST: GET of the record whose name is the body
//   /v1/servers/delete    POST: DELETE of the record whose name is the body
//   /v1/watch             GET: the change stream (the query filters it)
// NAME is everything after "/v1/servers/", percent-decoded as one piece, so
// "%2F" and a plain '/' both stay inside the name, any byte can be written
// as %HH, and "/v1/servers/" with nothing after it names the empty name.
// The POST forms carry the name as the raw body, any bytes, for names too
// long for a request line; "get" and "delete" stay names under GET and
// DELETE. The path is matched as sent, before any decoding:
// "/v1/%73ervers" is not the listing.
//
// A pure function; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class AdminTarget {
  kDashboard,
  kHealth,
  kMetrics,
  kStats,
  kList,
  kRecord,
  kWatch,
  kNotFound,  // no such path
  kBadName,   // /v1/servers/NAME with a malformed escape in NAME
};

enum class AdminMethod { kGet, kDelete };

struct AdminRoute {
  AdminTarget target = AdminTarget::kNotFound;
  // False when the path is known but the method is not one it takes.
  bool method_allowed = false;
  AdminMethod method = AdminMethod::kGet;
  // The methods the path takes ("GET", "GET, DELETE"); empty for kNotFound.
  const char* allowed_methods = "";
  std::string name;  // kRecord: the decoded name, unless name_in_body
  // kRecord by a POST form: the name is the request's body.
  bool name_in_body = false;
};

AdminRoute RouteAdminRequest(std::string_view method, std::string_view raw_path);

// The raw paths of the POST forms, whose bodies are names.
std::vector<std::string> AdminBodyFormPaths();
