#include "peer_commands.h"

#include <json/json.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "error_hints.h"
#include "http_client.h"
#include "json/json_text.h"
#include "reg_client.h"
#include "regctl_exit.h"
#include "state_json.h"

namespace regctl {

namespace {

constexpr uint32_t kReportAccepted = 1;
constexpr uint32_t kLookupFound = 1;

std::vector<HostPort> EndpointsOf(const Options& options) {
  if (!options.endpoints.empty()) return options.endpoints;
  return {HostPort{options.host, options.port}};
}

// What one endpoint made of the request.
enum class Outcome { kAnswered, kUnreachable, kFailed };

struct Attempt {
  int exit_status = kExitOk;
  std::string out;  // printed once the command is done
};

Outcome Set(const Options& options, const std::string& endpoint, regclient::CRegClient* client,
            Attempt* attempt) {
  regclient::StateReport report;
  report.server = options.name;
  report.addr = options.addr;
  report.port = options.server_port;
  report.state = options.state;
  report.time = options.has_time ? options.time : static_cast<uint32_t>(std::time(nullptr));
  uint32_t res = 0;
  if (!client->SetState(regclient::WriteStateReport(report), &res))
    return WorthAnotherEndpoint(client->error()) ? Outcome::kUnreachable : Outcome::kFailed;
  if (options.json) {
    Json::Value value(Json::objectValue);
    value["endpoint"] = endpoint;
    value["res"] = res;
    attempt->out = json_text::WriteCompact(value);
  } else {
    attempt->out = "res=" + std::to_string(res) + "\n";
  }
  attempt->exit_status = res == kReportAccepted ? kExitOk : kExitNotAvailable;
  return Outcome::kAnswered;
}

Outcome Get(const Options& options, regclient::CRegClient* client, Attempt* attempt) {
  regclient::LookupAnswer answer;
  if (!client->GetState(options.name, &attempt->out, &answer))
    return WorthAnotherEndpoint(client->error()) ? Outcome::kUnreachable : Outcome::kFailed;
  attempt->exit_status = answer.result == kLookupFound ? kExitOk : kExitNotAvailable;
  return Outcome::kAnswered;
}

}  // namespace

int RunPeerCommand(const Options& options) {
  std::vector<std::string> failures;
  for (const HostPort& address : EndpointsOf(options)) {
    const std::string endpoint = regclient::HostAndPort(address.host, address.port);
    regclient::CRegClient client(address.host, address.port, TimeoutOf(options));
    Attempt attempt;
    const Outcome outcome = options.command == Command::kSet
                                ? Set(options, endpoint, &client, &attempt)
                                : Get(options, &client, &attempt);
    if (outcome == Outcome::kAnswered) {
      std::fputs(attempt.out.c_str(), stdout);
      return attempt.exit_status;
    }
    if (outcome == Outcome::kFailed) {
      client.Disconnect();
      if (client.error().kind == regclient::ErrorKind::kMalformedReply &&
          AnswersHttp(address.host, address.port, TimeoutOf(options)))
        return Fail(AdminPortLine(endpoint));
      return Fail(client.error().text);
    }
    failures.push_back(PeerFailureLine(client.error(), endpoint));
  }
  for (std::size_t i = 0; i + 1 < failures.size(); ++i)
    std::fprintf(stderr, "regctl: %s\n", failures[i].c_str());
  return Fail(failures.back());
}

}  // namespace regctl
