#include "regctl_options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "admin_client.h"
#include "reg_client.h"
#include "standard_options.h"
#include "text/host_port.h"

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

enum OptionCode {
  kOptHelp = 'h',
  kOptVersion = 1000,
  kOptHost,
  kOptPort,
  kOptAddr,
  kOptServerPort,
  kOptState,
  kOptTime,
  kOptAdmin,
  kOptToken,
  kOptPrefix,
  kOptJson,
};

const option kLongOptions[] = {
    {"host", required_argument, nullptr, kOptHost},
    {"port", required_argument, nullptr, kOptPort},
    {"addr", required_argument, nullptr, kOptAddr},
    {"server-port", required_argument, nullptr, kOptServerPort},
    {"state", required_argument, nullptr, kOptState},
    {"time", required_argument, nullptr, kOptTime},
    {"admin", required_argument, nullptr, kOptAdmin},
    {"token", required_argument, nullptr, kOptToken},
    {"prefix", required_argument, nullptr, kOptPrefix},
    {"json", no_argument, nullptr, kOptJson},
    tool_options::HelpOption(kOptHelp),
    tool_options::VersionOption(kOptVersion),
    {nullptr, 0, nullptr, 0},
};

// "+": getopt stops at a word instead of moving it; only -h is short.
constexpr const char kShortOptions[] = "+h";

const option* FindLongOption(const std::string& name) {
  for (const option* entry = kLongOptions; entry->name != nullptr; ++entry)
    if (name == entry->name) return entry;
  return nullptr;
}

const option* FindByCode(int code) {
  for (const option* entry = kLongOptions; entry->name != nullptr; ++entry)
    if (entry->val == code) return entry;
  return nullptr;
}

std::string OptionName(int code) { return std::string("--") + FindByCode(code)->name; }

// What getopt_long is given: "--" and a name, or "-h". Any other argument
// is a word of the command.
bool IsOptionArgument(const std::string& arg) {
  return (arg.size() > 2 && arg.compare(0, 2, "--") == 0) || arg == "-h";
}

struct ScannedOption {
  int code = 0;
  std::string value;
  std::size_t arguments = 1;  // 2 when the value was the next argument
};

