#include <signal.h>

#include "interrupt.h"

namespace regctl {

namespace {

volatile sig_atomic_t g_interrupted = 0;

// Async-signal-safe: it only sets the flag.
void OnInterrupt(int /*signal_number*/) { g_interrupted = 1; }

}  // namespace

// SA_RESTART, so that no write of a line is cut short by the signal; a
// wait in poll ends early all the same, and the caller waits in short
// slices in any case.
bool CatchInterrupt() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &action, nullptr) == 0;
}

bool Interrupted() { return g_interrupted != 0; }

}  // namespace regctl
