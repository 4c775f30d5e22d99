// What went wrong in a client call: a kind a program can branch on and one
// line of text for a person. Plain value; any thread.
#pragma once

#include <string>

namespace regclient {

enum class ErrorKind {
  kNone,
  kBadAddress,         // the host did not resolve, or the port is out of range
  kConnectionRefused,  // nothing listens there
  kTimeout,            // no connection or no whole reply within the time-out
  kConnectionClosed,   // the service closed the connection before a whole reply
  kMalformedReply,     // a reply that is not the expected frame or message
  kNetwork,            // any other socket failure
};

struct ClientError {
  ErrorKind kind = ErrorKind::kNone;
  std::string text;  // empty when kind is kNone
};

}  // namespace regclient
