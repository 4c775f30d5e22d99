#include "platform/notice_signals.h"

#include <signal.h>

#include <atomic>

namespace platform {

namespace {

std::atomic<EventHandler> g_break_handler{nullptr};

void OnBreak(int signal_number) {
  signal(SIGBREAK, OnBreak);
  const EventHandler handler = g_break_handler.load();
  if (handler != nullptr) handler(signal_number);
}

}  // namespace

bool RouteHangUp(EventHandler) { return true; }

bool RouteConsoleBreak(EventHandler handler) {
  g_break_handler.store(handler);
  return signal(SIGBREAK, OnBreak) != SIG_ERR;
}

}  // namespace platform
