/*
 * Starts the service with its admin address as the first configuration line, and asks it over HTTP
 * with a new client for each call.
 */
#include "admin_service.h"

#include <gtest/gtest.h>

namespace test_support {

bool AdminService::Start(const std::string& extra_lines) {
  return process.StartListening(
      port, "admin=127.0.0.1:" + std::to_string(admin_port) + "\n" + extra_lines);
}

bool AdminService::LogHolds(const std::string& text, std::chrono::milliseconds deadline) {
  // There is nothing to pump, so the first function is empty; the log is read afresh at each
  // check.
  return PumpUntil([] {}, [&] { return process.TodaysLog().find(text) != std::string::npos; },
                   deadline);
}

regclient::HttpResponse AdminService::Http(const std::string& method, const std::string& target,
                                           const std::string& token) {
  regclient::CHttpClient client("127.0.0.1", admin_port);
  regclient::HttpRequest request;
  request.method = method;
  request.target = target;
  request.bearer_token = token;
  regclient::HttpResponse response;
  EXPECT_TRUE(client.Exchange(request, &response)) << client.error().text;
  return response;
}

std::string AdminService::RecordText(const std::string& encoded_name) {
  // The name goes into the path as it is, so the caller has to percent-encode it.
  std::string body = Http("GET", "/v1/servers/" + encoded_name).body;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

}  // namespace test_support
