// The note segment of a core file: per-thread status and registers, the
// process's description, signal information, auxiliary vector and the
// crash guard's note, in the order debuggers expect.
//
// Builds into a caller's buffer; uses no shared state of its own except a
// static scratch area, so one builder at a time (the crash guard's lock).
#pragma once

#include <cstddef>

#include "platform/crash_note_linux.h"
#include "platform/crash_state_linux.h"
#include "platform/thread_snapshot_linux.h"

namespace platform {

// Writes the notes for `threads` (the first is the failing thread, which
// `failing` and `note` describe) into `buffer`. Returns the bytes used, or
// 0 when they do not fit. Async-signal-safe.
size_t BuildCoreNotes(char* buffer, size_t capacity, const ThreadRecord* threads, int count,
                      const CrashState& failing, const CrashNote& note);

}  // namespace platform
