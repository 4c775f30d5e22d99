#include "record_arena.h"

#include <algorithm>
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

static_assert(CRecordArena::kRegionBytes % CRecordArena::kSpanBytes == 0,
              "a region is cut into whole spans");
static_assert(CRecordArena::kSpanBytes >= 16 * CRecordArena::kLargestPooledBytes,
              "a span of any size leaves at most a sixteenth of itself uncut");

CRecordArena::~CRecordArena() {
  for (const Region& region : regions_) {
    // The addresses may be mapped again, for anything.
    REGISTER_UNPOISON(region.base, kRegionBytes);
    platform::ReleaseZeroedPages(region.base, kRegionBytes);
  }
}

void* CRecordArena::Allocate(size_t bytes) {
  if (bytes > kLargestPooledBytes) {
    heap_bytes_ += bytes;
    block_bytes_ += bytes;
    return ::operator new(bytes);
  }
  const size_t steps = StepsOf(bytes);
  Span* span = with_room_[steps];
  if (span == nullptr) span = TakeSpan(steps);
  void* block;
  if (span->freed != nullptr) {
    FreeBlock* freed = span->freed;
    REGISTER_UNPOISON(freed, steps * kStepBytes);
    span->freed = freed->next;
    block = freed;
  } else {
    block = span->next;
    REGISTER_UNPOISON(block, steps * kStepBytes);
    span->next += steps * kStepBytes;
  }
  ++span->live;
  block_bytes_ += steps * kStepBytes;
  if (!HasRoom(*span)) Unlink(&with_room_[steps], span);
  return block;
}

void CRecordArena::Free(void* block, size_t bytes) {
  if (block == nullptr) return;
  if (bytes > kLargestPooledBytes) {
    heap_bytes_ -= bytes;
    block_bytes_ -= bytes;
    ::operator delete(block);
    return;
  }
  const size_t steps = StepsOf(bytes);
  Span* span = SpanOf(block);
  span->freed = new (block) FreeBlock{span->freed};
  // Under the address sanitizer a freed block reads as freed memory, so a
  // record used after its removal is caught as on the heap.
  REGISTER_POISON(block, steps * kStepBytes);
  block_bytes_ -= steps * kStepBytes;
  if (--span->live == 0) {
    Empty(span);
  } else if (!span->listed) {
    Link(&with_room_[steps], span);
  }
}

void CRecordArena::Link(SpanList* list, Span* span) {
  span->prev_span = nullptr;
  span->next_span = *list;
  if (*list != nullptr) (*list)->prev_span = span;
  *list = span;
  span->listed = true;
}

void CRecordArena::Unlink(SpanList* list, Span* span) {
  if (span->prev_span != nullptr) {
    span->prev_span->next_span = span->next_span;
  } else {
    *list = span->next_span;
  }
  if (span->next_span != nullptr) span->next_span->prev_span = span->prev_span;
  span->prev_span = nullptr;
  span->next_span = nullptr;
  span->listed = false;
}

CRecordArena::Span* CRecordArena::TakeSpan(size_t steps) {
  Span* span = kept_;
  if (span != nullptr) {
    Unlink(&kept_, span);
    --kept_empty_;
  } else if ((span = dropped_) != nullptr) {
    Unlink(&dropped_, span);
  } else {
    span = FreshSpan();
  }
  ++spans_in_use_;
  span->steps = static_cast<uint32_t>(steps);
  span->next = span->base;
  span->freed = nullptr;
  span->live = 0;
  Link(&with_room_[steps], span);
  return span;
}

CRecordArena::Span* CRecordArena::FreshSpan() {
  if (fresh_ == kSpansPerRegion) StartRegion();
  return &current_[fresh_++];
}

// Only the spans past the reserve give their pages back, so a registry
// that shrinks and grows again by a little keeps them; one that shrinks by
// much returns all but an eighth of what it still uses. The reserve shrinks
// with the spans in use.
void CRecordArena::Empty(Span* span) {
  if (span->listed) Unlink(&with_room_[span->steps], span);
  span->steps = 0;
  --spans_in_use_;
  Link(&kept_, span);
  ++kept_empty_;
  while (kept_empty_ > std::max<uint64_t>(kKeptEmptySpans, spans_in_use_ / 8)) {
    Span* dropped = kept_;
    Unlink(&kept_, dropped);
    --kept_empty_;
    platform::DiscardPages(dropped->base, kSpanBytes);
    Link(&dropped_, dropped);
  }
}

CRecordArena::Span* CRecordArena::SpanOf(const void* block) {
  const char* at = static_cast<const char*>(block);
  // The last region starting at or before the block; blocks come only
  // from regions, so there is one and the block lies inside it.
  const auto after = std::upper_bound(
      regions_.begin(), regions_.end(), at,
      [](const char* address, const Region& region) { return address < region.base; });
  const Region& region = *(after - 1);
  return &region.spans[static_cast<size_t>(at - region.base) / kSpanBytes];
}

void CRecordArena::StartRegion() {
  void* reserved = platform::ReserveZeroedPages(kRegionBytes);
  if (reserved == nullptr) {
    LOG_ERROR("CRecordArena::StartRegion", "record region could not be mapped, bytes:%zu",
              kRegionBytes);
    reserved = RetryReservationAsNewWould(kRegionBytes);
  }
  // The first region stays on ordinary pages, so that a small registry
  // keeps only the pages it writes; from the second on, the records are
  // many enough for TLB misses to matter and huge pages to fill.
  if (!regions_.empty()) platform::AdviseHugePages(reserved, kRegionBytes);
  Region region{static_cast<char*>(reserved), std::make_unique<Span[]>(kSpansPerRegion)};
  for (size_t i = 0; i < kSpansPerRegion; ++i) region.spans[i].base = region.base + i * kSpanBytes;
  current_ = region.spans.get();
  fresh_ = 0;
  const auto at = std::upper_bound(
      regions_.begin(), regions_.end(), region.base,
      [](const char* address, const Region& other) { return address < other.base; });
  regions_.insert(at, std::move(region));
}
