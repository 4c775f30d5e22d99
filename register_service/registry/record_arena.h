// CRecordArena: the memory of the registry's record blocks
// (stored_record.h): large regions taken from the system, cut into spans
// of 64 KiB, each span cut into blocks of one size, in steps of 16 bytes.
//
// Why not the heap: a million records are a million small blocks scattered
// among everything else the process allocates. Here they lie packed in
// regions that the system may back with huge pages (every region but the
// first), so that a lookup among a million records costs fewer TLB misses;
// a block carries no header; and freeing one is a push onto its span's
// list, so a sweep that expires thousands of records does not walk the
// heap's bins. Blocks larger than kLargestPooledBytes (records of very long
// names) come from the heap.
//
// Why spans: a freed block waits for the next block of its size, but a
// span whose blocks are all free goes to any size, so records whose sizes
// drift (names of new lengths while the old ones expire) reuse the memory
// of the old ones instead of asking for more. Empty spans beyond a small
// reserve (kKeptEmptySpans, or an eighth of the spans in use) give their
// pages back to the system; the regions' addresses stay reserved until the
// arena goes.
//
//   region (kRegionBytes)
//   +-----------+-----------+-----------+-----------+-- ... --+
//   | span 208B | span 208B | span 80B  | empty     |  fresh  |
//   +-----------+-----------+-----------+-----------+-- ... --+
//     blocks of one size each; the arena keeps, per span, its size, its
//     live blocks and its freed ones (out of the span, in Span)
//
// Owned by the record store; loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class CRecordArena {
 public:
  static constexpr size_t kStepBytes = 16;
  static constexpr size_t kLargestPooledBytes = 4096;
  static constexpr size_t kRegionBytes = size_t{32} << 20;
  static constexpr size_t kSpanBytes = size_t{64} << 10;
  static constexpr size_t kSpansPerRegion = kRegionBytes / kSpanBytes;
  // Empty spans kept with their pages at least, so that a registry that
  // grows and shrinks by a few spans does not fault them in again each time.
  static constexpr size_t kKeptEmptySpans = 16;

  CRecordArena() = default;
  ~CRecordArena();
  CRecordArena(const CRecordArena&) = delete;
  CRecordArena& operator=(const CRecordArena&) = delete;

  // A block of at least `bytes`, aligned for any record; it ends the
  // process as a failed operator new does when no memory is left.
  void* Allocate(size_t bytes);
  // Gives back a block from Allocate of the same `bytes`.
  void Free(void* block, size_t bytes);

  // Regions taken from the system so far.
  size_t regions() const { return regions_.size(); }
  // Bytes of the blocks handed out and not freed, each in whole steps
  // (pooled) or as asked (from the heap).
  uint64_t block_bytes() const { return block_bytes_; }
  // Bytes the arena holds for its blocks: its spans that hold a block or
  // are kept empty, and the heap's blocks. The pages of the other spans
  // have been given back, or were never touched.
  uint64_t held_bytes() const {
    return (spans_in_use_ + kept_empty_) * uint64_t{kSpanBytes} + heap_bytes_;
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  // One span's account. A span in use is in its size's list while it has
  // room for a block; an empty one is in `kept_` or `dropped_`.
  struct Span {
    char* base = nullptr;
    char* next = nullptr;  // first byte not yet carved into a block
    FreeBlock* freed = nullptr;
    Span* prev_span = nullptr;
    Span* next_span = nullptr;
    uint32_t live = 0;   // blocks handed out
    uint32_t steps = 0;  // the size of its blocks; 0 while empty
    bool listed = false;
  };
  struct Region {
    char* base;
    std::unique_ptr<Span[]> spans;
  };
  using SpanList = Span*;

  static size_t StepsOf(size_t bytes) { return (bytes + kStepBytes - 1) / kStepBytes; }
  bool HasRoom(const Span& span) const {
    return span.freed != nullptr ||
           static_cast<size_t>(span.base + kSpanBytes - span.next) >= span.steps * kStepBytes;
  }
  static void Link(SpanList* list, Span* span);
  static void Unlink(SpanList* list, Span* span);
  // A span for blocks of `steps` steps: an empty one with its pages first,
  // then one whose pages were given back, then a fresh one.
  Span* TakeSpan(size_t steps);
  Span* FreshSpan();
  // `span` has just lost its last block.
  void Empty(Span* span);
  Span* SpanOf(const void* block);
  void StartRegion();

  SpanList with_room_[kLargestPooledBytes / kStepBytes + 1] = {};
  SpanList kept_ = nullptr;     // empty, pages kept
  SpanList dropped_ = nullptr;  // empty, pages given back
  // Sorted by base, so that a block's span is found by a binary search.
  std::vector<Region> regions_;
  // The spans of the region fresh spans come from, and its first never
  // used (kSpansPerRegion: none left).
  Span* current_ = nullptr;
  size_t fresh_ = kSpansPerRegion;
  uint64_t spans_in_use_ = 0;
  uint64_t kept_empty_ = 0;
  uint64_t block_bytes_ = 0;
  uint64_t heap_bytes_ = 0;
};
