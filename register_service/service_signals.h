// The signals the service answers on its loop thread rather than inside a
// handler: a stop (SIGINT, SIGTERM; Ctrl+C and Ctrl+Break on Windows) when
// the service stops without a dump, and a hang-up (SIGHUP). A handler only
// notes its signal in a lock-free atomic, which is async-signal-safe; the
// entry point asks the controller to take the notes after every loop pass.
//
// Process-wide state, owned by no object. Listen* is called from the main
// thread while the service starts; the notes may be taken from one thread.
#pragma once

class CServiceSignals {
 public:
  // Routes SIGHUP to its note; true on Windows, which has no such signal.
  // False (logged) when the route cannot be set: SIGHUP then ends the
  // process as by default.
  static bool ListenForHangUp();
  // Has the crash guard hand SIGINT and SIGTERM to the stop note instead of
  // writing a dump (CCrashDump::SetStopHandler), for the rest of the
  // process. Until then they write their dump as before.
  static void ListenForStops();

  // The number of the first stop signal noted; 0 while there was none.
  static int StopSignal();
  // True when a hang-up was noted since the last call; several in between
  // count as one.
  static bool TakeHangUp();
};
