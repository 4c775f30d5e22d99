// The admin interface's answers: one function from a request to its one
// reply, over the controller's registry and figures.
//
//   GET    /                         200 the dashboard page (text/html); no
//                                    token needed: it holds no data
//   GET    /healthz                  200 "ok\n" (text/plain); no token needed
//   GET    /metrics                  200, admin_metrics.h
//   GET    /v1/servers[?prefix=P][&state=S]
//                                    200 {"count":N,"servers":[...]}, by name,
//                                    written in slices (admin_listing.h)
//   GET    /v1/servers/NAME          200 the record, 404 {"error":"server not found"}
//   DELETE /v1/servers/NAME          200 the removed record, or 404 as above
//   GET    /v1/watch[?prefix=P]      200 text/event-stream without an end
//                                    (registry_watch.h), 503
//                                    {"error":"no room for another watcher"}
//                                    past the streams' cap or, without a
//                                    token, past one address's share
// Paths and names as admin_route.h places them, records as admin_json.h
// writes them. A path it does not know is 404 {"error":"not found"}; a
// known path with another method 405 with the methods it takes in the
// body; a malformed escape in NAME 400. With a token configured, every
// request but GET / and GET /healthz without "Authorization: Bearer TOKEN"
// is 401 {"error":"unauthorized"}, whatever its path.
//
// Loop thread (it reads and changes the registry).
#pragma once

class CRegister;
class IAdminExchange;

// Answers `exchange` exactly once; returns the status it answered with.
int AnswerAdminRequest(CRegister* service, IAdminExchange* exchange);
