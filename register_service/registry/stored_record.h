// StoredRecord: one record of the registry as the registry holds it, in a
// single block of memory: a fixed head, then the name, the address, the
// state and the reporter's address side by side, each exactly as long as
// it is, then the prebuilt answer to a lookup once one has been built.
//
// A registry of a million records holds a million of these, so a record
// costs one allocation, not a node, a name and a frame apart, and a lookup
// finds its name, its deadline and its answer in neighbouring cache lines.
// The block comes from the store's arena (record_arena.h) and is made,
// grown (moved) and freed by CRecordStore, which also
// keeps the index and the order of arrival that point at it; the name
// index and the arrival order (name_index.h, arrival_order.h) only read
// and relink it. Loop thread only, like the registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server_info.h"

class CRecordArena;

class StoredRecord {
 public:
  StoredRecord(const StoredRecord&) = delete;
  StoredRecord& operator=(const StoredRecord&) = delete;

  std::string_view name() const { return std::string_view(Texts(), name_bytes_); }
  std::string_view addr() const { return std::string_view(Texts() + name_bytes_, addr_bytes_); }
  std::string_view state() const {
    return std::string_view(Texts() + name_bytes_ + addr_bytes_, state_bytes_);
  }
  std::string_view reporter_ip() const {
    return std::string_view(Texts() + name_bytes_ + addr_bytes_ + state_bytes_, reporter_ip_bytes_);
  }
  int32_t port() const { return port_; }
  uint32_t time() const { return time_; }
  int64_t reported_at_ms() const { return reported_at_ms_; }
  int32_t reporter_port() const { return reporter_port_; }
  // The service's monotonic clock, in milliseconds, from which on the
  // record has expired: the last report's arrival plus `expire`.
  int64_t expires_at_ms() const { return expires_at_ms_; }
  void set_expires_at_ms(int64_t at_ms) { expires_at_ms_ = at_ms; }
  // The record has expired at `now_ms` on that clock.
  bool ExpiredAt(int64_t now_ms) const { return expires_at_ms_ <= now_ms; }
  // The answer to a lookup, kept while the record stays as it was built
  // from; empty when none has been built.
  std::string_view answer_frame() const {
    return std::string_view(Texts() + TextBytes(), answer_frame_bytes_);
  }
  // The state is exactly "OPEN".
  bool ready() const;
  // The record as a plain value, for whoever needs it beyond the loop's
  // next change of the registry.
  RegisteredServer Copy() const;
  // The record shows a watcher what `info` would: the same port, address
  // and state (a new time alone is no news).
  bool SameContent(const ServerInfo& info) const;

  // Neighbours in the record's lane of the order of arrival
  // (arrival_order.h); null at either end and while the record is in no
  // order.
  StoredRecord* older() const { return older_; }
  StoredRecord* newer() const { return newer_; }

  // A block of `arena` for a record named `name` holding `content`, with
  // room for an answer of `answer_bytes` more; not in any order, no answer
  // yet.
  static StoredRecord* New(CRecordArena* arena, std::string_view name,
                           const RegisteredServer& content, size_t answer_bytes);
  // Gives the block of `record` (null: nothing) back to `arena`.
  static void Delete(CRecordArena* arena, StoredRecord* record);
  // Bytes after the head that a record named `name` holding `content`
  // and an answer of `answer_bytes` takes.
  static size_t RoomFor(std::string_view name, const RegisteredServer& content,
                        size_t answer_bytes);
  // The same for this record's texts and an answer of `answer_bytes`.
  size_t RoomForAnswer(size_t answer_bytes) const { return TextBytes() + answer_bytes; }
  size_t room() const { return room_; }
  // Bytes of the record's whole block, head included.
  size_t block_bytes() const { return sizeof(StoredRecord) + room_; }
  // Writes `content` over the record's own (it must fit: RoomFor), dropping its
  // answer, which described the old content.
  void Rewrite(const RegisteredServer& content);
  // Keeps `frame` as the answer; it must fit (RoomForAnswer).
  void KeepAnswer(std::string_view frame);
  // The record moved into a block of `arena` with room for `bytes` after
  // the head, its links copied as they are; the old block is freed.
  static StoredRecord* Moved(CRecordArena* arena, StoredRecord* record, size_t bytes);

 private:
  friend class CArrivalOrder;

  StoredRecord() = default;
  size_t TextBytes() const {
    return size_t{name_bytes_} + addr_bytes_ + state_bytes_ + reporter_ip_bytes_;
  }
  const char* Texts() const { return reinterpret_cast<const char*>(this + 1); }
  char* Texts() { return reinterpret_cast<char*>(this + 1); }

  // What every lookup reads first.
  int64_t expires_at_ms_ = kNeverExpires;
  uint32_t room_ = 0;  // bytes of the block after the head
  uint32_t name_bytes_ = 0;
  uint32_t answer_frame_bytes_ = 0;
  uint8_t addr_bytes_ = 0;
  uint8_t state_bytes_ = 0;
  uint8_t reporter_ip_bytes_ = 0;
  // What only reports, sweeps and operators read.
  int32_t port_ = 0;
  uint32_t time_ = 0;
  int32_t reporter_port_ = 0;
  uint32_t arrival_ = 0;  // the renewal's number in the order of arrival
  int64_t reported_at_ms_ = 0;
  StoredRecord* older_ = nullptr;
  StoredRecord* newer_ = nullptr;
};
