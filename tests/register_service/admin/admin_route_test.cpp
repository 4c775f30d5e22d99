// Where each admin request goes, from its method and raw path.
#include <gtest/gtest.h>

#include <string>

#include "admin_route.h"

namespace {

// Runs RouteAdminRequest over tables of method and raw path and checks the parts of the AdminRoute
// it returns. The target depends on the path, and whether the method is allowed is reported apart
// from it, so a known path with a wrong method keeps its target. For records the route also
// carries the decoded name, except in the two POST forms, where it says that the name is in the
// body. The later tests cover the list of allowed methods and the action a route stands for, which
// can differ from the HTTP method.
struct RouteCase {
  const char* label;
  const char* method;
  // A raw path, still percent-encoded; fixed parts are matched as they stand, so /v1/%73ervers is
  // not the listing.
  std::string path;
  AdminTarget target;
  // False for every kNotFound case too, whatever the method, so the target has to be looked at to
  // tell an unknown path from a refused method.
  bool method_allowed;
  // A std::string rather than a C string, so that the name with a NUL byte is compared over its
  // full three bytes.
  std::string name;
};

TEST(AdminRoute, PlacesEveryPath) {
  // Everything after "/v1/servers/" is the name, further slashes included, and it is decoded
  // exactly once: %2541 becomes %41 and not "A". A broken escape gives kBadName, still with the
  // method allowed. The body forms are recognised before decoding, so POST to g%65t is a refused
  // method on the record "get".
  const RouteCase cases[] = {
      {"dashboard", "GET", "/", AdminTarget::kDashboard, true, ""},
      {"health", "GET", "/healthz", AdminTarget::kHealth, true, ""},
      {"metrics", "GET", "/metrics", AdminTarget::kMetrics, true, ""},
      {"stats", "GET", "/v1/stats", AdminTarget::kStats, true, ""},
      {"delete the stats", "DELETE", "/v1/stats", AdminTarget::kStats, false, ""},
      {"stats with a slash", "GET", "/v1/stats/", AdminTarget::kNotFound, false, ""},
      {"listing", "GET", "/v1/servers", AdminTarget::kList, true, ""},
      {"record", "GET", "/v1/servers/zone1", AdminTarget::kRecord, true, "zone1"},
      {"delete", "DELETE", "/v1/servers/zone1", AdminTarget::kRecord, true, "zone1"},
      {"the empty name", "GET", "/v1/servers/", AdminTarget::kRecord, true, ""},
      {"an encoded slash", "GET", "/v1/servers/eu%2Fzone", AdminTarget::kRecord, true, "eu/zone"},
      {"a plain slash", "GET", "/v1/servers/eu/zone/", AdminTarget::kRecord, true, "eu/zone/"},
      {"a space", "GET", "/v1/servers/a%20b", AdminTarget::kRecord, true, "a b"},
      {"a NUL byte", "GET", "/v1/servers/a%00b", AdminTarget::kRecord, true,
       std::string("a\0b", 3)},
      {"a byte that is not UTF-8", "GET", "/v1/servers/caf%E9", AdminTarget::kRecord, true,
       "caf\xE9"},
      {"plus stays", "GET", "/v1/servers/a+b", AdminTarget::kRecord, true, "a+b"},
      {"decoded once", "GET", "/v1/servers/%2541", AdminTarget::kRecord, true, "%41"},
      {"bad escape", "GET", "/v1/servers/a%G1", AdminTarget::kBadName, true, ""},
      {"lone percent", "DELETE", "/v1/servers/a%", AdminTarget::kBadName, true, ""},
      {"listing with a slash is a name", "GET", "/v1/servers//", AdminTarget::kRecord, true, "/"},
      {"watch", "GET", "/v1/watch", AdminTarget::kWatch, true, ""},
      {"unknown", "GET", "/index.html", AdminTarget::kNotFound, false, ""},
      {"watch with a slash", "GET", "/v1/watch/", AdminTarget::kNotFound, false, ""},
      {"an empty path", "GET", "", AdminTarget::kNotFound, false, ""},
      {"delete the watch", "DELETE", "/v1/watch", AdminTarget::kWatch, false, ""},
      {"post the dashboard", "POST", "/", AdminTarget::kDashboard, false, ""},
      {"case matters", "GET", "/V1/servers", AdminTarget::kNotFound, false, ""},
      {"encoded path", "GET", "/v1/%73ervers", AdminTarget::kNotFound, false, ""},
      {"health with a slash", "GET", "/healthz/", AdminTarget::kNotFound, false, ""},
      {"prefix of the listing", "GET", "/v1/server", AdminTarget::kNotFound, false, ""},
      {"longer than the listing", "GET", "/v1/serversX", AdminTarget::kNotFound, false, ""},
      {"delete the listing", "DELETE", "/v1/servers", AdminTarget::kList, false, ""},
      {"post a record", "POST", "/v1/servers/zone1", AdminTarget::kRecord, false, "zone1"},
      {"the record named get", "GET", "/v1/servers/get", AdminTarget::kRecord, true, "get"},
      {"the record named delete", "DELETE", "/v1/servers/delete", AdminTarget::kRecord, true,
       "delete"},
      {"get by the body", "POST", "/v1/servers/get", AdminTarget::kRecord, true, ""},
      {"delete by the body", "POST", "/v1/servers/delete", AdminTarget::kRecord, true, ""},
      {"an encoded body form is a name", "POST", "/v1/servers/g%65t", AdminTarget::kRecord, false,
       "get"},
      {"a body form with a slash", "POST", "/v1/servers/get/", AdminTarget::kRecord, false, "get/"},
      {"put the body form", "PUT", "/v1/servers/get", AdminTarget::kRecord, false, "get"},
      {"delete health", "DELETE", "/healthz", AdminTarget::kHealth, false, ""},
      {"put metrics", "PUT", "/metrics", AdminTarget::kMetrics, false, ""},
      {"head", "HEAD", "/healthz", AdminTarget::kHealth, false, ""},
      {"method case matters", "get", "/healthz", AdminTarget::kHealth, false, ""},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.label);
    const AdminRoute route = RouteAdminRequest(c.method, c.path);
    EXPECT_EQ(route.target, c.target);
    EXPECT_EQ(route.method_allowed, c.method_allowed);
    // The name is compared for records only; for other targets the table's empty name is just a
    // filler. The POST body forms are records as well and must leave the name empty.
    if (c.target == AdminTarget::kRecord) {
      EXPECT_EQ(route.name, c.name);
    }
  }
}

