// The hang-up signal (SIGHUP), which a terminal sends when it closes and an
// operator sends to ask for a reload. Its default action ends the process
// without a word, so the service routes it to a handler of its own.
//
// Process-wide: routed once from the main thread while the service starts.
// The handler runs on whichever thread the signal reaches.
#pragma once

#include "platform/crash_signals.h"

namespace platform {

// Routes SIGHUP to `handler`, which must be async-signal-safe; true when
// the route is set. Windows has no hang-up signal: there this does nothing
// and returns true.
bool RouteHangUp(EventHandler handler);

}  // namespace platform
