// Queue records and the growable buffer that holds them.
//
// Records lie back to back in native byte order with no padding between
// them; the next header starts right after the previous payload:
//
//   offset 0        8        12       16            16 + len
//          +--------+--------+--------+-------------+
//          |  len   |  kind  |  type  |   payload   |
//          +--------+--------+--------+-------------+
//             u64      u32      u32     len bytes
//
// CMsgBuffer is a plain record owned by CMsgQueue; it has no lock of its own
// and is used only under the queue's lock or by the one consumer thread.
#pragma once

#include <cstdint>

enum FileMsgKind : uint32_t {
  FILE_MSG_LOG = 1,
  FILE_MSG_CACHE_OBJ = 2,
  FILE_MSG_ORDER_ID = 3,
};

enum FileMsgType : uint32_t {
  CACHE_OBJ_SAVE = 100,
  CACHE_OBJ_DELETE = 101,
  ORDER_ID_SAVE = 102,
};

constexpr uint64_t kRecordHeaderBytes = 16;

struct RecordHeader {
  uint64_t len;
  uint32_t kind;
  uint32_t type;
};

// Reads the header stored at `at` (no alignment needed).
RecordHeader ReadRecordHeader(const uint8_t* at);

struct CMsgBuffer {
  uint8_t* data = nullptr;  // owned; null while nothing was ever allocated
  uint64_t capacity = 0;
  uint64_t used = 0;  // bytes of complete records

  // Makes room for one record with an n-byte payload at offset `used`, writes
  // its header and returns where the n payload bytes go. `used` is not
  // advanced: the caller copies the payload, then adds kRecordHeaderBytes + n.
  // Growing throws std::bad_alloc on allocation failure and leaves the buffer
  // as it was.
  uint8_t* Reserve(uint64_t n, uint32_t kind = FILE_MSG_LOG, uint32_t type = 0);

  // Frees the storage; afterwards data is null and capacity and used are 0.
  void Release();
};
