// Ctrl+C for a command that runs until it is interrupted (regctl watch):
// once CatchInterrupt has succeeded, Ctrl+C no longer ends the process at
// once but is only recorded, for the command's loop to find between two
// waits and end with its own exit status. Before, and in every other
// command, Ctrl+C ends regctl as the system does.
//
// Each system's half is in interrupt_linux.cpp (SIGINT) or
// interrupt_windows.cpp (the console's Ctrl+C and Ctrl+Break). Free
// functions; CatchInterrupt on the main thread, Interrupted on any.
#pragma once

namespace regctl {

// False when the system refused the handler.
bool CatchInterrupt();

// True once Ctrl+C has come since CatchInterrupt.
bool Interrupted();

}  // namespace regctl
