// regctl: reports a server's state to the registration service or looks a
// server up, over the service's own protocol (see reg_client.h).
#include <cstdio>
#include <ctime>
#include <string>

#include "reg_client.h"
#include "regctl_options.h"
#include "state_json.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitNotAvailable = 1;  // get: not found or not ready; set: res other than 1
constexpr int kExitError = 2;         // usage, connection or protocol error
constexpr uint32_t kReportAccepted = 1;

int Fail(const std::string& line) {
  std::fprintf(stderr, "regctl: %s\n", line.c_str());
  return kExitError;
}

int RunSet(const regctl::Options& options, regclient::CRegClient* client) {
  regclient::StateReport report;
  report.server = options.name;
  report.addr = options.addr;
  report.port = options.server_port;
  report.state = options.state;
  report.time = options.has_time ? options.time : static_cast<uint32_t>(std::time(nullptr));

  uint32_t res = 0;
  if (!client->SetState(regclient::WriteStateReport(report), &res))
    return Fail(client->error().text);
  std::printf("res=%u\n", res);
  return res == kReportAccepted ? kExitOk : kExitNotAvailable;
}

int RunGet(const regctl::Options& options, regclient::CRegClient* client) {
  std::string text;
  regclient::LookupAnswer answer;
  if (!client->GetState(options.name, &text, &answer)) return Fail(client->error().text);
  std::fputs(text.c_str(), stdout);
  return answer.result == 1 ? kExitOk : kExitNotAvailable;
}

}  // namespace

int main(int argc, char** argv) {
  regctl::Options options;
  std::string error;
  if (!regctl::ParseOptions(argc, argv, &options, &error)) return Fail(error);
  if (options.command == regctl::Command::kHelp) {
    std::fputs(regctl::UsageText(), stdout);
    return kExitOk;
  }
  regclient::CRegClient client(options.host, options.port);
  return options.command == regctl::Command::kSet ? RunSet(options, &client)
                                                  : RunGet(options, &client);
}
