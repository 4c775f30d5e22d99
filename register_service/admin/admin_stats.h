// The admin interface's /v1/stats document: the figures of /metrics as one
// JSON object, for a page or a tool that would rather not read the text
// format. Written by json_text.h (compact, members in ascending key order,
// a trailing "\n"):
//
//   {"connections_open":N,
//    "counters":{"accepted":N,"bad_bodies":N,"bytes_received":N,
//      "bytes_sent":N,"closed":N,"log_lines_dropped":N,"lookup_frames":N,
//      "lookups_found":N,"lookups_not_found":N,"lookups_not_ready":N,
//      "other_frames":N,"records_refused":N,"refused_lengths":N,
//      "refused_over_cap":N,"refused_per_address":N,"report_frames":N,
//      "reports":N},
//    "expire_seconds":N,"ready_records":N,"records":N,"uptime_seconds":S,"version":"..."}
//
// Counters only grow while the service runs; the rest are figures of the
// moment; expire_seconds is the period after which a record
// that is not reported again expires, 0 when records never do. uptime_seconds is in seconds to the
// millisecond. Readers should ignore members they do not know: more may come.
//
// A pure function of the snapshot /metrics is written from
// (admin_metrics.h); any thread.
#pragma once

#include <string>

#include "admin_metrics.h"

std::string WriteStatsDocument(const MetricsSnapshot& snapshot);
