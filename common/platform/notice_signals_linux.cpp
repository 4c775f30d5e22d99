#include "platform/notice_signals.h"

#include <csignal>

#include "platform/signal_interposition_linux.h"

namespace platform {

// SA_RESTART: a read or a wait the signal interrupts goes on as before.
bool RouteHangUp(EventHandler handler) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  return RealSigaction(SIGHUP, &action, nullptr) == 0;
}

bool RouteConsoleBreak(EventHandler) { return true; }

}  // namespace platform
