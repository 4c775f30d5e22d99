// The error lines of regctl's connection failures, each saying what to
// check: a refused connection asks whether the service runs there (and,
// for the admin interface, whether its `admin` key is set); a peer port
// that answers in HTTP is the admin port given by mistake.
//
// Free functions; the main thread (AnswersHttp connects).
#pragma once

#include <chrono>
#include <string>

#include "client_error.h"

namespace regctl {

// The client's error text, and for a refused connection
// ": is the service running, and is `admin=` set?".
std::string AdminFailureLine(const regclient::ClientError& error);

// The client's error text, and for a refused connection
// ": is the service running on ENDPOINT?".
std::string PeerFailureLine(const regclient::ClientError& error, const std::string& endpoint);

// "ENDPOINT answered in HTTP: this is the admin port; peers use
// --port/--endpoints".
std::string AdminPortLine(const std::string& endpoint);

// Whether host:port answers an HTTP request within `timeout`: asked only
// after a peer request got a reply that is no frame, to tell the admin
// port given by mistake from a service that is broken.
bool AnswersHttp(const std::string& host, int port, std::chrono::milliseconds timeout);

// Whether a peer request that failed so may succeed at another endpoint:
// the service could not be reached or did not answer in time, as opposed
// to one that answered wrongly.
bool WorthAnotherEndpoint(const regclient::ClientError& error);

}  // namespace regctl
