// What `regctl show NAME` prints: one record of the admin interface
// (GET /v1/servers/NAME) with its age and when it expires, as lines of
// "label: value" or, with -o json, as the record with "expires_at_ms".
//
// The expiry is the last report's arrival (reported_at_ms) plus the
// service's expire period, from its /v1/stats; a record past it that no
// sweep has reached yet still shows, "due now". Free function; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace regctl {

// The service's expire period in seconds, 0 when records never expire;
// unset when the service did not say.
using ExpirePeriod = std::optional<int64_t>;

// From the record's JSON text: as lines
//   name: NAME
//   state: STATE
//   addr: ADDR
//   port: PORT
//   reporter: IP:PORT
//   age: 5m
//   expires: in 25s | due now | never | -
// (texts as server_table.h shows them, "-" for what is unknown), or, when
// `json`, the record's members and "expires_at_ms" (null when it never
// expires or the period is unknown), in the compact form. False when the
// text is not a JSON object.
bool FormatShow(const std::string& record_json, ExpirePeriod expire, int64_t now_ms, bool json,
                std::string* out);

}  // namespace regctl
