// Memory for the service's large tables straight from the system
// (platform::ReserveZeroedPages), with a failure handled as a failed
// operator new is: the installed new-handler may free memory and return, or
// end the process (the crash guard's handler writes a dump first); without
// one there is nothing to throw to, and the process aborts.
//
// Free functions; any thread.
#pragma once

#include <cstddef>

// After a reservation of `bytes` failed (and was logged by the caller):
// calls the new-handler and retries while it returns, until the pages come.
void* RetryReservationAsNewWould(size_t bytes);
