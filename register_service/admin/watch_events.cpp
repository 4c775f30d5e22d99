/*
 * Builds the bytes of the change stream's events, keeping no state between calls. A change or a
 * renewal comes back as one whole event. A snapshot comes in pieces: its head leaves a JSON array
 * open, batches of records fill it and the tail closes it, so they must be sent in that order with
 * no other event between them.
 */
#include "watch_events.h"

#include <json/json.h>

#include <algorithm>

#include "admin_json.h"
#include "json/json_text.h"

namespace {

const char* EventName(RecordChange change) {
  switch (change) {
    case RecordChange::kPut:
      return "put";
    case RecordChange::kDelete:
      return "delete";
    case RecordChange::kExpire:
      return "expire";
    case RecordChange::kRenew:
      return "renew";
  }
  return "put";
}

// The compact JSON of `value` without the writer's trailing line feed.
std::string OneLine(const Json::Value& value) {
  std::string text = json_text::WriteCompact(value);
  // ChangeEvent adds the line feeds that end the event itself.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string EventHead(uint64_t revision, const char* name) {
  return "id: " + std::to_string(revision) + "\nevent: " + name + "\ndata: ";
}

}  // namespace

const std::string_view kKeepaliveComment = ": keepalive\n\n";
const std::string_view kSnapshotEventTail = "]}\n\n";

std::string ChangeEvent(uint64_t revision, RecordChange change, std::string_view name,
                        const RegisteredServer* record) {
  std::string event = EventHead(revision, EventName(change));
  // A put with a null record falls through to the form that carries only the name.
  if (change == RecordChange::kPut && record != nullptr) {
    event += OneLine(RecordValue(name, *record));
  } else {
    Json::Value removed(Json::objectValue);
    removed["server"] = TextValue(name);
    event += OneLine(removed);
  }
  event += "\n\n";
  return event;
}

std::string NameText(std::string_view name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    // Bytes from 0x80 up fail here whether char is signed (negative) or unsigned (above 0x7e), so
    // UTF-8 names take the JSON writer's path.
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
  });
  if (plain) return "\"" + std::string(name) + "\"";
  return OneLine(TextValue(name));
}

// Written by hand in the order clients are shown it, as the snapshot's head.
std::string RenewEvent(int64_t at_ms, std::string_view joined_names) {
  std::string event = "event: renew\ndata: {\"at_ms\":" + std::to_string(at_ms) + ",\"servers\":[";
  event.append(joined_names);
  event += "]}\n\n";
  return event;
}

// Written by hand in the order clients are shown it: the members are
// numbers, so nothing needs escaping.
std::string SnapshotEventHead(uint64_t revision, int32_t expire_seconds) {
  // For revision 42 and expire 0 the data line starts {"revision":42,"expire":0,"servers":[ and
  // stays unfinished until kSnapshotEventTail.
  return EventHead(revision, "snapshot") + "{\"revision\":" + std::to_string(revision) +
         ",\"expire\":" + std::to_string(expire_seconds) + ",\"servers\":[";
}

// Pass after_others as false only for the first batch, or the joined array is not valid JSON.
std::string SnapshotRecords(const StoredRecord* const* first, const StoredRecord* const* last,
                            bool after_others) {
  Json::Value batch(Json::arrayValue);
  for (; first != last; ++first) batch.append(RecordValue((*first)->name(), (*first)->Copy()));
  return ListingBatch(batch, after_others);
}
