// Error lines of a run, on standard error.
//
// Setup failures (resolve, connect, preload) print one line each. Faults seen
// during the run go through PrintRunError: the first few are printed in
// full, later ones only counted by the caller, so a service that answers
// every request wrongly cannot flood the terminal.
#pragma once

namespace regbench {

// Prints "regbench: " and the formatted text as one line. Any thread.
void PrintSetupError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As PrintSetupError while fewer than kPrintedRunErrors lines were printed;
// then one note that the rest are only counted. Any thread; a lock keeps
// lines whole.
void PrintRunError(const char* format, ...) __attribute__((format(printf, 1, 2)));

constexpr int kPrintedRunErrors = 10;

// The system's text for an errno value.
const char* ErrorText(int error_number);

}  // namespace regbench
