// The secret key of the name index's hash (keyed_hash.h), one per process.
//
// A peer must not be able to compute, offline, names that land in one run
// of the index: with a key from the system's random source that nobody
// outside the process sees, it cannot. Should the source fail, a key made
// from the clock and this process's addresses is much weaker, but still
// differs from process to process, where a fixed key (zero) would let a
// name set computed once flood every service; the failure is logged.
#pragma once

#include "text/keyed_hash.h"

// A key from `fill_random` (platform::FillRandom's contract); when it
// fails, logs the failure and derives the key from the clock and addresses.
// Never both halves zero.
HashKey DrawHashKey(bool (*fill_random)(void* buffer, size_t bytes));

// The process's key: drawn with platform::FillRandom on the first call,
// the same on every later one. Any thread.
const HashKey& ProcessHashKey();
