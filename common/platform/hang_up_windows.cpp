#include "platform/hang_up.h"

namespace platform {

bool RouteHangUp(EventHandler) { return true; }

}  // namespace platform
