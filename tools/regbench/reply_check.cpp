#include "reply_check.h"

#include "frame_codec.h"

namespace regbench {
namespace {

constexpr std::string_view kReportAccepted("\x0D\x01\x00\x00\x00", 5);
constexpr std::string_view kResultOne = "\"result\":1";

const char* CheckReportReply(uint32_t message_id, std::string_view body) {
  if (message_id != s2s::kSetStateResponse)
    return "a report was answered with another id than 8193";
  if (body != kReportAccepted) return "a report's answer is not res = 1 (0D 01 00 00 00)";
  return nullptr;
}

// "result":1 as a whole member: followed by the next member or the end of the
// object, not by more digits.
bool SaysResultOne(std::string_view text) {
  const size_t at = text.find(kResultOne);
  if (at == std::string_view::npos) return false;
  const size_t after = at + kResultOne.size();
  return after < text.size() && (text[after] == ',' || text[after] == '}');
}

const char* CheckLookupReply(const RequestTable& table, CheckMode check, int key,
                             uint32_t message_id, std::string_view body) {
  if (message_id != s2s::kGetStateResponse)
    return "a lookup was answered with another id than 8195";
  std::string_view text;
  if (!DecodeStringField1(body, text)) return "a lookup's answer is not one GetStateResponse.val";
  if (check == CheckMode::kResult) {
    return SaysResultOne(text) ? nullptr : "a lookup's answer lacks \"result\":1";
  }
  if (text != table.ExpectedAnswer(key)) return "a lookup's answer differs from the reported state";
  return nullptr;
}

}  // namespace

const char* CheckReply(const RequestTable& table, CheckMode check, RequestKind kind, int key,
                       uint32_t message_id, std::string_view body) {
  if (kind == RequestKind::kSet) return CheckReportReply(message_id, body);
  return CheckLookupReply(table, check, key, message_id, body);
}

}  // namespace regbench
