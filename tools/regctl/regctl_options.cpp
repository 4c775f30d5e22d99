#include "regctl_options.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "admin_client.h"
#include "reg_client.h"
#include "standard_options.h"
#include "text/host_port.h"

namespace regctl {

namespace {

constexpr long long kMaxPort = 65535;
// The largest uint32_t, the type ApplyOption casts the time to.
constexpr long long kMaxTime = 4294967295LL;

// Whole-text decimal conversion within [low, high].
bool ParseNumber(const std::string& text, long long low, long long high, long long* out) {
  // strtoll turns empty text into 0 without an error, which would pass wherever low is 0.
  if (text.empty()) return false;
  // strtoll leaves errno alone on success, so an older error has to be cleared or the test below
  // would refuse a good number. An overflow sets it to ERANGE.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // *end is '\0' only when the whole text was used: "80x" stops at the x and is refused. On
  // failure *out keeps its old value.
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

enum OptionCode {
  kOptHelp = 'h',
  kOptVersionShort = 'V',
  kOptOutputShort = 'o',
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
  kOptEndpoints,
  kOptTimeout,
  kOptOutput,
  kOptSince,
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
    {"endpoints", required_argument, nullptr, kOptEndpoints},
    {"timeout", required_argument, nullptr, kOptTimeout},
    {"output", required_argument, nullptr, kOptOutput},
    {"since", required_argument, nullptr, kOptSince},
    tool_options::HelpOption(kOptHelp),
    tool_options::VersionOption(kOptVersion),
    {nullptr, 0, nullptr, 0},
};

// "+": getopt stops at a word instead of moving it; -h, -V and -o are the
// short forms of --help, --version and --output.
constexpr const char kShortOptions[] = "+hVo:";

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

// The code must be in kLongOptions, because FindByCode's result is used without a null check.
// CheckShape passes codes that a scan has returned or constants listed in the table.
std::string OptionName(int code) { return std::string("--") + FindByCode(code)->name; }

// The long option a short one stands for.
int LongCode(int code) {
  switch (code) {
    case kOptVersionShort:
      return kOptVersion;
    case kOptOutputShort:
      return kOptOutput;
    default:
      break;
  }
  return code;
}

// What getopt_long is given: "--" and a name, or a short option alone. Any
// other argument is a word of the command.
bool IsOptionArgument(const std::string& arg) {
  return (arg.size() > 2 && arg.compare(0, 2, "--") == 0) || arg == "-h" || arg == "-V" ||
         arg == "-o";
}

// The option as an error names it: -o when written so, else its long name.
std::string WrittenName(const std::string& arg) {
  return arg == "-o" ? arg : arg.substr(0, arg.find('='));
}

struct ScannedOption {
  int code = 0;
  std::string name;  // as written: "--output", "-o"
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
  const std::string name = WrittenName(arg);
  const option* entry =
      arg.compare(0, 2, "--") != 0 ? FindByCode(LongCode(arg[1])) : FindLongOption(name.substr(2));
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
  if (LongCode(code) != entry->val) {
    *error = entry->has_arg == no_argument ? "--" + std::string(entry->name) + " takes no value"
                                           : "option " + name + " needs a value";
    return false;
  }
  scanned->code = LongCode(code);
  scanned->name = name;
  scanned->value = optarg != nullptr ? optarg : "";
  scanned->arguments = static_cast<std::size_t>(optind - 1);
  return true;
}

// Whole-text decimal seconds, fractions allowed, in (0, kMaxTimeoutSeconds]:
// digits and one point only, so that none of strtod's other forms (hex,
// exponents, "inf") passes.
bool ParseSeconds(const std::string& text, double* out) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) ||
      text.find_first_not_of("0123456789.") != std::string::npos ||
      std::count(text.begin(), text.end(), '.') > 1)
    return false;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !(value > 0) || value > kMaxTimeoutSeconds) return false;
  *out = value;
  return true;
}

