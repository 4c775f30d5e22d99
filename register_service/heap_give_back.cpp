/*
 * Compares the heap's free bytes with a running low mark on each tick.
 */
#include "heap_give_back.h"

#include "platform/platform.h"

CHeapGiveBack::CHeapGiveBack()
    : CHeapGiveBack(&platform::FreeHeapBytes, &platform::GiveBackFreeHeap) {}

CHeapGiveBack::CHeapGiveBack(FreeBytes free_bytes, GiveBack give_back)
    : free_bytes_(free_bytes), give_back_(give_back) {}

bool CHeapGiveBack::Tick() {
  const size_t free_now = free_bytes_();
  // Lowering the mark first keeps the unsigned subtraction below from wrapping; from SIZE_MAX, the
  // first Tick gets 0.
  if (free_now < least_free_) least_free_ = free_now;
  if (free_now - least_free_ < kWorthGivingBackBytes) return false;
  give_back_();
  least_free_ = free_bytes_();
  return true;
}
