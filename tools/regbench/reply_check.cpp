#include "reply_check.h"

#include "s2s_frame.h"

namespace regbench {
namespace {

// The explicit length keeps the zero bytes, at the first of which a plain literal would end.
constexpr std::string_view kReportAccepted("\x0D\x01\x00\x00\x00", 5);
constexpr std::string_view kResultOne = "\"result\":1";
constexpr std::string_view kRespOk = "OK";

const char* CheckReportReply(const Reply& reply) {
  if (reply.type != s2s::kSetStateResponse)
    return "a report was answered with another id than 8193";
  if (reply.body != kReportAccepted) return "a report's answer is not res = 1 (0D 01 00 00 00)";
  return nullptr;
}

// "result":1 as a whole member: followed by the next member or the end of the
// object, not by more digits.
bool SaysResultOne(std::string_view text) {
  const size_t at = text.find(kResultOne);
  if (at == std::string_view::npos) return false;
  const size_t after = at + kResultOne.size();
  // "result":10 fails here, and so does a text that stops right after the 1. Only the first
  // occurrence is examined.
  return after < text.size() && (text[after] == ',' || text[after] == '}');
}

const char* CheckAnswerText(const RequestTable& table, CheckMode check, int key,
                            std::string_view text) {
  if (check == CheckMode::kResult) {
    return SaysResultOne(text) ? nullptr : "a lookup's answer lacks \"result\":1";
  }
  // A byte-for-byte comparison, so key order, spacing and the final line feed count too.
  if (text != table.ExpectedAnswer(key)) return "a lookup's answer differs from the reported state";
  return nullptr;
}

const char* CheckLookupReply(const RequestTable& table, CheckMode check, int key,
                             const Reply& reply) {
  if (reply.type != s2s::kGetStateResponse)
    return "a lookup was answered with another id than 8195";
  std::string_view text;
  if (!s2s::DecodeStringBody(reply.body, &text)) {
    return "a lookup's answer is not one GetStateResponse.val";
  }
  return CheckAnswerText(table, check, key, text);
}

const char* CheckRespReply(const RequestTable& table, CheckMode check, RequestKind kind, int key,
                           const Reply& reply) {
  if (kind == RequestKind::kSet) {
    return reply.type == '+' && reply.body == kRespOk ? nullptr : "a SET was not answered +OK";
  }
  // A null bulk string arrives with type '_' and an error with '-', so both fail here before their
  // body is looked at.
  if (reply.type != '$') return "a GET was not answered with a bulk string";
  return CheckAnswerText(table, check, key, reply.body);
}

}  // namespace

const char* CheckReply(const RequestTable& table, CheckMode check, RequestKind kind, int key,
                       const Reply& reply) {
  // Must come first: reply.type is a message id in one protocol and a character code in the other.
  if (table.protocol() == Protocol::kResp) return CheckRespReply(table, check, kind, key, reply);
  if (kind == RequestKind::kSet) return CheckReportReply(reply);
  return CheckLookupReply(table, check, key, reply);
}

}  // namespace regbench
