// Checks one reply against the request it answers.
//
// Frames: a report (8192) must be answered by id 8193 with the body
// 0D 01 00 00 00 (res = 1). A lookup (8194) must be answered by id 8195
// with a body that is exactly one string field; in CheckMode::kFull its text
// must equal the answer the preloaded report implies, in CheckMode::kResult
// it must hold "result":1.
// RESP: a SET must be answered +OK; a GET by a bulk string holding the same
// text as the service's answer (kFull) or "result":1 (kResult).
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "bench_options.h"
#include "reply_stream.h"
#include "request_table.h"

namespace regbench {

enum class RequestKind : uint8_t { kGet, kSet };

// Null when the reply is right; otherwise a short fixed text saying what is
// wrong with it (never freed). The table's protocol says how to read it.
const char* CheckReply(const RequestTable& table, CheckMode check, RequestKind kind, int key,
                       const Reply& reply);

}  // namespace regbench