// Reads the option at args[at] with getopt_long, and its value from
// "=value" or the next argument. Each option is scanned on a command line
// of its own, the program's name and args from `at` on, so getopt never
// meets the words between options: it neither reorders them (which not
// every getopt does alike) nor reads "-x" or "--" among them as options,
// and nothing of one scan carries into the next. A name is taken only
// when written out in full, never as getopt's abbreviation of one.
bool ScanOption(const std::vector<std::string>& args, std::size_t at, ScannedOption* scanned,
                std::string* error) {
  const std::string& arg = args[at];
  const std::string name = arg.substr(0, arg.find('='));
  const option* entry = arg == "-h" ? FindByCode(kOptHelp) : FindLongOption(name.substr(2));
  if (entry == nullptr) {
    *error = "unknown option " + name;
    return false;
  }
  std::vector<std::string> copies = {"regctl"};
  copies.insert(copies.end(), args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
  std::vector<char*> argv;
  for (std::string& copy : copies) argv.push_back(copy.data());
  argv.push_back(nullptr);
  tool_options::RestartOptionScan();
  opterr = 0;
  const int code = getopt_long(static_cast<int>(copies.size()), argv.data(), kShortOptions,
                               kLongOptions, nullptr);
  if (code != entry->val) {
    *error = entry->has_arg == no_argument ? "--" + std::string(entry->name) + " takes no value"
                                           : "option " + name + " needs a value";
    return false;
  }
  scanned->code = code;
  scanned->value = optarg != nullptr ? optarg : "";
  scanned->arguments = static_cast<std::size_t>(optind - 1);
  return true;
}

bool ApplyOption(const ScannedOption& scanned, Options* options, std::string* error) {
  const std::string& value = scanned.value;
  long long number = 0;
  switch (scanned.code) {
    case kOptHost:
      options->host = value;
      return true;
    case kOptPort:
      if (!ParseNumber(value, 1, kMaxPort, &number)) {
        *error = "--port must be a number from 1 to 65535, not '" + value + "'";
        return false;
      }
      options->port = static_cast<int>(number);
      return true;
    case kOptAddr:
      options->addr = value;
      return true;
    case kOptServerPort:
      if (!ParseNumber(value, 0, kMaxPort, &number)) {
        *error = "--server-port must be a number from 0 to 65535, not '" + value + "'";
        return false;
      }
      options->server_port = static_cast<int32_t>(number);
      return true;
    case kOptState:
      options->state = value;
      return true;
    case kOptAdmin: {
      // The service's own reading of its `admin` key, so that the key's
      // value can be given here as it is.
      HostPort admin;
      if (!ParseHostPort(value, &admin)) {
        *error = "--admin must be HOST:PORT or [IPv6]:PORT, the port from 1 to 65535, not '" +
                 value + "'";
        return false;
      }
      options->admin_host = admin.host;
      options->admin_port = admin.port;
      return true;
    }
    case kOptToken:
      // The message never quotes the token.
      if (!IsSendableToken(value)) {
        *error = "--token must be printable ASCII without spaces";
        return false;
      }
      options->token = value;
      options->has_token = true;
      return true;
    case kOptPrefix:
      options->prefix = value;
      return true;
    case kOptJson:
      options->json = true;
      return true;
    default:
      break;
  }
  if (!ParseNumber(value, 0, kMaxTime, &number)) {
    *error = "--time must be Unix seconds from 0 to 4294967295, not '" + value + "'";
    return false;
  }
  options->time = static_cast<uint32_t>(number);
  options->has_time = true;
  return true;
}

// The commands an option belongs to; it is refused with any other.
enum class OptionGroup { kService, kReport, kAdmin, kListing };

OptionGroup GroupOf(int code) {
  switch (code) {
    case kOptHost:
    case kOptPort:
      return OptionGroup::kService;
    case kOptAdmin:
    case kOptToken:
      return OptionGroup::kAdmin;
    case kOptPrefix:
    case kOptJson:
      return OptionGroup::kListing;
    default:
      break;
  }
  return OptionGroup::kReport;
}

const char* OwnersOf(OptionGroup group) {
  switch (group) {
    case OptionGroup::kService:
      return "set and get";
    case OptionGroup::kReport:
      return "set";
    case OptionGroup::kAdmin:
      return "list, del, stats and watch";
    case OptionGroup::kListing:
      break;
  }
  return "list and watch";
}

bool Accepts(Command command, OptionGroup group) {
  switch (group) {
    case OptionGroup::kService:
      return command == Command::kSet || command == Command::kGet;
    case OptionGroup::kReport:
      return command == Command::kSet;
    case OptionGroup::kAdmin:
      return command == Command::kList || command == Command::kDel || command == Command::kStats ||
             command == Command::kWatch;
    case OptionGroup::kListing:
      break;
  }
  return command == Command::kList || command == Command::kWatch;
}

struct CommandWord {
  const char* word;
  Command command;
  bool takes_name;
};

constexpr CommandWord kCommands[] = {
    {"set", Command::kSet, true},      {"get", Command::kGet, true},
    {"list", Command::kList, false},   {"del", Command::kDel, true},
    {"stats", Command::kStats, false}, {"watch", Command::kWatch, false},
};

bool TakeCommand(const std::vector<std::string>& words, Options* options, std::string* error) {
  if (words.empty()) {
    *error = "no command: use set, get, list, del, stats or watch (regctl --help)";
    return false;
  }
  const CommandWord* found =
      std::find_if(std::begin(kCommands), std::end(kCommands),
                   [&](const CommandWord& command) { return words[0] == command.word; });
  if (found == std::end(kCommands)) {
    *error = "unknown command " + words[0] + ": use set, get, list, del, stats or watch";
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

bool CheckShape(const std::vector<std::string>& words, const std::vector<int>& given,
                Options* options, std::string* error) {
  if (!TakeCommand(words, options, error)) return false;
  for (const int code : given) {
    const OptionGroup group = GroupOf(code);
    if (!Accepts(options->command, group)) {
      *error = OptionName(code) + " belongs to " + OwnersOf(group) + ", not " + words[0];
      return false;
    }
  }
  if (options->command != Command::kSet) return true;
  for (const int required : {kOptAddr, kOptServerPort, kOptState}) {
    if (std::find(given.begin(), given.end(), required) == given.end()) {
      *error = "set needs " + OptionName(required);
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
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> words;
  std::vector<int> given;  // the codes of the options, in their order
  for (std::size_t at = 0; at < args.size();) {
    if (!IsOptionArgument(args[at])) {
      words.push_back(args[at++]);
      continue;
    }
    ScannedOption scanned;
    if (!ScanOption(args, at, &scanned, error)) return false;
    if (scanned.code == kOptHelp || scanned.code == kOptVersion) {
      options->command = scanned.code == kOptHelp ? Command::kHelp : Command::kVersion;
      return true;
    }
    if (!ApplyOption(scanned, options, error)) return false;
    given.push_back(scanned.code);
    at += scanned.arguments;
  }
  return CheckShape(words, given, options, error);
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
         "       regctl [--admin HOST:PORT] [--token T] watch [--prefix P] [--json]\n"
         "       regctl --help | --version\n"
         "\n"
         "Talks to the registration service at H:P (default 127.0.0.1:7500).\n"
         "  set   reports the state of server NAME: its address A, its port N, its state\n"
         "        word S (\"OPEN\" makes lookups succeed) and the time T in Unix seconds\n"
         "        (default: now). Prints the service's result, res=1.\n"
         "  get   looks server NAME up and prints the service's answer (JSON).\n"
         "\n"
         "list, del, stats and watch talk to the service's admin interface at\n"
         "HOST:PORT (default 127.0.0.1:7501; an IPv6 address in brackets,\n"
         "[::1]:7501) with the token T (default: the environment's REGCTL_TOKEN).\n"
         "  list   prints the servers, those whose name starts with P with --prefix, as\n"
         "         a table: NAME, STATE, ADDR, PORT and AGE, the time since the last\n"
         "         report. --json prints the service's answer as received instead.\n"
         "  del    removes server NAME and prints its record (JSON).\n"
         "  stats  prints the service's main counters, one per line.\n"
         "  watch  follows the changes, of the servers whose name starts with P with\n"
         "         --prefix, until Ctrl+C: one line per record of the first snapshot,\n"
         "         \"ID snapshot NAME ADDR:PORT STATE\", then one per change, \"ID put\n"
         "         NAME ADDR:PORT STATE\", \"ID delete NAME\" or \"ID expire NAME\", ID\n"
         "         the registry's revision. --json prints one JSON object per event,\n"
         "         {\"id\":ID,\"event\":\"put\",\"data\":{...}}, instead.\n"
         "\n"
         "Options come before or after the command, as --name value or --name=value.\n"
         "\n"
         "Exit status: 0 on success (set answered res=1, get found NAME \"OPEN\",\n"
         "watch ended by Ctrl+C); 1 when get answers \"server not found\" or \"server\n"
         "not ready\" (or set is answered with a res other than 1), or del finds no\n"
         "server NAME; 2 on a usage, connection or protocol error (watch: also when\n"
         "the connection is lost), or when the admin interface refuses the token or\n"
         "answers with another failing status (one line on standard error).\n";
}

}  // namespace regctl
