// The `admin` key's value: where the admin interface listens, a host:port
// as text/host_port.h reads it, the same text regctl's --admin takes.
#pragma once

#include "text/host_port.h"

using AdminAddress = HostPort;
