// Cutting received bytes into replies, in either protocol regbench speaks.
//
//   frame: the s2s frame (s2s_frame.h): type = the header's message id,
//          body = the frame's body.
//   resp:  one Redis reply: type = its first byte ('+' simple string,
//          '-' error, ':' integer, '$' bulk string), body = the line without
//          its CR LF, or the bulk string's bytes; a null bulk string ($-1)
//          has type '_' and an empty body.
//
// Plain functions over caller-owned bytes; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bench_options.h"

namespace regbench {

struct Reply {
  uint32_t type = 0;
  std::string_view body;  // points into the bytes given
  size_t bytes = 0;       // the whole reply's length in the stream
};

enum class Cut {
  kReply,        // `reply` holds the first reply of the bytes
  kNeedMore,     // the first reply is not complete yet
  kUndecodable,  // the stream cannot be decoded past this point
};

// Cuts the first reply off `bytes`. With kNeedMore, `wanted` is the length
// the whole reply will have once known (0 while it is not), so that the
// caller can make room for it; it is bounded (4 MiB and a little), longer
// replies are undecodable.
Cut CutReply(Protocol protocol, std::string_view bytes, Reply& reply, size_t& wanted);

}  // namespace regbench
