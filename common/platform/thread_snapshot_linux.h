// Stops the other threads of the process for the time a dump is written and
// records their registers.
//
// Each thread is sent a signal of its own (one real-time signal chosen at
// preparation); its handler hands over the interrupted context and waits
// until the dump is done. A thread that blocks that signal does not answer
// within the wait and is left out of the dump. Process-wide state; one
// snapshot at a time (the crash guard's lock sees to that).
#pragma once

#include <signal.h>
#include <sys/user.h>
#include <ucontext.h>

namespace platform {

constexpr int kMaxDumpThreads = 256;

// One thread as the dump lists it.
struct ThreadRecord {
  int thread_id;
  user_regs_struct registers;
  user_fpregs_struct float_registers;
  bool float_registers_valid;
};

// Chooses the signal and routes it. Call once at installation. False when
// the route could not be set (dumps then hold the failing thread only).
bool PrepareThreadSnapshots();

// The signal threads are stopped with; 0 before PrepareThreadSnapshots.
int ThreadSnapshotSignal();

// Fills `record` from a signal or captured context of thread `thread_id`;
// the thread-pointer register is left 0. Async-signal-safe.
void RecordFromContext(const ucontext_t& context, int thread_id, ThreadRecord* record);

// Sets the record's thread-pointer register to the calling thread's, which
// is also that of the thread a dump thread writes for (it shares it).
// Async-signal-safe.
void RecordThreadPointer(ThreadRecord* record);

// Stops every thread except the caller and `failing_thread_id`, and copies
// the registers of those that answered in time into `records` (at most
// `capacity`). `listed` receives the number of threads the dump stands for:
// the failing thread plus every other thread found. Returns the number of
// records filled. Async-signal-safe.
int StopOtherThreads(int failing_thread_id, ThreadRecord* records, int capacity, int* listed);

// Lets the stopped threads go on. Async-signal-safe.
void ResumeOtherThreads();

}  // namespace platform
