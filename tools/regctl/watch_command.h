// regctl watch: follows the admin interface's change stream
// (regclient::CWatchClient) and prints each event as it comes, in the
// lines of watch_lines.h, flushed at once so that a pipe sees them live.
//
//   until Ctrl+C (once the stream is open)                      exit 0
//   the connection refused (with the hint of error_hints.h), lost,
//   closed or silent for 60 s;
//   a refused token, another failing status, a malformed event  exit 2
//
// The failures print one line on standard error, as the other admin
// commands do. It does not reconnect; --since resumes after a revision,
// sent as the stream's Last-Event-ID. The time-out bounds the connection
// and the wait for the stream's head, not the silence between events.
#pragma once

#include "regctl_options.h"

namespace regctl {

// Runs options.command, kWatch, with options.token as the token; returns
// the exit status.
int RunWatchCommand(const Options& options);

}  // namespace regctl
