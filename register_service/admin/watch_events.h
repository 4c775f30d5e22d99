// The change stream's events as text/event-stream bytes, each ending in
// the blank line that closes an event:
//
//   id: 42\n
//   event: snapshot\n
//   data: {"revision":42,"expire":0,"servers":[RECORD,...]}\n
//   \n
//   id: 43\n  event: put\n     data: RECORD\n  \n
//   id: 44\n  event: delete\n  data: {"server":NAME}\n  \n
//   id: 45\n  event: expire\n  data: {"server":NAME}\n  \n
//   : keepalive\n  \n
//   event: renew\n  data: {"at_ms":MS,"servers":[NAME,...]}\n  \n
//
// RECORD is the admin interface's record (admin_json.h) in its compact
// form, NAME a text as admin_json.h writes names: JSON never holds a raw
// line break, so every data member is one line.
//
// Free functions without state; any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "record_change.h"
#include "server_info.h"
#include "stored_record.h"

// A renew event carries no id: renewals are not kept in the history, so
// the id a client resumes from stays that of the last change it was sent.
// It goes only to watchers that asked for renewals (registry_watch.h).
//
// Sent to a watcher that heard nothing for a while.
extern const std::string_view kKeepaliveComment;

// The event of `change` to the record under `name` at `revision`: `record`
// is the record as it now stands for a put, ignored (may be null) for a
// delete or an expiry.
std::string ChangeEvent(uint64_t revision, RecordChange change, std::string_view name,
                        const RegisteredServer* record);

// `name` as the JSON text admin_json.h writes for it, without building a
// JSON value for the common name of plain printable ASCII: renewals are
// written by the thousand each second.
std::string NameText(std::string_view name);
// The renew event of the names whose texts (NameText) `joined_names`
// holds comma-separated: each was renewed before `at_ms` (milliseconds
// since the epoch) and after the renew event sent before this one.
std::string RenewEvent(int64_t at_ms, std::string_view joined_names);

// The pieces of a snapshot event, for WriteSnapshotEvent below.
std::string SnapshotEventHead(uint64_t revision, int32_t expire_seconds);
extern const std::string_view kSnapshotEventTail;
// The records of [first, last) as they stand in the array, comma-separated,
// a "," first when `after_others`.
std::string SnapshotRecords(const StoredRecord* const* first, const StoredRecord* const* last,
                            bool after_others);

// The snapshot of `records` (the records under the watcher's prefix, in
// name order) at `revision`, handed to `write(std::string_view)` in
// pieces: where they are cut means nothing, and no piece grows with the
// registry.
template <typename Write>
void WriteSnapshotEvent(uint64_t revision, int32_t expire_seconds,
                        const std::vector<const StoredRecord*>& records, Write write) {
  // Records per piece: enough that the JSON writer's set-up per piece
  // does not show.
  constexpr size_t kRecordsPerPiece = 256;
  write(SnapshotEventHead(revision, expire_seconds));
  for (size_t first = 0; first < records.size(); first += kRecordsPerPiece) {
    const size_t last = std::min(records.size(), first + kRecordsPerPiece);
    write(SnapshotRecords(records.data() + first, records.data() + last, first != 0));
  }
  write(kSnapshotEventTail);
}