// H:P,H:P,... each as --admin takes it, none empty.
bool ParseEndpoints(const std::string& text, std::vector<HostPort>* out) {
  std::vector<HostPort> endpoints;
  for (std::size_t begin = 0;;) {
    const std::size_t comma = text.find(',', begin);
    HostPort endpoint;
    if (!ParseHostPort(std::string_view(text).substr(begin, comma - begin), &endpoint))
      return false;
    endpoints.push_back(endpoint);
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  *out = std::move(endpoints);
  return true;
}

bool ApplyAddress(const ScannedOption& scanned, Options* options, std::string* error) {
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
    case kOptEndpoints:
      if (!ParseEndpoints(value, &options->endpoints)) {
        *error = "--endpoints must be HOST:PORT[,HOST:PORT...], each as --admin takes it, not '" +
                 value + "'";
        return false;
      }
      return true;
    default:
      break;
  }
  // The service's own reading of its `admin` key, so that the key's value
  // can be given here as it is.
  HostPort admin;
  if (!ParseHostPort(value, &admin)) {
    *error =
        "--admin must be HOST:PORT or [IPv6]:PORT, the port from 1 to 65535, not '" + value + "'";
    return false;
  }
  options->admin_host = admin.host;
  options->admin_port = admin.port;
  return true;
}

