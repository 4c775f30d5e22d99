// The bytes the cluster store keeps in Redis and sends on its channel: one
// record's value under its key, and one message per batch of changes.
//
// A record's value, version 1 (all numbers lower-case hex, fixed width, so
// that the store's script can read and replace the report time in place):
//
//   "r1" | reported_at_ms:16 | port:8 | time:8 | reporter_port:8 |
//   len:2 reporter_ip | len:2 state | len:2 addr
//
// The report time sits at bytes 2..17 (kReportTimeOffset): the script
// renews a record by writing those 16 bytes, and deletes an expired one
// only when they still hold the time the expiring instance knew.
//
// A message, version 1, written by the script from what one batch did:
//
//   "m1" | len:8 instance | sent_ms:16 | op...
//   op: 'P' len:8 name len:8 value   (a record stored)
//       'R' len:8 name time:16       (a record renewed at that report time)
//       'D' len:8 name               (deleted by an operator)
//       'X' len:8 name               (expired)
//
// Decoding refuses anything else (another version, a length past the
// bytes, a text longer than a report allows, a value over kMaxValueBytes):
// what is in Redis is not trusted. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server_info.h"

namespace store_codec {

constexpr size_t kReportTimeOffset = 2;
constexpr size_t kReportTimeDigits = 16;
// A record whose name and value together pass this is not one a report
// could have made: skipped, never stored.
constexpr size_t kMaxRecordBytes = 64 * 1024;

// The value of `record` in version 1.
std::string EncodeRecord(const RegisteredServer& record);
// Reads a value of version 1 into *record; false when `value` is not one.
bool DecodeRecord(std::string_view value, RegisteredServer* record);
// 16 hex digits of `ms`, as the value and the script's renewals hold it.
std::string TimeDigits(int64_t ms);
// The report time of a value of version 1; false when it has none.
bool ReportTimeOf(std::string_view value, int64_t* ms);

enum class OpKind : char { kPut = 'P', kRenew = 'R', kDelete = 'D', kExpire = 'X' };

struct MessageOp {
  OpKind kind;
  std::string_view name;
  std::string_view value;  // kPut: the record's value
  int64_t reported_at_ms;  // kRenew: the new report time
};

struct Message {
  std::string_view instance;
  int64_t sent_ms = 0;
  std::vector<MessageOp> ops;
};

// Parses `payload` into *message, whose views point into `payload`; false
// when it is not a whole message of version 1.
bool DecodeMessage(std::string_view payload, Message* message);
// The message the script would publish for `message` (tests, and the
// script's contract in one place).
std::string EncodeMessage(const Message& message);

}  // namespace store_codec
