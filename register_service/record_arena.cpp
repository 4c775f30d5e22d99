#include "record_arena.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define REGISTER_ARENA_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REGISTER_ARENA_POISONS 1
#endif
#endif

#if defined(REGISTER_ARENA_POISONS)
#include <sanitizer/asan_interface.h>
#define REGISTER_POISON(block, bytes) ASAN_POISON_MEMORY_REGION(block, bytes)
#define REGISTER_UNPOISON(block, bytes) ASAN_UNPOISON_MEMORY_REGION(block, bytes)
#else
#define REGISTER_POISON(block, bytes) ((void)(block), (void)(bytes))
#define REGISTER_UNPOISON(block, bytes) ((void)(block), (void)(bytes))
#endif

#include "log/log.h"
#include "page_reservation.h"
#include "platform/platform.h"

CRecordArena::~CRecordArena() {
  for (char* region : regions_) {
    // The addresses may be mapped again, for anything.
    REGISTER_UNPOISON(region, kRegionBytes);
    platform::ReleaseZeroedPages(region, kRegionBytes);
  }
}

void* CRecordArena::Allocate(size_t bytes) {
  if (bytes > kLargestPooledBytes) return ::operator new(bytes);
  const size_t steps = StepsOf(bytes);
  FreeBlock* block = freed_[steps];
  if (block == nullptr) return Carve(steps);
  REGISTER_UNPOISON(block, steps * kStepBytes);
  freed_[steps] = block->next;
  return block;
}

void CRecordArena::Free(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (bytes > kLargestPooledBytes) {
    ::operator delete(block);
    return;
  }
  const size_t steps = StepsOf(bytes);
  freed_[steps] = new (block) FreeBlock{freed_[steps]};
  // Under the address sanitizer a freed block reads as freed memory, so a
  // record used after its removal is caught as on the heap.
  REGISTER_POISON(block, steps * kStepBytes);
}

void* CRecordArena::Carve(size_t steps) {
  const size_t bytes = steps * kStepBytes;
  if (next_ == nullptr || static_cast<size_t>(end_ - next_) < bytes) StartRegion();
  void* block = next_;
  next_ += bytes;
  return block;
}

// What is left of the region before is at most one block of the largest
// pooled size: a few KiB in 32 MiB.
void CRecordArena::StartRegion() {
  void* region = platform::ReserveZeroedPages(kRegionBytes);
  if (region == nullptr) {
    LOG_ERROR("CRecordArena::StartRegion", "record region could not be mapped, bytes:%zu",
              kRegionBytes);
    region = RetryReservationAsNewWould(kRegionBytes);
  }
  // The first region stays on ordinary pages, so that a small registry
  // keeps only the pages it writes; from the second on, the records are
  // many enough for TLB misses to matter and huge pages to fill.
  if (!regions_.empty()) platform::AdviseHugePages(region, kRegionBytes);
  regions_.push_back(static_cast<char*>(region));
  next_ = static_cast<char*>(region);
  end_ = next_ + kRegionBytes;
}
