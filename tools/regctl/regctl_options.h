// The command line of regctl:
//
//   regctl [--host H] [--port P] set NAME --addr A --server-port N --state S [--time T]
//   regctl [--host H] [--port P] get NAME
//   regctl --help
//
// Options may come before or after the command, as "--name value" or
// "--name=value". --port is always the service's port; --server-port is the
// port the reported server listens on. Plain parsing, no I/O.
#pragma once

#include <cstdint>
#include <string>

namespace regctl {

enum class Command { kHelp, kSet, kGet };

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
};

// Parses argv[1..argc). False with *error set to one line when the command
// line is not one of the forms above.
bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error);

// The usage text printed by --help.
const char* UsageText();

}  // namespace regctl
