// regctl: reports a server's state to the registration service or looks a
// server up, over the service's own protocol (see reg_client.h); lists,
// removes servers and shows the counters over its admin interface (see
// admin_commands.h), and follows its changes there (watch_command.h).
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "admin_commands.h"
#include "reg_client.h"
#include "regctl_exit.h"
#include "regctl_options.h"
#include "standard_options.h"
#include "state_json.h"
#include "watch_command.h"

namespace {

using regctl::Fail;
using regctl::kExitNotAvailable;
using regctl::kExitOk;

constexpr uint32_t kReportAccepted = 1;
constexpr const char* kTokenVariable = "REGCTL_TOKEN";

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

// --token, else the environment's token, which keeps it off the command
// lines that other users of the machine can list.
int RunAdmin(regctl::Options options) {
  if (!options.has_token) {
    const char* token = std::getenv(kTokenVariable);
    options.token = token != nullptr ? token : "";
    if (!regctl::IsSendableToken(options.token))
      return Fail(std::string(kTokenVariable) + " must be printable ASCII without spaces");
  }
  return options.command == regctl::Command::kWatch ? regctl::RunWatchCommand(options)
                                                    : regctl::RunAdminCommand(options);
}

}  // namespace

int main(int argc, char** argv) {
  regctl::Options options;
  std::string error;
  if (!regctl::ParseOptions(argc, argv, &options, &error)) return Fail(error);
  switch (options.command) {
    case regctl::Command::kHelp:
      std::fputs(regctl::UsageText(), stdout);
      return kExitOk;
    case regctl::Command::kVersion:
      tool_options::PrintVersion("regctl");
      return kExitOk;
    case regctl::Command::kSet:
    case regctl::Command::kGet:
      break;
    default:
      return RunAdmin(options);
  }
  regclient::CRegClient client(options.host, options.port);
  return options.command == regctl::Command::kSet ? RunSet(options, &client)
                                                  : RunGet(options, &client);
}
