/*
 * Lays out one record's block and moves it when it must grow. Only the lengths in the head tell
 * where each text starts, since the texts follow one another without separators. New sizes the
 * block and fills it through Rewrite, and KeepAnswer appends the answer behind the texts. No write
 * here checks the room, so the caller must make sure of it first.
 */
#include "stored_record.h"

#include <cstring>
#include <new>

#include "record_arena.h"
#include "text/copy_cut.h"

// A lookup reads the head and the name together; the head is one cache
// line.
static_assert(sizeof(StoredRecord) == 64, "a record's head is one cache line");

namespace {

// Writes `text` at `at` and returns the end.
char* Put(char* at, std::string_view text) {
  // memcpy may not be given a null pointer even for zero bytes, and an empty view may hold one.
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

}  // namespace

bool StoredRecord::ready() const { return state() == kReadyState; }

RegisteredServer StoredRecord::Copy() const {
  RegisteredServer copy{};
  CopyCut(copy.addr, sizeof(copy.addr), addr());
  CopyCut(copy.state, sizeof(copy.state), state());
  copy.port = port_;
  copy.time = time_;
  copy.reported_at_ms = reported_at_ms_;
  CopyCut(copy.reporter_ip, sizeof(copy.reporter_ip), reporter_ip());
  copy.reporter_port = reporter_port_;
  return copy;
}

// The reporter is not compared either: the same content from another peer makes CRegistry::Put
// emit kRenew, not kPut.
bool StoredRecord::SameContent(const ServerInfo& info) const {
  return port_ == info.port && addr() == FieldText(info.addr, sizeof(info.addr)) &&
         state() == FieldText(info.state, sizeof(info.state));
}

size_t StoredRecord::RoomFor(std::string_view name, const RegisteredServer& content,
                             size_t answer_bytes) {
  return name.size() + FieldText(content.addr, sizeof(content.addr)).size() +
         FieldText(content.state, sizeof(content.state)).size() +
         FieldText(content.reporter_ip, sizeof(content.reporter_ip)).size() + answer_bytes;
}

StoredRecord* StoredRecord::New(CRecordArena* arena, std::string_view name,
                                const RegisteredServer& content, size_t answer_bytes) {
  const size_t room = RoomFor(name, content, answer_bytes);
  auto* record = new (arena->Allocate(sizeof(StoredRecord) + room)) StoredRecord();
  // Names are at most one frame long, far below 4 GiB.
  record->room_ = static_cast<uint32_t>(room);
  record->name_bytes_ = static_cast<uint32_t>(name.size());
  // The name goes in before Rewrite, which places the other texts from name_bytes_ on.
  Put(record->Texts(), name);
  record->Rewrite(content);
  return record;
}

void StoredRecord::Delete(CRecordArena* arena, StoredRecord* record) {
  if (record == nullptr) return;
  // The size is read while the head is still alive; the arena needs it to take the block back.
  const size_t bytes = record->block_bytes();
  record->~StoredRecord();
  arena->Free(record, bytes);
}

void StoredRecord::Rewrite(const RegisteredServer& content) {
  const std::string_view addr = FieldText(content.addr, sizeof(content.addr));
  const std::string_view state = FieldText(content.state, sizeof(content.state));
  const std::string_view reporter_ip = FieldText(content.reporter_ip, sizeof(content.reporter_ip));
  char* at = Texts() + name_bytes_;
  at = Put(at, addr);
  at = Put(at, state);
  Put(at, reporter_ip);
  // The fields hold at most 64, 32 and 32 bytes, so each length fits in 8 bits.
  addr_bytes_ = static_cast<uint8_t>(addr.size());
  state_bytes_ = static_cast<uint8_t>(state.size());
  reporter_ip_bytes_ = static_cast<uint8_t>(reporter_ip.size());
  // Longer texts may have run over the old answer, and TextBytes() now gives another start for it.
  answer_frame_bytes_ = 0;
  port_ = content.port;
  time_ = content.time;
  reported_at_ms_ = content.reported_at_ms;
  reporter_port_ = content.reporter_port;
}

void StoredRecord::KeepAnswer(std::string_view frame) {
  Put(Texts() + TextBytes(), frame);
  answer_frame_bytes_ = static_cast<uint32_t>(frame.size());
}

StoredRecord* StoredRecord::Moved(CRecordArena* arena, StoredRecord* record, size_t bytes) {
  void* block = arena->Allocate(sizeof(StoredRecord) + bytes);
  // With 30 bytes of texts and a 50-byte answer, 80 bytes follow the head into the new block, so
  // `bytes` must be at least 80.
  const size_t used = record->TextBytes() + record->answer_frame_bytes_;
  std::memcpy(block, static_cast<const void*>(record), sizeof(StoredRecord) + used);
  auto* moved = static_cast<StoredRecord*>(block);
  // The copied head still carries the old room, and block_bytes() would later free the wrong size.
  moved->room_ = static_cast<uint32_t>(bytes);
  Delete(arena, record);
  return moved;
}
