// regctl's list, del and stats: one call to the service's admin interface
// (regclient::CAdminClient), its answer printed on standard output, or one
// line on standard error.
//
//   2xx      list: a table or, with --json, the answer as received;
//            del: the removed record; stats: the main counters.   exit 0
//   404      del: the answer as received.                          exit 1
//   401      "unauthorized (401): set --token or REGCTL_TOKEN".    exit 2
//   other    the status, named.                                    exit 2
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

// Runs options.command, one of kList, kDel and kStats, with options.token
// as the token; returns the exit status.
int RunAdminCommand(const Options& options);

}  // namespace regctl
