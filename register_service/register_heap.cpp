// CRegister's give-back of freed heap memory (heap_give_back.h), on a timer
// of the engine it created.
#include "heap_give_back.h"
#include "log/log.h"
#include "network/i_network.h"
#include "register.h"

bool CRegister::StartHeapGiveBack() {
  // An adopted engine belongs to a test or a fuzzer, whose process is not
  // the service's.
  if (!engine_created_) return true;
  if (network_->CreateTimer(CHeapGiveBack::kCheckIntervalMs, &CRegister::on_heap_timer, this) >= 0)
    return true;
  LOG_ERROR("CRegister::Listen", "create heap give-back timer failed");
  return false;
}

void CRegister::on_heap_timer(void* owner, int32_t /*timer_id*/, float /*elapsed*/) {
  static_cast<CRegister*>(owner)->heap_give_back_.Tick();
}
