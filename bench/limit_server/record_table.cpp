/*
 * Stores the latest report under each name and hands out complete reply frames for lookups. Put
 * and Answer both reach a record through Find, which turns a name and its hash into a slot; the
 * slot holds the record's index plus one, not a pointer, so records_ may reallocate as it grows.
 * Answer builds a found frame at the first lookup and keeps it in the record until Put clears it.
 * Replies that depend on no record are framed once, in the constructor.
 */
#include "record_table.h"

#include <json/json.h>

#include <functional>

#include "json/json_text.h"
#include "s2s_frame.h"

namespace limit_server {
namespace {

// Must be a power of two: Find masks with the size minus one, and Grow only doubles.
constexpr size_t kFirstSlots = 1024;
constexpr const char* kReadyState = "OPEN";
constexpr uint32_t kReportAccepted = 1;

uint32_t HashOf(std::string_view name) {
  return static_cast<uint32_t>(std::hash<std::string_view>{}(name));
}

std::string Frame(uint32_t msg_id, const google::protobuf::MessageLite& message) {
  return s2s::EncodeFrame(msg_id, message.SerializeAsString());
}

std::string AnswerFrame(const Json::Value& answer) {
  s2s::GetStateResponse response;
  response.set_val(json_text::WriteCompact(answer));
  return Frame(s2s::kGetStateResponse, response);
}

std::string RefusalFrame(const char* reason) {
  Json::Value answer(Json::objectValue);
  answer["result"] = 0;
  answer["des"] = reason;
  return AnswerFrame(answer);
}

// Printable ASCII without the two characters JSON escapes there: the
// writer prints such a text as it is.
bool PlainText(const std::string& text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second.
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

// The writer's compact form of the found answer for plain texts, written
// directly (the first lookup of each of a million records would otherwise
// spend most of its time in the library), framed as GetStateResponse.val.
std::string PlainFoundFrame(const ReportFields& fields) {
  // Members are in alphabetical order because Json::Value keeps its keys sorted.
  const std::string text =
      "{\"addr\":\"" + fields.addr + "\",\"port\":" + std::to_string(fields.port) +
      ",\"result\":1,\"server\":\"" + fields.name + "\",\"state\":\"" + fields.state + "\"}\n";
  return s2s::EncodeFrame(s2s::kGetStateResponse, s2s::EncodeStringBody(text));
}

std::string FoundFrame(const ReportFields& fields) {
  if (PlainText(fields.name) && PlainText(fields.addr) && PlainText(fields.state)) {
    return PlainFoundFrame(fields);
  }
  Json::Value answer(Json::objectValue);
  answer["result"] = 1;
  answer["server"] = fields.name;
  answer["addr"] = fields.addr;
  answer["port"] = fields.port;
  answer["state"] = fields.state;
  return AnswerFrame(answer);
}

std::string ReportAcceptedFrame() {
  s2s::SetStateResponse response;
  response.set_res(kReportAccepted);
  return Frame(s2s::kSetStateResponse, response);
}

}  // namespace

RecordTable::RecordTable()
    : slots_(kFirstSlots),
      report_accepted_(ReportAcceptedFrame()),
      not_found_(RefusalFrame("server not found")),
      not_ready_(RefusalFrame("server not ready")) {}

RecordTable::Slot& RecordTable::Find(std::string_view name, uint32_t hash) {
  const size_t mask = slots_.size() - 1;
  // Ends because Put keeps at least half the slots free. With 1024 slots, hash 2047 starts at slot
  // 1023 and wraps to 0.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.record_plus_one == 0) return slot;
    if (slot.hash == hash && records_[slot.record_plus_one - 1].fields.name == name) return slot;
  }
}

void RecordTable::Grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  for (const Slot& slot : old) {
    if (slot.record_plus_one == 0) continue;
    const std::string& name = records_[slot.record_plus_one - 1].fields.name;
    // Names are distinct, so Find returns a free slot in the new array; the stored hash saves
    // rehashing.
    Find(name, slot.hash) = slot;
  }
}

void RecordTable::Put(const ReportFields& fields) {
  const uint32_t hash = HashOf(fields.name);
  Slot* slot = &Find(fields.name, hash);
  if (slot->record_plus_one != 0) {
    Record& record = records_[slot->record_plus_one - 1];
    record.fields.addr = fields.addr;  // assignments reuse the strings' storage
    record.fields.state = fields.state;
    record.fields.port = fields.port;
    record.answer.clear();
    return;
  }
  // With 1024 slots the 512th record still fits (1024 > 1024 is false); the 513th doubles the
  // array first.
  if ((records_.size() + 1) * 2 > slots_.size()) {
    Grow();
    // Grow replaced the array, so the earlier pointer is dangling.
    slot = &Find(fields.name, hash);
  }
  records_.push_back(Record{fields, std::string()});
  *slot = Slot{hash, static_cast<uint32_t>(records_.size())};
}

const std::string& RecordTable::Answer(std::string_view name) {
  const Slot& slot = Find(name, HashOf(name));
  if (slot.record_plus_one == 0) return not_found_;
  Record& record = records_[slot.record_plus_one - 1];
  if (record.answer.empty()) {
    // Checked only while no frame is cached, which suffices because Put clears the frame whenever
    // the state may change.
    if (record.fields.state != kReadyState) return not_ready_;
    record.answer = FoundFrame(record.fields);
  }
  return record.answer;
}

}  // namespace limit_server
