// The lines `regctl watch` prints for one event of the change stream.
//
// By default, one line per record, each starting with the event's id (the
// registry's revision):
//
//   42 snapshot zone1 10.0.0.7:7001 OPEN   a record of the snapshot
//   42 snapshot                            a snapshot without records
//   43 put zone3 10.0.0.9:7001 starting    a record created or changed
//   44 delete zone1                        removed by an operator
//   45 expire zone2                        aged out
//
// An IPv6 address is written in brackets ("[::1]:7001"); texts as `list`
// shows them (control characters as \xNN, a text that is not UTF-8 as
// "b64:" and its base64). An event of another name shows its name and its
// data as they came. With --json, one object per event on one line:
// {"id":42,"event":"put","data":RECORD}, the data written out compactly
// (a snapshot is one such line, with its whole record list).
//
// Free functions; any thread.
#pragma once

#include <string>

#include "event_stream.h"

namespace regctl {

// The lines for `event`, each ending in LF, in *lines. False when the data
// of a snapshot, put, delete or expire event is not the JSON object that
// its name calls for (or, with `json`, any event's data is not JSON of any
// kind); *lines is then unspecified.
bool FormatWatchEvent(const regclient::ServerSentEvent& event, bool json, std::string* lines);

}  // namespace regctl
