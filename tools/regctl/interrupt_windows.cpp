#include <windows.h>

#include <atomic>

#include "interrupt.h"

namespace regctl {

namespace {

// The console calls the handler on a thread of its own.
std::atomic<bool> g_interrupted{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  g_interrupted.store(true);
  return TRUE;
}

}  // namespace

bool CatchInterrupt() { return SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0; }

bool Interrupted() { return g_interrupted.load(); }

}  // namespace regctl
