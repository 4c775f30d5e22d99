// The signals the service answers on its loop thread rather than inside a
// handler: a stop (SIGINT, SIGTERM; on Windows Ctrl+C, Ctrl+Break and the
// console closing) when the service stops without a dump, and a hang-up
// (SIGHUP). A handler only notes its signal in a lock-free atomic, which is
// async-signal-safe; the entry point asks the controller to act on the
// notes after every loop pass.
//
// Process-wide state, owned by no object. Listen* is called from the main
// thread while the service starts; the notes are taken on the loop thread.
#pragma once

class CServiceSignals {
 public:
  // Routes SIGHUP to its note; true on Windows, which has no such signal.
  // False (logged) when the route cannot be set: SIGHUP then ends the
  // process as by default.
  static bool ListenForHangUp();
  // Has the crash guard hand SIGINT and SIGTERM to the stop note instead of
  // writing a dump (CCrashDump::SetStopHandler), for the rest of the
  // process, and on Windows routes the console's break there too. Until
  // then they write their dump as before. False (logged) when the break's
  // route cannot be set.
  static bool ListenForStops();

  // The number of the first stop signal noted; 0 while there was none.
  static int StopSignal();
  // True when a hang-up was noted since the last call; several in between
  // count as one.
  static bool TakeHangUp();
  // The stop is made: the log is on disk. A console-close handler waiting
  // for it returns, and the system may end the process.
  static void StopMade();
};
