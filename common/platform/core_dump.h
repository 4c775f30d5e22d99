// Writes a dump of the whole running process, in the form the system's
// debuggers open: on Linux an ELF core file (`gdb EXECUTABLE DUMP`), on
// Windows a minidump with the whole memory (WinDbg, Visual Studio).
//
// The dump holds every readable memory area, every thread with its
// registers, the failing thread as the one a debugger starts in, and why
// the dump was written: on Linux in the guard's own note
// (crash_note_linux.h), on Windows in the exception record, whose code is
// the fault's own or the guard's reason code. On Linux pages that are all
// zero are left as holes, so the file takes far less disk space than its
// size.
//
// One dump at a time, which the crash guard's lock ensures. Everything
// except PrepareCoreDumps may be called from the guard's handlers; on Linux
// it is async-signal-safe and allocates nothing.
#pragma once

#include <cstdint>

#include "platform/crash_state.h"

namespace platform {

// An open dump file: the system's descriptor or handle, or kNoDumpFile.
using DumpFile = std::intptr_t;
constexpr DumpFile kNoDumpFile = -1;

// Prepares what dumps need later (on Linux the way to stop the other
// threads, on Windows the debug-help library). Call once at installation.
// False when that failed; dumps are then still written, with less in them
// (on Linux the failing thread only).
bool PrepareCoreDumps();

// Creates (or replaces) a dump file; on Linux readable by its owner only,
// since it holds all of the process's memory. kNoDumpFile when it cannot be
// created.
DumpFile CreateDumpFile(const char* path);
void CloseDumpFile(DumpFile file);

// Writes the dump of the process into `file`, with `failing` as the state of
// thread `failing_thread_id`. The other threads are stopped while it is
// written and go on afterwards. False when the file could not be written.
bool WriteCoreDump(DumpFile file, const CrashState& failing, int failing_thread_id);

}  // namespace platform
