#include "error_hints.h"

#include "http_client.h"

namespace regctl {

std::string AdminFailureLine(const regclient::ClientError& error) {
  if (error.kind != regclient::ErrorKind::kConnectionRefused) return error.text;
  return error.text + ": is the service running, and is `admin=` set?";
}

std::string PeerFailureLine(const regclient::ClientError& error, const std::string& endpoint) {
  if (error.kind != regclient::ErrorKind::kConnectionRefused) return error.text;
  return error.text + ": is the service running on " + endpoint + "?";
}

std::string AdminPortLine(const std::string& endpoint) {
  return endpoint + " answered in HTTP: this is the admin port; peers use --port/--endpoints";
}

bool AnswersHttp(const std::string& host, int port, std::chrono::milliseconds timeout) {
  // The health check needs no token, so even a guarded interface answers
  // it; any status at all is an HTTP answer.
  regclient::CHttpClient client(host, port, timeout, timeout);
  regclient::HttpRequest request;
  request.target = "/healthz";
  regclient::HttpResponse response;
  return client.Exchange(request, &response) && response.status > 0;
}

bool WorthAnotherEndpoint(const regclient::ClientError& error) {
  switch (error.kind) {
    case regclient::ErrorKind::kBadAddress:
    case regclient::ErrorKind::kConnectionRefused:
    case regclient::ErrorKind::kTimeout:
    case regclient::ErrorKind::kConnectionClosed:
    case regclient::ErrorKind::kNetwork:
      return true;
    case regclient::ErrorKind::kNone:
    case regclient::ErrorKind::kMalformedReply:
      break;
  }
  return false;
}

}  // namespace regctl
