/*
 * Passes records between threads through two buffers. Push copies into the write side under the
 * lock; Swap exchanges the sides, so the consumer can read the returned one without holding it.
 */
#include "log/msg_queue.h"

#include <cstring>
#include <utility>

CMsgQueue::CMsgQueue(uint64_t max_bytes, uint64_t release_threshold)
    : max_bytes_(max_bytes), release_threshold_(release_threshold) {}

CMsgQueue::~CMsgQueue() {
  write_buf_.Release();
  read_buf_.Release();
}

bool CMsgQueue::Push(uint32_t kind, uint32_t type, const void* first, uint64_t first_bytes,
                     const void* second, uint64_t second_bytes) {
  const uint64_t n = first_bytes + second_bytes;
  std::lock_guard<std::mutex> hold(lock_);
  if (max_bytes_ != 0 && write_buf_.used >= max_bytes_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  uint8_t* payload = write_buf_.Reserve(n, kind, type);
  if (first_bytes != 0) std::memcpy(payload, first, first_bytes);
  if (second_bytes != 0) std::memcpy(payload + first_bytes, second, second_bytes);
  // Advanced only after both copies, so an exception from Reserve leaves no partial record
  // counted.
  write_buf_.used += kRecordHeaderBytes + n;
  count_.fetch_add(1, std::memory_order_release);
  return true;
}

const CMsgBuffer& CMsgQueue::Swap() {
  std::lock_guard<std::mutex> hold(lock_);
  std::swap(write_buf_, read_buf_);
  // After the exchange this is the side the consumer has just drained. Zeroing used discards its
  // old records but keeps the storage for new ones.
  write_buf_.used = 0;
  count_.store(0, std::memory_order_release);
  // Frees only the drained side, never the buffer being returned.
  if (release_threshold_ != 0 && write_buf_.capacity > release_threshold_) write_buf_.Release();
  swaps_.fetch_add(1, std::memory_order_relaxed);
  return read_buf_;
}

uint64_t CMsgQueue::WriteUsed() const {
  std::lock_guard<std::mutex> hold(lock_);
  return write_buf_.used;
}

uint64_t CMsgQueue::WriteCapacity() const {
  std::lock_guard<std::mutex> hold(lock_);
  return write_buf_.capacity;
}
