#include "regctl_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "admin_client.h"
#include "reg_client.h"

namespace regctl {

namespace {

constexpr long long kMaxPort = 65535;
constexpr long long kMaxTime = 4294967295LL;

// Whole-text decimal conversion within [low, high].
bool ParseNumber(const std::string& text, long long low, long long high, long long* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

// "host:port", or "[address]:port" for an IPv6 address, whose colons
// would make the plain form ambiguous.
bool ParseHostPort(const std::string& text, std::string* host, int* port) {
  std::string port_text;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    *host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return false;
    *host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  long long number = 0;
  if (host->empty() || !ParseNumber(port_text, 1, kMaxPort, &number)) return false;
  *port = static_cast<int>(number);
  return true;
}

struct Flag {
  std::string name;
  std::string value;
};

// Splits "--name=value" or takes the value from the next argument.
bool TakeFlag(int argc, const char* const* argv, int* i, Flag* flag, std::string* error) {
  const std::string arg = argv[*i];
  const std::size_t equals = arg.find('=');
  if (equals != std::string::npos) {
    *flag = Flag{arg.substr(0, equals), arg.substr(equals + 1)};
    return true;
  }
  if (*i + 1 >= argc) {
    *error = "option " + arg + " needs a value";
    return false;
  }
  *flag = Flag{arg, argv[++*i]};
  return true;
}

bool ApplyFlag(const Flag& flag, Options* options, std::string* error) {
  long long number = 0;
  if (flag.name == "--host") {
    options->host = flag.value;
  } else if (flag.name == "--port") {
    if (!ParseNumber(flag.value, 1, kMaxPort, &number)) {
      *error = "--port must be a number from 1 to 65535, not '" + flag.value + "'";
      return false;
    }
    options->port = static_cast<int>(number);
  } else if (flag.name == "--addr") {
    options->addr = flag.value;
  } else if (flag.name == "--server-port") {
    if (!ParseNumber(flag.value, 0, kMaxPort, &number)) {
      *error = "--server-port must be a number from 0 to 65535, not '" + flag.value + "'";
      return false;
    }
    options->server_port = static_cast<int32_t>(number);
  } else if (flag.name == "--state") {
    options->state = flag.value;
  } else if (flag.name == "--admin") {
    if (!ParseHostPort(flag.value, &options->admin_host, &options->admin_port)) {
      *error = "--admin must be HOST:PORT or [IPv6]:PORT, the port from 1 to 65535, not '" +
               flag.value + "'";
      return false;
    }
  } else if (flag.name == "--token") {
    // The message never quotes the token.
    if (!IsSendableToken(flag.value)) {
      *error = "--token must be printable ASCII without spaces";
      return false;
    }
    options->token = flag.value;
    options->has_token = true;
  } else if (flag.name == "--prefix") {
    options->prefix = flag.value;
  } else if (flag.name == "--json") {
    *error = "--json takes no value";
    return false;
  } else if (flag.name == "--time") {
    if (!ParseNumber(flag.value, 0, kMaxTime, &number)) {
      *error = "--time must be Unix seconds from 0 to 4294967295, not '" + flag.value + "'";
      return false;
    }
    options->time = static_cast<uint32_t>(number);
    options->has_time = true;
  } else {
    *error = "unknown option " + flag.name;
    return false;
  }
  return true;
}

// The commands an option belongs to; it is refused with any other.
enum class FlagGroup { kService, kReport, kAdmin, kListing };

FlagGroup GroupOf(const std::string& name) {
  if (name == "--host" || name == "--port") return FlagGroup::kService;
  if (name == "--admin" || name == "--token") return FlagGroup::kAdmin;
  if (name == "--prefix" || name == "--json") return FlagGroup::kListing;
  return FlagGroup::kReport;
}

const char* OwnersOf(FlagGroup group) {
  switch (group) {
    case FlagGroup::kService:
      return "set and get";
    case FlagGroup::kReport:
      return "set";
    case FlagGroup::kAdmin:
      return "list, del and stats";
    case FlagGroup::kListing:
      break;
  }
  return "list";
}

bool Accepts(Command command, FlagGroup group) {
  switch (group) {
    case FlagGroup::kService:
      return command == Command::kSet || command == Command::kGet;
    case FlagGroup::kReport:
      return command == Command::kSet;
    case FlagGroup::kAdmin:
      return command == Command::kList || command == Command::kDel || command == Command::kStats;
    case FlagGroup::kListing:
      break;
  }
  return command == Command::kList;
}

struct CommandWord {
  const char* word;
  Command command;
  bool takes_name;
};

constexpr CommandWord kCommands[] = {
    {"set", Command::kSet, true},      {"get", Command::kGet, true},
    {"list", Command::kList, false},   {"del", Command::kDel, true},
    {"stats", Command::kStats, false},
};

bool TakeCommand(const std::vector<std::string>& words, Options* options, std::string* error) {
  if (words.empty()) {
    *error = "no command: use set, get, list, del or stats (regctl --help)";
    return false;
  }
  const CommandWord* found =
      std::find_if(std::begin(kCommands), std::end(kCommands),
                   [&](const CommandWord& command) { return words[0] == command.word; });
  if (found == std::end(kCommands)) {
    *error = "unknown command " + words[0] + ": use set, get, list, del or stats";
    return false;
  }
  options->command = found->command;
  if (found->takes_name && words.size() != 2) {
    *error = words[0] + " takes exactly one NAME";
    return false;
  }
  if (!found->takes_name && words.size() != 1) {
    *error = words[0] + " takes no NAME";
    return false;
  }
  if (found->takes_name) options->name = words[1];
  return true;
}

bool CheckShape(const std::vector<std::string>& words, const std::vector<Flag>& flags,
                Options* options, std::string* error) {
  if (!TakeCommand(words, options, error)) return false;
  for (const Flag& flag : flags) {
    const FlagGroup group = GroupOf(flag.name);
    if (!Accepts(options->command, group)) {
      *error = flag.name + " belongs to " + OwnersOf(group) + ", not " + words[0];
      return false;
    }
  }
  if (options->command != Command::kSet) return true;
  for (const char* required : {"--addr", "--server-port", "--state"}) {
    bool given = false;
    for (const Flag& flag : flags) given = given || flag.name == required;
    if (!given) {
      *error = std::string("set needs ") + required;
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
  *options = Options{};
  options->host = regclient::kDefaultHost;
  options->port = regclient::kDefaultPort;
  options->admin_host = regclient::kDefaultAdminHost;
  options->admin_port = regclient::kDefaultAdminPort;
  std::vector<std::string> words;
  std::vector<Flag> flags;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options->command = Command::kHelp;
      return true;
    }
    if (arg == "--json") {
      options->json = true;
      flags.push_back(Flag{arg, ""});
    } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      Flag flag;
      if (!TakeFlag(argc, argv, &i, &flag, error) || !ApplyFlag(flag, options, error)) return false;
      flags.push_back(flag);
    } else {
      words.push_back(arg);
    }
  }
  return CheckShape(words, flags, options, error);
}

bool IsSendableToken(const std::string& token) {
  return std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < '\x7F'; });
}

