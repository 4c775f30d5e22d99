/*
 * Sends one request to the admin interface and turns the reply into output and an exit status.
 * RunAdminCommand picks the request through Call, then sorts the outcome: no reply, a 404 to del,
 * another status outside 200 to 299, or success. A successful body goes to PrintBody, ShowList or
 * ShowStats. Where those two parse the body they do it before printing, so a malformed one leaves
 * standard output empty.
 */
#include "admin_commands.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "admin_client.h"
#include "metrics_text.h"
#include "regctl_exit.h"
#include "server_table.h"
#include "stats_lines.h"

namespace regctl {

namespace {

constexpr int kUnauthorized = 401;
constexpr int kNotFound = 404;

// Wall-clock time, whose epoch is fixed; a steady clock's starting point would mean nothing next
// to a report's time.
int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// As received, ended by a line feed for the terminal's sake.
void PrintBody(const std::string& body) {
  // Written by size, so a zero byte in the body does not cut the output short.
  std::fwrite(body.data(), 1, body.size(), stdout);
  // The empty test comes first because back() on an empty string is undefined.
  if (!body.empty() && body.back() != '\n') std::fputc('\n', stdout);
}

int ShowList(const Options& options, const std::string& body) {
  // With --json the body is not parsed, so the "malformed reply" failure below cannot occur.
  if (options.json) {
    PrintBody(body);
    return kExitOk;
  }
  std::vector<ServerRow> rows;
  if (!ReadServerList(body, &rows))
    return Fail("malformed reply from " + AdminAddress(options) + ": not a list of servers");
  std::fputs(FormatServerTable(rows, NowMilliseconds()).c_str(), stdout);
  return kExitOk;
}

int ShowStats(const Options& options, const std::string& body) {
  std::string lines;
  if (!FormatStats(ReadMetrics(body), &lines))
    return Fail("malformed reply from " + AdminAddress(options) +
                ": none of the service's counters in its metrics");
  std::fputs(lines.c_str(), stdout);
  return kExitOk;
}

bool Call(const Options& options, regclient::CAdminClient* client,
          regclient::HttpResponse* response) {
  switch (options.command) {
    case Command::kList:
      return client->ListServers(options.prefix, response);
    case Command::kDel:
      return client->DeleteServer(options.name, response);
    // kStats has no case of its own and reaches Metrics below.
    default:
      break;
  }
  return client->Metrics(response);
}

// "500 Internal Server Error", the reason's bytes outside printable ASCII
// dropped so that the message stays one line.
std::string StatusText(const regclient::HttpResponse& response) {
  std::string text = std::to_string(response.status);
  if (!response.reason.empty()) text += ' ';
  // Bytes from 0x80 up fail one of the two bounds whether char is signed (negative, below the
  // space) or unsigned (above 0x7F).
  for (const char c : response.reason)
    if (c >= ' ' && c < '\x7F') text += c;
  return text;
}

}  // namespace

std::string AdminAddress(const Options& options) {
  return regclient::HostAndPort(options.admin_host, options.admin_port);
}

int FailStatus(const Options& options, const regclient::HttpResponse& response) {
  if (response.status == kUnauthorized)
    return Fail("unauthorized (401): set --token or REGCTL_TOKEN");
  return Fail("the admin interface at " + AdminAddress(options) + " answered " +
              StatusText(response));
}

int RunAdminCommand(const Options& options) {
  regclient::CAdminClient client(options.admin_host, options.admin_port, options.token);
  regclient::HttpResponse response;
  if (!Call(options, &client, &response)) return Fail(client.error().text);
  // Tested before the general status check, which would turn a missing server into exit status 2
  // instead of 1.
  if (options.command == Command::kDel && response.status == kNotFound) {
    PrintBody(response.body);
    return kExitNotAvailable;
  }
  if (response.status < 200 || response.status > 299) return FailStatus(options, response);
  switch (options.command) {
    case Command::kList:
      return ShowList(options, response.body);
    case Command::kDel:
      PrintBody(response.body);
      return kExitOk;
    default:
      break;
  }
  return ShowStats(options, response.body);
}

}  // namespace regctl
