/*
 * Writes records and change messages as text that begins with a two-byte version, and parses them
 * back without reading past the input. The Put helpers append to a string. The Take helpers share
 * a cursor, `at`, that moves forward as pieces are read, so the decoders must call them in exactly
 * the order the encoders wrote the pieces. The first piece that does not fit ends the decoding
 * with false, and the output may then be partly filled.
 */
#include "record_codec.h"

#include <cstring>

#include "text/copy_cut.h"

namespace store_codec {
namespace {

constexpr char kRecordVersion[] = "r1";
constexpr char kMessageVersion[] = "m1";
constexpr size_t kVersionBytes = 2;

// Highest digit first, padded with zeros. Bits above `digits` are cut: 0x1ff in 2 digits gives
// "ff".
void PutHex(std::string* out, uint64_t value, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kDigits[(value >> shift) & 0xF]);
}

// Reads `digits` lower-case hex digits at *at; false past the end or on
// any other byte.
bool TakeHex(std::string_view in, size_t* at, int digits, uint64_t* value) {
  // Checked in this order so that the subtraction cannot wrap when *at lies past the end.
  if (*at > in.size() || in.size() - *at < static_cast<size_t>(digits)) return false;
  uint64_t result = 0;
  for (int i = 0; i < digits; ++i) {
    const char c = in[*at + i];
    uint64_t nibble = 0;
    if (c >= '0' && c <= '9') {
      nibble = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      nibble = static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return false;
    }
    // "1f" goes 0, 1, 31. *at and *value change only once every digit has been accepted.
    result = (result << 4) | nibble;
  }
  *at += static_cast<size_t>(digits);
  *value = result;
  return true;
}

bool TakeText(std::string_view in, size_t* at, int length_digits, size_t most,
              std::string_view* text) {
  uint64_t length = 0;
  // TakeHex has left *at within `in`, so the subtraction cannot wrap. Comparing with what remains,
  // rather than adding to *at, keeps a huge length from overflowing.
  if (!TakeHex(in, at, length_digits, &length) || length > most || length > in.size() - *at)
    return false;
  *text = in.substr(*at, static_cast<size_t>(length));
  *at += static_cast<size_t>(length);
  return true;
}

// Two digits count up to 255 bytes, so a field passed here must not hold a longer text.
void PutShortText(std::string* out, const char* field, size_t field_bytes) {
  const std::string_view text = FieldText(field, field_bytes);
  PutHex(out, text.size(), 2);
  out->append(text.data(), text.size());
}

void PutLongText(std::string* out, std::string_view text) {
  PutHex(out, text.size(), 8);
  out->append(text.data(), text.size());
}

// A text of a fixed field holds at most its size less the NUL, and no NUL.
bool TakeField(std::string_view in, size_t* at, char* field, size_t field_bytes) {
  std::string_view text;
  if (!TakeText(in, at, 2, field_bytes - 1, &text)) return false;
  // A NUL inside would make the field read as a shorter string than the one sent.
  if (text.find('\0') != std::string_view::npos) return false;
  std::memset(field, 0, field_bytes);
  std::memcpy(field, text.data(), text.size());
  return true;
}

}  // namespace

// Negative times survive: -1 is written as sixteen f's and ReportTimeOf reads it back as -1.
std::string TimeDigits(int64_t ms) {
  std::string out;
  PutHex(&out, static_cast<uint64_t>(ms), static_cast<int>(kReportTimeDigits));
  return out;
}

std::string EncodeRecord(const RegisteredServer& record) {
  std::string out(kRecordVersion);
  out += TimeDigits(record.reported_at_ms);
  PutHex(&out, static_cast<uint32_t>(record.port), 8);
  PutHex(&out, record.time, 8);
  PutHex(&out, static_cast<uint32_t>(record.reporter_port), 8);
  PutShortText(&out, record.reporter_ip, sizeof(record.reporter_ip));
  PutShortText(&out, record.state, sizeof(record.state));
  PutShortText(&out, record.addr, sizeof(record.addr));
  return out;
}

