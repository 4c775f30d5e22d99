// regctl's show, list, del and stats: calls to the service's admin
// interface (regclient::CAdminClient, or the HTTP client for the paths it
// has no call for), the answer printed on standard output, or one line on
// standard error. Each connection and each wait for a reply lasts at most
// the time-out.
//
//   2xx      show: the record and its expiry (show_lines.h);
//            list: a table or, with -o json, the answer as received;
//            del: the removed record; stats: the main counters or,
//            with -o json, the /v1/stats document as received.      exit 0
//   404      show, del: the answer as received.                    exit 1
//   401      "unauthorized (401): set --token or REGCTL_TOKEN".    exit 2
//   other    the status, named.                                    exit 2
//   refused  the connection refused, and "is the service running,
//            and is `admin=` set?".                                exit 2
//
// A service without /v1/stats (404) is asked for its metrics instead, for
// the lines of stats; show then leaves its expiry unknown.
#pragma once

#include <string>

#include "http_client.h"
#include "regctl_options.h"

namespace regctl {

// "host:port" of the admin interface, an IPv6 address in brackets.
std::string AdminAddress(const Options& options);

// For a response of a status other than 2xx: the 401 line or the line
// naming the status, and exit status 2.
int FailStatus(const Options& options, const regclient::HttpResponse& response);

// Runs options.command, one of kShow, kList, kDel and kStats, with
// options.token as the token; returns the exit status.
int RunAdminCommand(const Options& options);

}  // namespace regctl