const char* UsageText() {
  return "usage: regctl [--host H] [--port P] set NAME --addr A --server-port N --state S "
         "[--time T]\n"
         "       regctl [--host H] [--port P] get NAME\n"
         "       regctl [--admin HOST:PORT] [--token T] list [--prefix P] [--json]\n"
         "       regctl [--admin HOST:PORT] [--token T] del NAME\n"
         "       regctl [--admin HOST:PORT] [--token T] stats\n"
         "       regctl --help\n"
         "\n"
         "Talks to the registration service at H:P (default 127.0.0.1:7500).\n"
         "  set   reports the state of server NAME: its address A, its port N, its state\n"
         "        word S (\"OPEN\" makes lookups succeed) and the time T in Unix seconds\n"
         "        (default: now). Prints the service's result, res=1.\n"
         "  get   looks server NAME up and prints the service's answer (JSON).\n"
         "\n"
         "list, del and stats talk to the service's admin interface at HOST:PORT\n"
         "(default 127.0.0.1:7501; an IPv6 address in brackets, [::1]:7501) with the\n"
         "token T (default: the environment's REGCTL_TOKEN).\n"
         "  list   prints the servers, those whose name starts with P with --prefix, as\n"
         "         a table: NAME, STATE, ADDR, PORT and AGE, the time since the last\n"
         "         report. --json prints the service's answer as received instead.\n"
         "  del    removes server NAME and prints its record (JSON).\n"
         "  stats  prints the service's main counters, one per line.\n"
         "\n"
         "Exit status: 0 on success (set answered res=1, get found NAME \"OPEN\");\n"
         "1 when get answers \"server not found\" or \"server not ready\" (or set is\n"
         "answered with a res other than 1), or del finds no server NAME;\n"
         "2 on a usage, connection or protocol error, or when the admin interface\n"
         "refuses the token or answers with another failing status (one line on\n"
         "standard error).\n";
}

}  // namespace regctl
