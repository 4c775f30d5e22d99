// CRecordArena: the memory of the registry's record blocks
// (stored_record.h): large regions taken from the system and cut into
// blocks in steps of 16 bytes, each size with its own list of freed blocks.
//
// Why not the heap: a million records are a million small blocks scattered
// among everything else the process allocates. Here they lie packed in
// regions that the system may back with huge pages (every region but the
// first), so that a lookup among a million records costs fewer TLB misses;
// a block carries no header; and freeing one is a push onto its list, so a
// sweep that expires thousands of records does not walk the heap's bins.
// Blocks larger than kLargestPooledBytes (records of very long names) come
// from the heap.
//
// A freed block waits for the next record of its size; the regions go back
// to the system with the arena. Owned by the record store; loop thread
// only.
#pragma once

#include <cstddef>
#include <vector>

class CRecordArena {
 public:
  static constexpr size_t kStepBytes = 16;
  static constexpr size_t kLargestPooledBytes = 4096;
  static constexpr size_t kRegionBytes = size_t{32} << 20;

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

 private:
  struct FreeBlock {
    FreeBlock* next;
  };

  static size_t StepsOf(size_t bytes) { return (bytes + kStepBytes - 1) / kStepBytes; }
  // A new block of `steps` steps from the current region, starting a new
  // region when the current one has no room left.
  void* Carve(size_t steps);
  void StartRegion();

  FreeBlock* freed_[kLargestPooledBytes / kStepBytes + 1] = {};
  std::vector<char*> regions_;
  char* next_ = nullptr;  // the current region's first byte not yet carved
  char* end_ = nullptr;
};