bool ReportTimeOf(std::string_view value, int64_t* ms) {
  // A value shorter than the version just compares unequal; substr from 0 does not throw.
  if (value.substr(0, kVersionBytes) != kRecordVersion) return false;
  size_t at = kReportTimeOffset;
  uint64_t time = 0;
  if (!TakeHex(value, &at, static_cast<int>(kReportTimeDigits), &time)) return false;
  *ms = static_cast<int64_t>(time);
  return true;
}

bool DecodeRecord(std::string_view value, RegisteredServer* record) {
  if (value.size() > kMaxRecordBytes || !ReportTimeOf(value, &record->reported_at_ms)) return false;
  size_t at = kReportTimeOffset + kReportTimeDigits;
  uint64_t port = 0;
  uint64_t time = 0;
  uint64_t reporter_port = 0;
  if (!TakeHex(value, &at, 8, &port) || !TakeHex(value, &at, 8, &time) ||
      !TakeHex(value, &at, 8, &reporter_port))
    return false;
  // Undoes the cast in EncodeRecord: ffffffff becomes -1 again.
  record->port = static_cast<int32_t>(static_cast<uint32_t>(port));
  record->time = static_cast<uint32_t>(time);
  record->reporter_port = static_cast<int32_t>(static_cast<uint32_t>(reporter_port));
  // The fields are read left to right, and bytes left after the last one make the value invalid.
  return TakeField(value, &at, record->reporter_ip, sizeof(record->reporter_ip)) &&
         TakeField(value, &at, record->state, sizeof(record->state)) &&
         TakeField(value, &at, record->addr, sizeof(record->addr)) && at == value.size();
}

bool DecodeMessage(std::string_view payload, Message* message) {
  message->ops.clear();
  if (payload.substr(0, kVersionBytes) != kMessageVersion) return false;
  size_t at = kVersionBytes;
  uint64_t sent = 0;
  if (!TakeText(payload, &at, 8, kMaxRecordBytes, &message->instance) ||
      !TakeHex(payload, &at, 16, &sent))
    return false;
  message->sent_ms = static_cast<int64_t>(sent);
  while (at < payload.size()) {
    // Any byte may be cast here; an unknown kind is refused by the switch, after its name is read.
    MessageOp op{static_cast<OpKind>(payload[at++]), {}, {}, 0};
    if (!TakeText(payload, &at, 8, kMaxRecordBytes, &op.name)) return false;
    switch (op.kind) {
      case OpKind::kPut:
        // The name was held to kMaxRecordBytes above, so this cannot wrap: a 36-byte name leaves
        // 65500 for the value.
        if (!TakeText(payload, &at, 8, kMaxRecordBytes - op.name.size(), &op.value)) return false;
        break;
      case OpKind::kRenew: {
        uint64_t time = 0;
        if (!TakeHex(payload, &at, static_cast<int>(kReportTimeDigits), &time)) return false;
        op.reported_at_ms = static_cast<int64_t>(time);
        break;
      }
      case OpKind::kDelete:
      case OpKind::kExpire:
        break;
      default:
        return false;
    }
    message->ops.push_back(op);
  }
  return true;
}

std::string EncodeMessage(const Message& message) {
  std::string out(kMessageVersion);
  PutLongText(&out, message.instance);
  out += TimeDigits(message.sent_ms);
  for (const MessageOp& op : message.ops) {
    out.push_back(static_cast<char>(op.kind));
    PutLongText(&out, op.name);
    if (op.kind == OpKind::kPut) PutLongText(&out, op.value);
    // Renewing "a" takes 26 bytes: kind 1, length 8, name 1, time 16. Deletes and expiries end
    // after the name.
    if (op.kind == OpKind::kRenew) out += TimeDigits(op.reported_at_ms);
  }
  return out;
}

}  // namespace store_codec
