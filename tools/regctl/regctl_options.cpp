#include "regctl_options.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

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

bool IsSetFlag(const std::string& name) {
  return name == "--addr" || name == "--server-port" || name == "--state" || name == "--time";
}

bool CheckShape(const std::vector<std::string>& words, const std::vector<Flag>& flags,
                Options* options, std::string* error) {
  if (words.empty()) {
    *error = "no command: use set or get (regctl --help)";
    return false;
  }
  if (words[0] == "set") {
    options->command = Command::kSet;
  } else if (words[0] == "get") {
    options->command = Command::kGet;
  } else {
    *error = "unknown command " + words[0] + ": use set or get";
    return false;
  }
  if (words.size() != 2) {
    *error = words[0] + " takes exactly one NAME";
    return false;
  }
  options->name = words[1];
  if (options->command == Command::kGet) {
    for (const Flag& flag : flags)
      if (IsSetFlag(flag.name)) {
        *error = flag.name + " belongs to set, not get";
        return false;
      }
    return true;
  }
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
  std::vector<std::string> words;
  std::vector<Flag> flags;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      options->command = Command::kHelp;
      return true;
    }
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      Flag flag;
      if (!TakeFlag(argc, argv, &i, &flag, error) || !ApplyFlag(flag, options, error)) return false;
      flags.push_back(flag);
    } else {
      words.push_back(arg);
    }
  }
  return CheckShape(words, flags, options, error);
}

const char* UsageText() {
  return "usage: regctl [--host H] [--port P] set NAME --addr A --server-port N --state S "
         "[--time T]\n"
         "       regctl [--host H] [--port P] get NAME\n"
         "       regctl --help\n"
         "\n"
         "Talks to the registration service at H:P (default 127.0.0.1:7500).\n"
         "  set   reports the state of server NAME: its address A, its port N, its state\n"
         "        word S (\"OPEN\" makes lookups succeed) and the time T in Unix seconds\n"
         "        (default: now). Prints the service's result, res=1.\n"
         "  get   looks server NAME up and prints the service's answer (JSON).\n"
         "\n"
         "Exit status: 0 on success (set answered res=1, get found NAME \"OPEN\");\n"
         "1 when get answers \"server not found\" or \"server not ready\" (or set is\n"
         "answered with a res other than 1);\n"
         "2 on a usage, connection or protocol error (one line on standard error).\n";
}

}  // namespace regctl
