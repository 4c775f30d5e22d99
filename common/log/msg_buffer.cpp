/*
 * Builds records in a growing heap buffer and decodes their headers. Both directions use memcpy at
 * fixed offsets, because a payload of odd length leaves the next header unaligned.
 */
#include "log/msg_buffer.h"

#include <cstring>

namespace {

// The first allocation is twice what is needed; later ones double, unless
// doubling still falls short of one large record.
uint64_t GrownCapacity(uint64_t capacity, uint64_t need) {
  // With capacity 0 and a 100-byte payload, need is 116 and doubling gives 0, so 232 bytes are
  // allocated.
  const uint64_t doubled = capacity * 2;
  return doubled >= need ? doubled : need * 2;
}

}  // namespace

RecordHeader ReadRecordHeader(const uint8_t* at) {
  RecordHeader header;
  std::memcpy(&header.len, at, sizeof(header.len));
  std::memcpy(&header.kind, at + 8, sizeof(header.kind));
  std::memcpy(&header.type, at + 12, sizeof(header.type));
  return header;
}

uint8_t* CMsgBuffer::Reserve(uint64_t n, uint32_t kind, uint32_t type) {
  const uint64_t need = used + n + kRecordHeaderBytes;
  if (need > capacity) {
    const uint64_t grown = GrownCapacity(capacity, need);
    // Allocating before the old storage is freed keeps the buffer intact if new throws.
    uint8_t* storage = new uint8_t[grown];
    if (used != 0) std::memcpy(storage, data, used);
    delete[] data;
    data = storage;
    capacity = grown;
  }
  uint8_t* header = data + used;
  std::memcpy(header, &n, sizeof(n));
  std::memcpy(header + 8, &kind, sizeof(kind));
  std::memcpy(header + 12, &type, sizeof(type));
  return header + kRecordHeaderBytes;
}

void CMsgBuffer::Release() {
  delete[] data;
  data = nullptr;
  capacity = 0;
  used = 0;
}
