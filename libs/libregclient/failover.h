// The rule the clients share for several endpoints: a call that fails on
// the connection is made again on each endpoint not yet tried in it, and
// the client stays on the one that answered; when every one failed, the
// error names each with its failure. Inside the library (not installed).
//
// A free function; the caller's thread, on the caller's state.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "client_error.h"
#include "endpoint_list.h"

namespace regclient {

// Whether a failure is of the way to an instance (refused, timed out,
// closed, unresolved, any other socket failure), so that another instance
// may answer; a malformed reply is not.
bool IsConnectionFailure(ErrorKind kind);

// Calls `call` for the endpoint at *current, which on failure has set
// *error; while the failure is of the connection, advances *current (round
// the list) and calls again, once for each endpoint. True as soon as a call
// succeeds, *current then naming its endpoint. False with *error the last
// failure alone (one endpoint, or a failure that is not of the connection)
// or, when every endpoint failed, "all N endpoints failed: ..." listing
// each failure in the order tried, the kind the last one's, and *current
// back where it began. No endpoint: kBadAddress.
bool CallWithFailover(const std::vector<Endpoint>& endpoints, std::size_t* current,
                      const std::function<bool()>& call, ClientError* error);

}  // namespace regclient
