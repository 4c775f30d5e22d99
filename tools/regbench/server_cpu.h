// The CPU time of the server under load, for a cost per request: read from
// Linux's /proc for a process on the same machine (a loopback benchmark).
#pragma once

namespace regbench {

// The user and system time process `pid` has used so far, all its threads,
// in seconds (a resolution of one clock tick, usually 10 ms). False (after
// an error line) when it cannot be read.
bool ReadProcessCpuSeconds(int pid, double& seconds);

}  // namespace regbench
