// The log queue: producers append records to the write side, the one writer
// thread swaps the sides and drains the read side.
//
// Owned by CFilesManage. Push may be called from any thread; Swap only from
// the single consumer. The lock guards write_buf_, read_buf_'s description
// during the swap, and every change of count_; count_ is also read without
// the lock by the consumer as its sign of pending work. The lock is held for
// one bounds test, at most one growth and one copy (Push), or for one
// exchange of the two buffer descriptions (Swap) - never for file I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "log/msg_buffer.h"

// Bytes the write side may hold before further records are dropped. The test
// comes before the append, so one record may take the buffer past it.
constexpr uint64_t kQueueMaxBytes = 0x2000000;

class CMsgQueue {
 public:
  // max_bytes 0 means no cap. release_threshold 0 means an emptied write side
  // keeps its storage; otherwise storage larger than it is freed at a swap.
  explicit CMsgQueue(uint64_t max_bytes = kQueueMaxBytes, uint64_t release_threshold = 0);
  ~CMsgQueue();
  CMsgQueue(const CMsgQueue&) = delete;
  CMsgQueue& operator=(const CMsgQueue&) = delete;

  // Appends one record of `kind` and `type` whose payload is the first_bytes
  // at `first` followed by the second_bytes at `second` (which may be null
  // when second_bytes is 0). Returns false, and appends nothing, when the
  // write side already holds max_bytes or more; the caller decides whether
  // that is worth reporting. Throws std::bad_alloc if growing fails, with the
  // lock released and the queue unchanged.
  bool Push(uint32_t kind, uint32_t type, const void* first, uint64_t first_bytes,
            const void* second = nullptr, uint64_t second_bytes = 0);

  // Records appended since the last swap. Lock-free; any thread.
  uint64_t Count() const { return count_.load(std::memory_order_acquire); }
  // Records refused by a full write side since the queue was made: lines
  // that never reached the log. Lock-free; any thread.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Consumer only. Makes the filled write side the read side and the drained
  // read side, with its storage, the new empty write side. The returned
  // buffer holds whole records only and stays valid until the next Swap.
  const CMsgBuffer& Swap();

  // Number of swaps so far, and the write side's used bytes and capacity;
  // snapshots for checks and diagnostics.
  uint64_t Swaps() const { return swaps_.load(std::memory_order_relaxed); }
  uint64_t WriteUsed() const;
  uint64_t WriteCapacity() const;

 private:
  mutable std::mutex lock_;
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> swaps_{0};
  std::atomic<uint64_t> dropped_{0};
  const uint64_t max_bytes_;
  const uint64_t release_threshold_;
  CMsgBuffer write_buf_;
  CMsgBuffer read_buf_;
};
