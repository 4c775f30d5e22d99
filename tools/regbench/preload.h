// Before the run: every name of the table reported as OPEN, so that each
// lookup of the run has a known answer, or looked up once, so that the
// service has built every answer before the run measures lookups.
#pragma once

#include "bench_options.h"
#include "client_socket.h"
#include "request_table.h"

namespace regbench {

// Sends the table's reports (PreloadMode::kReport) or lookups (kLookup)
// over one blocking connection, a batch at a time, and checks each answer
// (a lookup's as `check` says). Does nothing for kNone. False (after an
// error line) when the service cannot be reached, stops answering or
// answers wrongly.
bool Preload(const ServerAddress& address, const RequestTable& table, PreloadMode mode,
             CheckMode check);

}  // namespace regbench
