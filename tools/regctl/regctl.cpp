// regctl: reports a server's state to the registration service or looks a
// server up, over the service's own protocol (peer_commands.h); shows,
// lists, removes servers and shows the counters over its admin interface
// (admin_commands.h), and follows its changes there (watch_command.h).
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "admin_commands.h"
#include "json/json_text.h"
#include "peer_commands.h"
#include "regctl_exit.h"
#include "regctl_options.h"
#include "standard_options.h"
#include "watch_command.h"

namespace {

using regctl::Fail;
using regctl::kExitOk;

constexpr const char* kTokenVariable = "REGCTL_TOKEN";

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

int PrintVersion(const regctl::Options& options) {
  if (!options.json) {
    tool_options::PrintVersion("regctl");
    return kExitOk;
  }
  Json::Value version(Json::objectValue);
  version["version"] = REGISTER_VERSION;
  std::fputs(json_text::WriteCompact(version).c_str(), stdout);
  return kExitOk;
}

regctl::Environment ReadEnvironment() {
  regctl::Environment environment;
  environment.host = std::getenv("REGCTL_HOST");
  environment.port = std::getenv("REGCTL_PORT");
  environment.endpoints = std::getenv("REGCTL_ENDPOINTS");
  environment.admin = std::getenv("REGCTL_ADMIN");
  return environment;
}

}  // namespace

int main(int argc, char** argv) {
  regctl::Options options;
  std::string error;
  if (!regctl::ParseCommandLine(argc, argv, ReadEnvironment(), &options, &error))
    return Fail(error);
  switch (options.command) {
    case regctl::Command::kHelp:
      std::fputs(regctl::UsageText(), stdout);
      return kExitOk;
    case regctl::Command::kVersion:
      return PrintVersion(options);
    case regctl::Command::kSet:
    case regctl::Command::kGet:
      return regctl::RunPeerCommand(options);
    default:
      break;
  }
  return RunAdmin(options);
}
