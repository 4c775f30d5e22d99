// The command line of regctl:
//
//   regctl [--host H] [--port P] set NAME --addr A --server-port N --state S [--time T]
//   regctl [--host H] [--port P] get NAME
//   regctl [--admin HOST:PORT] [--token T] list [--prefix P] [--json]
//   regctl [--admin HOST:PORT] [--token T] del NAME
//   regctl [--admin HOST:PORT] [--token T] stats
//   regctl [--admin HOST:PORT] [--token T] watch [--prefix P] [--json]
//   regctl --help | --version
//
// Options may come before or after the command, as "--name value" or
// "--name=value" (--json, --help and --version take no value; -h is
// --help), written out in full. Any other argument is a word of the
// command, even one that starts with a dash ("-", "--", "-x"), so every
// NAME can be given. --port is always the service's port; --server-port is
// the port the reported server listens on; --admin names the admin
// interface as the service's `admin` key does, an IPv6 address in brackets
// ("[::1]:7501") or without them ("::1:7501"). An option of
// another command is refused. The first --help or --version wins over the
// rest. Plain parsing, no I/O; the main thread (getopt's state is global).
#pragma once

#include <cstdint>
#include <string>

namespace regctl {

enum class Command { kHelp, kVersion, kSet, kGet, kList, kDel, kStats, kWatch };

struct Options {
  Command command = Command::kHelp;
  std::string host;  // the service; defaults to the default configuration's
  int port = 0;
  std::string name;
  std::string addr;  // set: the reported server's address, port and state
  int32_t server_port = 0;
  std::string state;
  bool has_time = false;
  uint32_t time = 0;
  std::string admin_host;  // list, del, stats, watch: the admin interface
  int admin_port = 0;
  bool has_token = false;  // --token given; else the caller looks elsewhere
  std::string token;
  std::string prefix;  // list, watch: only names starting with it
  bool json = false;   // list: the answer as received; watch: events as JSON
};

// Parses argv[1..argc). False with *error set to one line when the command
// line is not one of the forms above.
bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error);

// Whether `token` can be sent as a bearer token: printable ASCII without
// spaces (or empty: none is sent).
bool IsSendableToken(const std::string& token);

// The usage text printed by --help.
const char* UsageText();

}  // namespace regctl
