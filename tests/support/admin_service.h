// AdminService: the built service in a directory of its own, its peers'
// listener and its admin interface each on a free port of their own, on
// both systems; and the admin calls the end-to-end tests make of it
// through the client library.
//
// One thread at a time.
#pragma once

#include <chrono>
#include <string>

#include "http_client.h"
#include "service_process.h"
#include "test_support.h"

namespace test_support {

struct AdminService {
  TempDir dir;
  ServiceProcess process{dir.path()};
  int port = FreePort();
  int admin_port = OtherFreePort(port);

  // Starts it with "admin=127.0.0.1:admin_port" and `extra_lines` and
  // waits for the start-up line.
  bool Start(const std::string& extra_lines = "");
  // Waits until today's log holds `text`.
  bool LogHolds(const std::string& text,
                std::chrono::milliseconds deadline = std::chrono::milliseconds(10000));
  // One call of `method` on `target` (path and query, percent-encoded),
  // with `token` when it is not empty; a failed exchange fails the test
  // and answers status 0.
  regclient::HttpResponse Http(const std::string& method, const std::string& target,
                               const std::string& token = "");
  // The record as GET /v1/servers/NAME shows it, without its line feed.
  std::string RecordText(const std::string& encoded_name);
};

}  // namespace test_support