bool ApplyReport(const ScannedOption& scanned, Options* options, std::string* error) {
  const std::string& value = scanned.value;
  long long number = 0;
  switch (scanned.code) {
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
      options->has_state = true;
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

bool ApplyOption(const ScannedOption& scanned, Options* options, std::string* error) {
  const std::string& value = scanned.value;
  long long number = 0;
  switch (scanned.code) {
    case kOptHost:
    case kOptPort:
    case kOptEndpoints:
    case kOptAdmin:
      return ApplyAddress(scanned, options, error);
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
    case kOptSince:
      // A revision is what the stream numbers its events with: the largest
      // the service can reach still fits.
      if (!ParseNumber(value, 0, std::numeric_limits<long long>::max(), &number)) {
        *error = "--since must be a revision, a number from 0, not '" + value + "'";
        return false;
      }
      options->since = std::to_string(number);
      return true;
    case kOptJson:
      options->json = true;
      return true;
    case kOptOutput:
      if (value != "json" && value != "table") {
        *error = scanned.name + " must be json or table, not '" + value + "'";
        return false;
      }
      options->json = value == "json";
      return true;
    case kOptTimeout:
      if (!ParseSeconds(value, &options->timeout_seconds)) {
        *error = "--timeout must be seconds above 0 and at most 3600, not '" + value + "'";
        return false;
      }
      return true;
    default:
      break;
  }
  return ApplyReport(scanned, options, error);
}

// The commands an option belongs to; it is refused with any other.
enum class OptionGroup { kService, kReport, kState, kAdmin, kListing, kSince, kEvery };

OptionGroup GroupOf(int code) {
  switch (code) {
    case kOptHost:
    case kOptPort:
    case kOptEndpoints:
      return OptionGroup::kService;
    case kOptAdmin:
    case kOptToken:
      return OptionGroup::kAdmin;
    case kOptPrefix:
      return OptionGroup::kListing;
    case kOptState:
      return OptionGroup::kState;
    case kOptSince:
      return OptionGroup::kSince;
    case kOptJson:
    case kOptOutput:
    case kOptTimeout:
      return OptionGroup::kEvery;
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
    case OptionGroup::kState:
      return "set and list";
    case OptionGroup::kAdmin:
      return "show, list, del, stats and watch";
    case OptionGroup::kSince:
      return "watch";
    case OptionGroup::kListing:
    case OptionGroup::kEvery:
      break;
  }
  return "list and watch";
}

bool IsAdminCommand(Command command) {
  return command == Command::kShow || command == Command::kList || command == Command::kDel ||
         command == Command::kStats || command == Command::kWatch;
}

bool Accepts(Command command, OptionGroup group) {
  switch (group) {
    case OptionGroup::kService:
      return command == Command::kSet || command == Command::kGet;
    case OptionGroup::kReport:
      return command == Command::kSet;
    case OptionGroup::kState:
      return command == Command::kSet || command == Command::kList;
    case OptionGroup::kAdmin:
      return IsAdminCommand(command);
    case OptionGroup::kSince:
      return command == Command::kWatch;
    case OptionGroup::kEvery:
      return true;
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
    {"show", Command::kShow, true},    {"list", Command::kList, false},
    {"del", Command::kDel, true},      {"stats", Command::kStats, false},
    {"watch", Command::kWatch, false}, {"version", Command::kVersion, false},
};

constexpr const char* kCommandWords = "set, get, show, list, del, stats, watch or version";

bool TakeCommand(const std::vector<std::string>& words, Options* options, std::string* error) {
  if (words.empty()) {
    *error = std::string("no command: use ") + kCommandWords + " (regctl --help)";
    return false;
  }
  const CommandWord* found =
      std::find_if(std::begin(kCommands), std::end(kCommands),
                   [&](const CommandWord& command) { return words[0] == command.word; });
  if (found == std::end(kCommands)) {
    *error = "unknown command " + words[0] + ": use " + kCommandWords;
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

bool Given(const std::vector<int>& given, int code) {
  return std::find(given.begin(), given.end(), code) != given.end();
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
  if (Given(given, kOptEndpoints) && (Given(given, kOptHost) || Given(given, kOptPort))) {
    *error = "--endpoints takes the place of --host and --port: give one or the other";
    return false;
  }
  if (options->command != Command::kSet) return true;
  for (const int required : {kOptAddr, kOptServerPort, kOptState}) {
    if (!Given(given, required)) {
      *error = "set needs " + OptionName(required);
      return false;
    }
  }
  return true;
}

// Applies the variable `text` as the option `code` would be, unless the
// command line gave that option or the command does not take it.
bool ApplyVariable(const char* variable, const char* text, int code, const std::vector<int>& given,
                   Options* options, std::string* error) {
  if (text == nullptr || Given(given, code) || !Accepts(options->command, GroupOf(code)))
    return true;
  ScannedOption scanned;
  scanned.code = code;
  scanned.name = OptionName(code);
  scanned.value = text;
  if (ApplyOption(scanned, options, error)) return true;
  *error = std::string(variable) + ": " + *error;
  return false;
}

bool ApplyEnvironment(const Environment& environment, const std::vector<int>& given,
                      Options* options, std::string* error) {
  if (!ApplyVariable("REGCTL_ADMIN", environment.admin, kOptAdmin, given, options, error))
    return false;
  if (!ApplyVariable("REGCTL_HOST", environment.host, kOptHost, given, options, error) ||
      !ApplyVariable("REGCTL_PORT", environment.port, kOptPort, given, options, error))
    return false;
  // The command line's --host or --port names the one service to use.
  if (Given(given, kOptHost) || Given(given, kOptPort)) return true;
  return ApplyVariable("REGCTL_ENDPOINTS", environment.endpoints, kOptEndpoints, given, options,
                       error);
}

}  // namespace

bool ParseCommandLine(int argc, const char* const* argv, const Environment& environment,
                      Options* options, std::string* error) {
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
  return CheckShape(words, given, options, error) &&
         ApplyEnvironment(environment, given, options, error);
}

bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
  return ParseCommandLine(argc, argv, Environment{}, options, error);
}

bool IsSendableToken(const std::string& token) {
  // Empty text passes, which RunAdmin relies on when the variable is unset. The space and 0x7F are
  // both excluded, and bytes from 0x80 up fail whether char is signed or not.
  return std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < '\x7F'; });
}

}  // namespace regctl
