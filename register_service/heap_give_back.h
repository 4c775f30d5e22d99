// CHeapGiveBack: when the memory the heap holds free goes back to the
// system.
//
// The heap keeps what the process frees for its next allocations, so after
// a burst that took much and gave it all back (replies queued for peers
// that read slowly and then left, partial frames of many connections) the
// process would go on holding it. A timer of the engine calls Tick every
// kCheckIntervalMs; Tick gives the free memory back once the heap holds
// kWorthGivingBackBytes more free than at the least since the last time.
// Never on the path of a request, and seldom: giving back walks the heap's
// free pieces, and a heap that reuses what it frees does not grow its free
// part.
//
// Owned by the controller; loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>

class CHeapGiveBack {
 public:
  static constexpr int kCheckIntervalMs = 2000;
  static constexpr size_t kWorthGivingBackBytes = size_t{32} << 20;

  using FreeBytes = size_t (*)();
  using GiveBack = void (*)();

  // Tests give their own heap; the default is the process's
  // (platform::FreeHeapBytes, platform::GiveBackFreeHeap).
  CHeapGiveBack();
  CHeapGiveBack(FreeBytes free_bytes, GiveBack give_back);

  // Reads the heap's free bytes and gives them back when they grew by
  // kWorthGivingBackBytes or more; true when it did.
  bool Tick();

 private:
  FreeBytes free_bytes_;
  GiveBack give_back_;
  // The least the heap held free since the last give-back: growth from
  // here was freed and not reused. Pieces given back stay free pieces of
  // the heap (only their pages went), so after a give-back this is what
  // the heap then holds.
  size_t least_free_ = SIZE_MAX;
};
