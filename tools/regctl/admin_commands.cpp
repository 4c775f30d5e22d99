#include "admin_commands.h"

#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "admin_client.h"
#include "error_hints.h"
#include "json/json_text.h"
#include "metrics_text.h"
#include "regctl_exit.h"
#include "server_table.h"
#include "show_lines.h"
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

bool IsSuccess(const regclient::HttpResponse& response) {
  return response.status >= 200 && response.status <= 299;
}

// As received, ended by a line feed for the terminal's sake.
void PrintBody(const std::string& body) {
  // Written by size, so a zero byte in the body does not cut the output short.
  std::fwrite(body.data(), 1, body.size(), stdout);
  // The empty test comes first because back() on an empty string is undefined.
  if (!body.empty() && body.back() != '\n') std::fputc('\n', stdout);
}

// One GET of the admin interface, for the paths CAdminClient has no call
// for. False: one line on standard error already, *exit_status set.
bool Get(const Options& options, const std::string& target, regclient::HttpResponse* response,
         int* exit_status) {
  regclient::CHttpClient client(options.admin_host, options.admin_port, TimeoutOf(options),
                                TimeoutOf(options));
  regclient::HttpRequest request;
  request.target = target;
  request.bearer_token = options.token;
  if (client.Exchange(request, response)) return true;
  *exit_status = Fail(AdminFailureLine(client.error()));
  return false;
}

std::string ListTarget(const Options& options) {
  std::string query;
  if (!options.prefix.empty()) query += "prefix=" + regclient::PercentEncode(options.prefix);
  if (options.has_state) {
    if (!query.empty()) query += '&';
    query += "state=" + regclient::PercentEncode(options.state);
  }
  return query.empty() ? "/v1/servers" : "/v1/servers?" + query;
}

int RunList(const Options& options) {
  regclient::HttpResponse response;
  int exit_status = kExitError;
  if (!Get(options, ListTarget(options), &response, &exit_status)) return exit_status;
  if (!IsSuccess(response)) return FailStatus(options, response);
  if (options.json) {
    PrintBody(response.body);
    return kExitOk;
  }
  std::vector<ServerRow> rows;
  if (!ReadServerList(response.body, &rows))
    return Fail("malformed reply from " + AdminAddress(options) + ": not a list of servers");
  std::fputs(FormatServerTable(rows, NowMilliseconds()).c_str(), stdout);
  return kExitOk;
}

int RunStatsFromMetrics(const Options& options) {
  regclient::HttpResponse response;
  int exit_status = kExitError;
  if (!Get(options, "/metrics", &response, &exit_status)) return exit_status;
  if (!IsSuccess(response)) return FailStatus(options, response);
  std::string lines;
  if (!FormatStats(ReadMetrics(response.body), &lines))
    return Fail("malformed reply from " + AdminAddress(options) +
                ": none of the service's counters in its metrics");
  std::fputs(lines.c_str(), stdout);
  return kExitOk;
}

int RunStats(const Options& options) {
  regclient::HttpResponse response;
  int exit_status = kExitError;
  if (!Get(options, "/v1/stats", &response, &exit_status)) return exit_status;
  if (response.status == kNotFound && !options.json) return RunStatsFromMetrics(options);
  if (!IsSuccess(response)) return FailStatus(options, response);
  if (options.json) {
    PrintBody(response.body);
    return kExitOk;
  }
  std::string lines;
  if (!FormatStatsDocument(response.body, &lines))
    return Fail("malformed reply from " + AdminAddress(options) +
                ": none of the service's counters in its stats");
  std::fputs(lines.c_str(), stdout);
  return kExitOk;
}

// The service's expire period from its /v1/stats; unset when it does not
// say (a service without the document, or one that fails to answer), so
// that show still shows the record.
ExpirePeriod ExpireOf(const Options& options) {
  regclient::CHttpClient client(options.admin_host, options.admin_port, TimeoutOf(options),
                                TimeoutOf(options));
  regclient::HttpRequest request;
  request.target = "/v1/stats";
  request.bearer_token = options.token;
  regclient::HttpResponse response;
  Json::Value stats;
  if (!client.Exchange(request, &response) || !IsSuccess(response) ||
      !json_text::Parse(response.body, &stats) || !stats.isObject() ||
      !stats["expire_seconds"].isIntegral())
    return std::nullopt;
  return stats["expire_seconds"].asInt64();
}

int RunShow(const Options& options, regclient::CAdminClient* client) {
  regclient::HttpResponse response;
  if (!client->GetServer(options.name, &response)) return Fail(AdminFailureLine(client->error()));
  if (response.status == kNotFound) {
    PrintBody(response.body);
    return kExitNotAvailable;
  }
  if (!IsSuccess(response)) return FailStatus(options, response);
  std::string out;
  if (!FormatShow(response.body, ExpireOf(options), NowMilliseconds(), options.json, &out))
    return Fail("malformed reply from " + AdminAddress(options) + ": not a record");
  std::fputs(out.c_str(), stdout);
  return kExitOk;
}

int RunDel(const Options& options, regclient::CAdminClient* client) {
  regclient::HttpResponse response;
  if (!client->DeleteServer(options.name, &response))
    return Fail(AdminFailureLine(client->error()));
  if (response.status == kNotFound) {
    PrintBody(response.body);
    return kExitNotAvailable;
  }
  if (!IsSuccess(response)) return FailStatus(options, response);
  PrintBody(response.body);
  return kExitOk;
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
  regclient::CAdminClient client(options.admin_host, options.admin_port, options.token,
                                 TimeoutOf(options), TimeoutOf(options));
  switch (options.command) {
    case Command::kShow:
      return RunShow(options, &client);
    case Command::kDel:
      return RunDel(options, &client);
    case Command::kList:
      return RunList(options);
    default:
      break;
  }
  return RunStats(options);
}

}  // namespace regctl
