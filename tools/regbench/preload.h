// Reports every name of the table as OPEN before the run, so that each
// lookup of the run has a known answer.
#pragma once

#include "client_socket.h"
#include "request_table.h"

namespace regbench {

// Sends the table's reports over one connection of the client library, a
// batch at a time, and checks each answer byte for byte. False (after an
// error line) when the service cannot be reached, stops answering or
// answers wrongly.
bool PreloadReports(const ServerAddress& address, const RequestTable& table);

}  // namespace regbench