TEST(AdminRoute, NamesTheMethodsAPathTakes) {
  const struct {
    const char* path;
    const char* allowed;
  } cases[] = {{"/", "GET"},        {"/v1/watch", "GET"},   {"/healthz", "GET"},
               {"/metrics", "GET"}, {"/v1/servers", "GET"}, {"/v1/servers/x", "GET, DELETE"},
               {"/nowhere", ""}};
  // PATCH is refused on each of these paths, which shows that the list is filled in for a refused
  // method too. An unknown path gives an empty string and not a null pointer, since EXPECT_STREQ
  // tells the two apart.
  for (const auto& c : cases)
    EXPECT_STREQ(RouteAdminRequest("PATCH", c.path).allowed_methods, c.allowed) << c.path;
  EXPECT_EQ(RouteAdminRequest("DELETE", "/v1/servers/x").method, AdminMethod::kDelete);
  EXPECT_EQ(RouteAdminRequest("GET", "/v1/servers/x").method, AdminMethod::kGet);
  // These two paths are also ordinary record names, so POST is added to the GET and DELETE that
  // any record takes.
  for (const char* form : {"/v1/servers/get", "/v1/servers/delete"})
    EXPECT_STREQ(RouteAdminRequest("PATCH", form).allowed_methods, "GET, DELETE, POST") << form;
}

// A POST form takes its name from the body, and does what its path says;
// GET and DELETE of the same paths name the records "get" and "delete".
TEST(AdminRoute, TheBodyFormsNameTheirMethodAndTakeTheNameFromTheBody) {
  const struct {
    const char* method;
    const char* path;
    // The action to carry out, not the HTTP method: a POST to /v1/servers/delete yields kDelete,
    // while a GET of the same path yields kGet for the record named "delete".
    AdminMethod does;
    bool name_in_body;
  } cases[] = {
      {"POST", "/v1/servers/get", AdminMethod::kGet, true},
      {"POST", "/v1/servers/delete", AdminMethod::kDelete, true},
      {"GET", "/v1/servers/delete", AdminMethod::kGet, false},
      {"DELETE", "/v1/servers/get", AdminMethod::kDelete, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const AdminRoute route = RouteAdminRequest(c.method, c.path);
    EXPECT_TRUE(route.method_allowed);
    EXPECT_EQ(route.method, c.does);
    EXPECT_EQ(route.name_in_body, c.name_in_body);
  }
}

}  // namespace
