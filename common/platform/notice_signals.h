// The signals the service answers itself, beside the crash guard's
// (crash_signals.h): the hang-up (SIGHUP), which a terminal sends when it
// closes and an operator sends to ask for a reload, and on Windows the
// console's break (SIGBREAK: Ctrl+Break, and the console closing or the
// user logging off). By default each ends the process without a word.
//
// Process-wide: routed from the main thread while the service starts. A
// handler runs on whichever thread the signal reaches (on Windows, a thread
// the system starts for the console event).
#pragma once

#include "platform/crash_signals.h"

namespace platform {

// Routes SIGHUP to `handler`, which must be async-signal-safe; true when
// the route is set. Windows has no hang-up signal: there this does nothing
// and returns true.
bool RouteHangUp(EventHandler handler);

// Routes SIGBREAK to `handler` for good (the route is set again each time,
// as the runtime puts the default back before a handler runs); true when it
// is set. When `handler` returns after a console close, the system ends the
// process: a handler that must outlive that waits inside. Linux has no such
// signal: there this does nothing and returns true.
bool RouteConsoleBreak(EventHandler handler);

}  // namespace platform
