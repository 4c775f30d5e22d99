// The crash guard: every abnormal end of the process leaves one dump of the
// whole process in the working directory, named
// "[register]DUMP<year><month><day><hour><minute><second><millisecond>.dmp".
//
// The events: a fault (invalid memory access, bus error, arithmetic fault,
// illegal instruction, bad system call, trap, a stack overflow included), a
// pure virtual call, an allocation failure, an invalid argument to a checked
// platform function, and the signals SIGABRT, SIGINT and SIGTERM. After a
// fault's dump the process dies of the fault signal; after any other event's
// dump it ends at once with exit code 1. A stop handler (SetStopHandler)
// takes SIGINT and SIGTERM out of that list.
//
// On Windows the dump is a minidump with the whole memory, a fault is an
// unhandled structured exception (after its dump the system ends the process
// with the exception's code), the invalid argument is one that the C
// runtime or the platform layer reports, and no later caller can replace
// the exception filter.
//
// One guard per process, created by Install and owned by the entry point
// through the pointer Install gives it; Install and Uninstall are called
// from the main thread. The handlers run on whichever thread an event
// reaches and are serialised by the guard's lock, which lives as long as
// the process: while one handler writes a dump, a second one waits and never
// writes. A handler that fires when no guard is installed behaves as if it
// had never been installed (the event's default outcome), except that on
// Windows a signal's handler just returns: the runtime has put the signal's
// default back, and the code that raised it goes on.
#pragma once

#include <string>

#include "platform/crash_signals.h"
#include "platform/crash_state.h"

// Why a dump was written, as its note records it. A fault has no code of
// its own (0): its signal information says what happened.
enum CrashReason : int {
  CRASH_PURE_CALL = 3,
  CRASH_NEW_FAILURE = 4,
  CRASH_INVALID_PARAMETER = 6,
  CRASH_SIGABRT = 7,
  CRASH_SIGINT = 10,
  CRASH_SIGTERM = 12,
};

class CCrashDump {
 public:
  CCrashDump(const CCrashDump&) = delete;
  CCrashDump& operator=(const CCrashDump&) = delete;

  // Creates the guard, routes every event above to its handlers and stores
  // the guard in `*out`; returns the guard. From then on no component can
  // replace the fault routes. A stack overflow on the calling thread reaches
  // the guard as well; other threads prepare themselves for that with
  // platform::PrepareThreadForCrashes().
  static CCrashDump* Install(CCrashDump** out);

  // Puts back the handlers the guard replaced, where there was one, and
  // releases the guard. Routes that had no predecessor stay in place but
  // find no guard, so their events end the process as by default. Does
  // nothing for nullptr.
  static void Uninstall(CCrashDump* guard);

  // With a handler set, SIGINT and SIGTERM write no dump and end nothing:
  // their handler calls `handler` with the signal's number and returns, and
  // the process goes on (a stop the service asks its own loop to make).
  // nullptr puts the dump back. Every other event keeps its dump. `handler`
  // runs inside a signal handler, on any thread: async-signal-safe only.
  // Any thread may call this; it does not need a guard installed.
  static void SetStopHandler(platform::EventHandler handler);

  // Writes one dump for `exception`, the state of thread `thread_id` (0: the
  // calling thread). True when the dump file could be created. Called only
  // by the handlers, under the guard's lock; async-signal-safe.
  bool WriteDump(const platform::CrashState* exception, int thread_id);

 private:
  CCrashDump() = default;

  // The handlers Install replaced; owned by the guard, put back by
  // Uninstall.
  struct Previous;
  Previous* previous_ = nullptr;
  // Opens every dump file name.
  std::string name_;
};
