/*
 * Finds where the first reply in a byte stream ends, without copying or consuming anything. The
 * caller passes the bytes not yet cut, drops reply.bytes of them after each success, and calls
 * again with more input when a reply is incomplete. No state is kept between calls, so an
 * incomplete reply is parsed again from its start. The reply is filled in only on success.
 */
#include "reply_stream.h"

#include "s2s_frame.h"

namespace regbench {
namespace {

// A RESP line (a status, an error, a bulk string's length) longer than
// this is not one of the answers to GET or SET.
constexpr size_t kMaxRespLineBytes = 4096;
constexpr uint32_t kRespNullType = '_';
constexpr std::string_view kLineEnd = "\r\n";

Cut CutFrame(std::string_view bytes, Reply& reply, size_t& wanted) {
  if (bytes.size() < s2s::kFrameHeaderBytes) return Cut::kNeedMore;
  const s2s::FrameHeader header = s2s::DecodeFrameHeader(bytes.data());
  // The length counts the header too; a smaller value would make the subtraction for the body wrap
  // around. The upper limit bounds the room a caller makes from wanted.
  if (header.length < s2s::kFrameHeaderBytes || header.length > s2s::kMaxSentFrameBytes) {
    return Cut::kUndecodable;
  }
  if (bytes.size() < header.length) {
    wanted = header.length;
    return Cut::kNeedMore;
  }
  reply.type = header.msg_id;
  reply.body = bytes.substr(s2s::kFrameHeaderBytes, header.length - s2s::kFrameHeaderBytes);
  reply.bytes = header.length;
  return Cut::kReply;
}

// The length of a bulk string's header line "$N": -1 for a null one, -2
// when the digits are not a length.
long long BulkLength(std::string_view digits) {
  if (digits == "-1") return -1;
  // Ten digits at most keep the sum below far from overflowing; the caller applies the real size
  // limit.
  if (digits.empty() || digits.size() > 10) return -2;
  long long value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return -2;
    value = value * 10 + (c - '0');
  }
  return value;
}

Cut CutResp(std::string_view bytes, Reply& reply, size_t& wanted) {
  const size_t line_end = bytes.find(kLineEnd);
  if (line_end == std::string_view::npos) {
    return bytes.size() > kMaxRespLineBytes ? Cut::kUndecodable : Cut::kNeedMore;
  }
  // With the line end at 0 there is no type byte, and line_end - 1 would wrap around.
  if (line_end == 0 || line_end > kMaxRespLineBytes) return Cut::kUndecodable;
  const char type = bytes[0];
  const std::string_view line = bytes.substr(1, line_end - 1);
  const size_t after_line = line_end + kLineEnd.size();
  if (type == '+' || type == '-' || type == ':') {
    reply.type = static_cast<uint32_t>(type);
    reply.body = line;
    reply.bytes = after_line;
    return Cut::kReply;
  }
  if (type != '$') return Cut::kUndecodable;
  const long long length = BulkLength(line);
  if (length == -1) {
    reply.type = kRespNullType;
    reply.body = std::string_view();
    reply.bytes = after_line;
    return Cut::kReply;
  }
  if (length < 0 || static_cast<size_t>(length) > s2s::kMaxSentBodyBytes) return Cut::kUndecodable;
  // For "$5\r\nhello\r\n" the line ends at 2, the text starts at 4 and the total is 11.
  const size_t total = after_line + static_cast<size_t>(length) + kLineEnd.size();
  if (bytes.size() < total) {
    wanted = total;
    return Cut::kNeedMore;
  }
  // The text may itself contain CR LF, so its end comes from the length and the terminator is only
  // verified.
  if (bytes.substr(total - kLineEnd.size(), kLineEnd.size()) != kLineEnd) return Cut::kUndecodable;
  reply.type = '$';
  reply.body = bytes.substr(after_line, static_cast<size_t>(length));
  reply.bytes = total;
  return Cut::kReply;
}

}  // namespace

Cut CutReply(Protocol protocol, std::string_view bytes, Reply& reply, size_t& wanted) {
  // Cleared here because the cutters set it only once they know the full length.
  wanted = 0;
  return protocol == Protocol::kFrame ? CutFrame(bytes, reply, wanted)
                                      : CutResp(bytes, reply, wanted);
}

}  // namespace regbench
