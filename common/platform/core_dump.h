// Writes a dump of the whole running process as an ELF core file, the form
// gdb opens with `gdb EXECUTABLE DUMP`.
//
// The dump holds every readable memory area, every thread with its
// registers (the failing thread first, so a debugger starts there), the
// failing thread's signal information, and a note of the crash guard's own
// saying why it was written. Pages that are all zero are left as holes, so
// the file takes far less disk space than its size.
//
// Process-wide static buffers: one dump at a time, which the crash guard's
// lock ensures. Everything except PrepareCoreDumps is async-signal-safe and
// allocates nothing.
#pragma once

#include <cstdint>

#include "platform/crash_state.h"

namespace platform {

// Owner name and type of the guard's note (ELF note header, then this owner
// with its terminating zero, then a CrashNote).
constexpr char kCrashNoteOwner[] = "CRASHGUARD";
constexpr std::uint32_t kCrashNoteType = 1;

// The guard's note as stored, little-endian, 32 bytes.
struct CrashNote {
  std::uint32_t reason;            // the guard's reason code; 0 for a fault
  std::int32_t signal;             // the signal that ended the failing thread, or 0
  std::uint64_t address;           // the fault's or capture point's code address
  std::int32_t thread_id;          // the failing thread
  std::int32_t threads_listed;     // threads the process had, the failing one included
  std::int32_t threads_recorded;   // of those, threads whose registers the dump holds
  std::int32_t reserved;
};
static_assert(sizeof(CrashNote) == 32, "the note's layout is read by tools");

// Prepares what dumps need later: the way to stop the other threads. Call
// once at installation. False when other threads cannot be recorded; dumps
// then still hold the failing thread.
bool PrepareCoreDumps();

// Creates (or replaces) a dump file, readable by its owner only since it
// holds all of the process's memory. -1 when it cannot be created.
int CreateDumpFile(const char* path);
void CloseDumpFile(int fd);

// Writes the dump of the process into `fd`, with `failing` as the state of
// thread `failing_thread_id`. The other threads are stopped while it is
// written and go on afterwards. False when the file could not be written.
bool WriteCoreDump(int fd, const CrashState& failing, int failing_thread_id);

}  // namespace platform
