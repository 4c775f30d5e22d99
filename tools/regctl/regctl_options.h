// The command line of regctl:
//
//   regctl [PEER] set NAME --addr A --server-port N --state S [--time T]
//   regctl [PEER] get NAME
//   regctl [ADMIN] show NAME
//   regctl [ADMIN] list [--prefix P] [--state S]
//   regctl [ADMIN] del NAME
//   regctl [ADMIN] stats
//   regctl [ADMIN] watch [--prefix P] [--since REV]
//   regctl version | -V | --version | -h | --help
//
//   PEER:  --host H --port P, or --endpoints H:P,H:P,...
//   ADMIN: --admin HOST:PORT --token T
//   every command: --timeout SECONDS, -o json|table (--json is -o json)
//
// Options may come before or after the command, as "--name value" or
// "--name=value" (--json, --help and --version take no value), written out
// in full; -h, -V and "-o VALUE" are the only short forms. Any other
// argument is a word of the command, even one that starts with a dash
// ("-", "--", "-x"), so every NAME but "-h", "-V" and "-o" can be given.
// --port is always the service's port; --server-port is the port the
// reported server listens on; --admin and each of --endpoints name an
// address as the service's `admin` key does, an IPv6 address in brackets
// ("[::1]:7501") or without them ("::1:7501"). --state is the reported
// state for set and the state to list for list. An option of another
// command is refused. The first --help or --version wins over the rest.
//
// The environment fills what the command line leaves out (Environment):
// REGCTL_HOST and REGCTL_PORT stand for --host and --port, REGCTL_ENDPOINTS
// for --endpoints, REGCTL_ADMIN for --admin; a variable counts only for
// the commands its option belongs to. --endpoints (or REGCTL_ENDPOINTS)
// takes the place of --host and --port; either of those on the command
// line sets REGCTL_ENDPOINTS aside.
//
// Plain parsing, no I/O; the main thread (getopt's state is global).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "text/host_port.h"

namespace regctl {

enum class Command { kHelp, kVersion, kSet, kGet, kShow, kList, kDel, kStats, kWatch };

constexpr double kDefaultTimeoutSeconds = 5;
constexpr double kMaxTimeoutSeconds = 3600;

struct Options {
  Command command = Command::kHelp;
  std::string host;  // the service; defaults to the default configuration's
  int port = 0;
  // set, get: the services to try in order; empty: host and port alone.
  std::vector<HostPort> endpoints;
  std::string name;
  std::string addr;  // set: the reported server's address, port and state
  int32_t server_port = 0;
  std::string state;       // set: the reported state; list: the state listed
  bool has_state = false;  // --state given
  bool has_time = false;
  uint32_t time = 0;
  std::string admin_host;  // show, list, del, stats, watch: the admin interface
  int admin_port = 0;
  bool has_token = false;  // --token given; else the caller looks elsewhere
  std::string token;
  std::string prefix;  // list, watch: only names starting with it
  std::string since;   // watch: the revision to resume after, digits; empty: none
  bool json = false;   // -o json: the output as JSON (per command, see --help)
  // Connecting and each wait for a reply, in seconds.
  double timeout_seconds = kDefaultTimeoutSeconds;
};

// options.timeout_seconds as the clients take it, at least a millisecond:
// a time-out of 0 would give up before the first try.
inline std::chrono::milliseconds TimeoutOf(const Options& options) {
  const auto milliseconds = static_cast<int64_t>(options.timeout_seconds * 1000);
  return std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 1);
}

// The variables regctl reads beside REGCTL_TOKEN, each null when unset.
struct Environment {
  const char* host = nullptr;       // REGCTL_HOST
  const char* port = nullptr;       // REGCTL_PORT
  const char* endpoints = nullptr;  // REGCTL_ENDPOINTS
  const char* admin = nullptr;      // REGCTL_ADMIN
};

// Parses argv[1..argc) with `environment` filling what it leaves out.
// False with *error set to one line when the command line, or a variable
// it uses, is not one of the forms above; a variable's error begins with
// its name ("REGCTL_PORT: --port must be ...").
bool ParseCommandLine(int argc, const char* const* argv, const Environment& environment,
                      Options* options, std::string* error);
// As above with no variable set.
bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error);

// Whether `token` can be sent as a bearer token: printable ASCII without
// spaces (or empty: none is sent).
bool IsSendableToken(const std::string& token);

// The usage text printed by --help.
const char* UsageText();

}  // namespace regctl
