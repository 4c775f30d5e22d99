// The admin interface's answers: one function from a request to its one
// reply, over the registry and the figures of the admin interface
// (admin_interface.h).
//
//   GET    /                         200 the dashboard page (text/html); no
//                                    token needed: it holds no data
//   GET    /healthz                  200 "ok\n" (text/plain); no token needed
//   GET    /metrics                  200, admin_metrics.h
//   GET    /v1/stats                 200 the same figures as JSON, admin_stats.h
//   GET    /v1/servers[?prefix=P][&state=S]
//                                    200 {"count":N,"servers":[...]}, by name,
//                                    written in slices (admin_listing.h)
//   GET    /v1/servers/NAME          200 the record, 404 {"error":"server not found"}
//   DELETE /v1/servers/NAME          200 the removed record, or 404 as above
//   POST   /v1/servers/get           as GET /v1/servers/NAME, NAME the raw body
//   POST   /v1/servers/delete        as DELETE /v1/servers/NAME, NAME the raw body
//   GET    /v1/watch[?prefix=P]      200 text/event-stream without an end
//                                    (registry_watch.h), 503
//                                    {"error":"no room for another watcher"}
//                                    past the streams' cap or, without a
//                                    token, past one address's share
// Paths and names as admin_route.h places them, records as admin_json.h
// writes them. A path it does not know is 404 {"error":"not found"}; a
// known path with another method 405 with the methods it takes in the
// body; a malformed escape in NAME 400, and in the query of a listing or a
// watch 400 {"error":"bad percent-encoding in the query"}. With a token
// configured, every request but GET / and GET /healthz without
// "Authorization: Bearer TOKEN" is 401 {"error":"unauthorized"}, whatever
// its path. Without one, a request whose Host does not name the interface
// (admin_host.h) is 421 {"error":"the Host header does not name this
// interface"}, whatever its path. A request with the token (or any, with
// none configured) is marked authorized on its exchange.
//
// Loop thread (it reads and changes the registry).
#pragma once

class CAdminInterface;
class IAdminExchange;

// Answers `exchange` exactly once; returns the status it answered with.
int AnswerAdminRequest(CAdminInterface* admin, IAdminExchange* exchange);
