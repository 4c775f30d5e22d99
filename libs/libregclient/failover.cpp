/*
 * Repeats a caller's operation round a list of endpoints. The two sides share the index, which
 * tells the operation where to connect, and the error it leaves behind, whose kind decides between
 * moving on and giving up.
 */
#include "failover.h"

#include <string>

namespace regclient {

bool IsConnectionFailure(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kBadAddress:
    case ErrorKind::kConnectionRefused:
    case ErrorKind::kTimeout:
    case ErrorKind::kConnectionClosed:
    case ErrorKind::kNetwork:
      return true;
    case ErrorKind::kNone:
    case ErrorKind::kMalformedReply:
      break;
  }
  return false;
}

bool CallWithFailover(const std::vector<Endpoint>& endpoints, std::size_t* current,
                      const std::function<bool()>& call, ClientError* error) {
  if (endpoints.empty()) {
    *error = ClientError{ErrorKind::kBadAddress, "no endpoint to connect to"};
    return false;
  }
  if (endpoints.size() == 1) return call();
  std::string tried;
  for (std::size_t left = endpoints.size(); left > 0; --left) {
    if (call()) return true;
    // Tested before the index moves, so *current still names the endpoint that gave this error.
    if (!IsConnectionFailure(error->kind)) return false;
    // The sockets' own texts name the peer (with or without brackets); the
    // few that do not get it here, so that each failure says where.
    const Endpoint& endpoint = endpoints[*current];
    // For host ::1 and port 7500, plain is "::1:7500" and named is "[::1]:7500"; neither contains
    // the other, so both are searched for.
    const std::string plain = endpoint.host + ":" + std::to_string(endpoint.port);
    const std::string named = EndpointText(endpoint);
    if (!tried.empty()) tried += "; ";
    if (error->text.find(plain) == std::string::npos &&
        error->text.find(named) == std::string::npos)
      tried += named + ": ";
    tried += error->text;
    *current = (*current + 1) % endpoints.size();
  }
  error->text = "all " + std::to_string(endpoints.size()) + " endpoints failed: " + tried;
  return false;
}

}  // namespace regclient
