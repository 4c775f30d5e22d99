// regctl's command line: every form it accepts, read into the options, and
// every form it refuses, with the one line it then prints. Each command
// line is parsed on its own, one after another in one process, as the
// tool's parser must allow.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "regctl_options.h"
#include "text/host_port.h"

namespace {

using regctl::Command;
using regctl::Options;

const char* CommandName(Command command) {
  switch (command) {
    case Command::kHelp:
      return "help";
    case Command::kVersion:
      return "version";
    case Command::kSet:
      return "set";
    case Command::kGet:
      return "get";
    case Command::kShow:
      return "show";
    case Command::kList:
      return "list";
    case Command::kDel:
      return "del";
    case Command::kStats:
      return "stats";
    case Command::kWatch:
      break;
  }
  return "watch";
}

// Every field, so that a row shows what an option did and that it did
// nothing else.
std::string Describe(const Options& options) {
  std::string text = CommandName(options.command);
  text += " name=" + options.name;
  text += " service=" + options.host + ":" + std::to_string(options.port);
  text += " addr=" + options.addr + " server_port=" + std::to_string(options.server_port);
  text += " state=" + options.state;
  text += " time=" + (options.has_time ? std::to_string(options.time) : std::string("-"));
  text += " admin=" + options.admin_host + ":" + std::to_string(options.admin_port);
  text += " token=" + (options.has_token ? options.token : std::string("-"));
  text += " prefix=" + options.prefix + " json=" + (options.json ? "1" : "0");
  return text;
}

// The fields the options added later, apart so that the rows above them
// stay as they were: each row of those checks that these keep their
// defaults.
std::string DescribeMore(const Options& options) {
  std::string text = "endpoints=";
  for (const HostPort& endpoint : options.endpoints)
    text += "[" + endpoint.host + "]:" + std::to_string(endpoint.port) + ",";
  text += " has_state=" + std::string(options.has_state ? "1" : "0");
  text += " since=" + options.since;
  char timeout[32];
  std::snprintf(timeout, sizeof(timeout), "%g", options.timeout_seconds);
  text += std::string(" timeout=") + timeout;
  return text;
}

constexpr const char* kDefaultMore = "endpoints= has_state=0 since= timeout=5";

bool Parse(const std::vector<const char*>& args, Options* options, std::string* error,
           const regctl::Environment& environment = {}) {
  std::vector<const char*> argv = {"regctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return regctl::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), environment, options,
                                  error);
}

// The defaults every row below starts from.
constexpr const char* kService = " service=127.0.0.1:7500";
constexpr const char* kReport = " addr= server_port=0 state= time=-";
constexpr const char* kAdmin = " admin=127.0.0.1:7501 token=-";
constexpr const char* kListing = " prefix= json=0";

std::string Plain(const char* command, const char* name) {
  return std::string(command) + " name=" + name + kService + kReport + kAdmin + kListing;
}

struct AcceptedCase {
  const char* label;
  std::vector<const char*> args;
  std::string options;              // Describe() of the result
  std::string more = kDefaultMore;  // DescribeMore() of it
};

TEST(RegctlOptions, ReadsEveryAcceptedForm) {
  const std::vector<AcceptedCase> cases = {
      {"get", {"get", "zone1"}, Plain("get", "zone1")},
      {"service options before the command",
       {"--host", "h", "--port", "7600", "get", "z"},
       std::string("get name=z service=h:7600") + kReport + kAdmin + kListing},
      {"service options after it, with =",
       {"get", "z", "--host=h", "--port=7600"},
       std::string("get name=z service=h:7600") + kReport + kAdmin + kListing},
      {"set with options between its words",
       {"set", "--addr", "10.0.0.7", "z", "--server-port", "7001", "--state", "OPEN", "--time",
        "5"},
       std::string("set name=z") + kService + " addr=10.0.0.7 server_port=7001 state=OPEN time=5" +
           kAdmin + kListing,
       "endpoints= has_state=1 since= timeout=5"},
      {"set at the bounds of its numbers",
       {"set", "z", "--addr=a", "--server-port=0", "--state=", "--time=4294967295"},
       std::string("set name=z") + kService + " addr=a server_port=0 state= time=4294967295" +
           kAdmin + kListing,
       "endpoints= has_state=1 since= timeout=5"},
      {"the highest ports",
       {"--port=65535", "set", "z", "--addr", "a", "--server-port", "65535", "--state", "s"},
       std::string("set name=z service=127.0.0.1:65535 addr=a server_port=65535 state=s time=-") +
           kAdmin + kListing,
       "endpoints= has_state=1 since= timeout=5"},
      {"a value that starts with dashes is the value",
       {"get", "z", "--host", "--port"},
       std::string("get name=z service=--port:7500") + kReport + kAdmin + kListing},
      {"-h as a value",
       {"--host", "-h", "get", "z"},
       std::string("get name=z service=-h:7500") + kReport + kAdmin + kListing},
      {"the last of a repeated option counts",
       {"--port", "1", "--port", "2", "get", "z"},
       std::string("get name=z service=127.0.0.1:2") + kReport + kAdmin + kListing},
      {"an empty value after =",
       {"--host=", "get", "z"},
       std::string("get name=z service=:7500") + kReport + kAdmin + kListing},
      {"a NAME with one dash", {"get", "-zone"}, Plain("get", "-zone")},
      {"a NAME of one dash", {"get", "-"}, Plain("get", "-")},
      {"a NAME of two dashes", {"get", "--"}, Plain("get", "--")},
      {"-h glued to more is a word", {"get", "-hx"}, Plain("get", "-hx")},
      {"the admin interface and a token with =",
       {"--admin", "admin.example:8080", "--token=a=b", "stats"},
       std::string("stats name=") + kService + kReport + " admin=admin.example:8080 token=a=b" +
           kListing},
      {"IPv6 in brackets",
       {"del", "x", "--admin=[::1]:7502"},
       std::string("del name=x") + kService + kReport + " admin=::1:7502 token=-" + kListing},
      {"IPv6 without brackets, the port after the last colon",
       {"--admin", "fe80::1:7502", "stats"},
       std::string("stats name=") + kService + kReport + " admin=fe80::1:7502 token=-" + kListing},
      {"an empty token",
       {"--token=", "stats"},
       std::string("stats name=") + kService + kReport + " admin=127.0.0.1:7501 token=" + kListing},
      {"list's own options",
       {"list", "--prefix", "zone", "--json"},
       std::string("list name=") + kService + kReport + kAdmin + " prefix=zone json=1"},
      {"watch with its options",
       {"--admin=h:1", "watch", "--prefix=eu-", "--json", "--token", "t"},
       std::string("watch name=") + kService + kReport + " admin=h:1 token=t prefix=eu- json=1"},
      {"--json before the command",
       {"--json", "list"},
       std::string("list name=") + kService + kReport + kAdmin + " prefix= json=1"},
      {"--help", {"--help"}, Plain("help", "")},
      {"-h", {"-h"}, Plain("help", "")},
      {"--help after a command", {"get", "z", "--help"}, Plain("help", "")},
      {"--help after an unknown command", {"frob", "--help"}, Plain("help", "")},
      {"--help before a bad option", {"--help", "--port", "abc"}, Plain("help", "")},
      {"--version", {"--version"}, Plain("version", "")},
      {"--version after a command", {"list", "--version"}, Plain("version", "")},
      {"the first of --help and --version", {"--version", "--help"}, Plain("version", "")},
      {"-V", {"-V"}, Plain("version", "")},
      {"the version command", {"version"}, Plain("version", "")},
      {"show", {"show", "zone1"}, Plain("show", "zone1")},
      {"show with the admin options",
       {"show", "z", "--admin=h:1", "--token=t"},
       std::string("show name=z") + kService + kReport + " admin=h:1 token=t" + kListing},
      {"-o json on set",
       {"set", "z", "--addr=a", "--server-port=1", "--state=s", "-o", "json"},
       std::string("set name=z") + kService + " addr=a server_port=1 state=s time=-" + kAdmin +
           " prefix= json=1",
       "endpoints= has_state=1 since= timeout=5"},
      {"--output=table after --json", {"get", "z", "--json", "--output=table"}, Plain("get", "z")},
      {"-o json on stats",
       {"-o", "json", "stats"},
       std::string("stats name=") + kService + kReport + kAdmin + " prefix= json=1"},
      {"--json on del",
       {"del", "z", "--json"},
       std::string("del name=z") + kService + kReport + kAdmin + " prefix= json=1"},
      {"--timeout in whole seconds",
       {"get", "z", "--timeout", "2"},
       Plain("get", "z"),
       "endpoints= has_state=0 since= timeout=2"},
      {"--timeout with a fraction, on an admin command",
       {"--timeout=0.25", "list"},
       Plain("list", ""),
       "endpoints= has_state=0 since= timeout=0.25"},
      {"--timeout at its bound",
       {"watch", "--timeout", "3600"},
       Plain("watch", ""),
       "endpoints= has_state=0 since= timeout=3600"},
      {"--endpoints",
       {"get", "z", "--endpoints", "a:1,[::1]:2,b:65535"},
       Plain("get", "z"),
       "endpoints=[a]:1,[::1]:2,[b]:65535, has_state=0 since= timeout=5"},
      {"one endpoint",
       {"--endpoints=a:1", "get", "z"},
       Plain("get", "z"),
       "endpoints=[a]:1, has_state=0 since= timeout=5"},
      {"list --state",
       {"list", "--state", "down", "--prefix", "eu-"},
       std::string("list name=") + kService + " addr= server_port=0 state=down time=-" + kAdmin +
           " prefix=eu- json=0",
       "endpoints= has_state=1 since= timeout=5"},
      {"list --state empty",
       {"list", "--state="},
       Plain("list", ""),
       "endpoints= has_state=1 since= timeout=5"},
      {"watch --since",
       {"watch", "--since", "42"},
       Plain("watch", ""),
       "endpoints= has_state=0 since=42 timeout=5"},
      {"--since in its plain form",
       {"watch", "--since=007"},
       Plain("watch", ""),
       "endpoints= has_state=0 since=7 timeout=5"},
  };
  for (const AcceptedCase& row : cases) {
    SCOPED_TRACE(row.label);
    Options options;
    std::string error;
    ASSERT_TRUE(Parse(row.args, &options, &error)) << error;
    EXPECT_EQ(Describe(options), row.options);
    EXPECT_EQ(DescribeMore(options), row.more);
  }
}

struct RefusedCase {
  const char* label;
  std::vector<const char*> args;
  const char* error;
};

TEST(RegctlOptions, RefusesEveryOtherFormWithOneLine) {
  const std::vector<RefusedCase> cases = {
      {"nothing",
       {},
       "no command: use set, get, show, list, del, stats, watch or version (regctl --help)"},
      {"an unknown command",
       {"frob"},
       "unknown command frob: use set, get, show, list, del, stats, watch or version"},
      {"get without NAME", {"get"}, "get takes exactly one NAME"},
      {"get with two", {"get", "a", "b"}, "get takes exactly one NAME"},
      {"del without NAME", {"del"}, "del takes exactly one NAME"},
      {"list with a NAME", {"list", "x"}, "list takes no NAME"},
      {"stats with a NAME", {"stats", "x"}, "stats takes no NAME"},
      {"an unknown option", {"get", "z", "--bogus", "v"}, "unknown option --bogus"},
      {"an unknown option with =", {"get", "z", "--bogus=v"}, "unknown option --bogus"},
      {"an unknown option last", {"get", "z", "--bogus"}, "unknown option --bogus"},
      {"no abbreviations", {"get", "z", "--ho", "h"}, "unknown option --ho"},
      {"dashes and = only", {"get", "z", "--=v"}, "unknown option --"},
      {"a missing value", {"get", "z", "--host"}, "option --host needs a value"},
      {"port zero",
       {"--port", "0", "get", "z"},
       "--port must be a number from 1 to 65535, not '0'"},
      {"port above",
       {"--port=65536", "get", "z"},
       "--port must be a number from 1 to 65535, not '65536'"},
      {"port empty", {"--port=", "get", "z"}, "--port must be a number from 1 to 65535, not ''"},
      {"port with letters",
       {"--port", "75x", "get", "z"},
       "--port must be a number from 1 to 65535, not '75x'"},
      {"server port negative",
       {"set", "z", "--addr", "a", "--state", "s", "--server-port", "-1"},
       "--server-port must be a number from 0 to 65535, not '-1'"},
      {"time past 32 bits",
       {"set", "z", "--addr", "a", "--state", "s", "--server-port", "1", "--time", "4294967296"},
       "--time must be Unix seconds from 0 to 4294967295, not '4294967296'"},
      {"admin without a port",
       {"--admin", "example", "list"},
       "--admin must be HOST:PORT or [IPv6]:PORT, the port from 1 to 65535, not 'example'"},
      {"admin port with a sign",
       {"--admin", "h:+80", "list"},
       "--admin must be HOST:PORT or [IPv6]:PORT, the port from 1 to 65535, not 'h:+80'"},
      {"admin port after a blank",
       {"--admin", "h: 80", "list"},
       "--admin must be HOST:PORT or [IPv6]:PORT, the port from 1 to 65535, not 'h: 80'"},
      {"admin port out of range",
       {"--admin", "h:65536", "list"},
       "--admin must be HOST:PORT or [IPv6]:PORT, the port from 1 to 65535, not 'h:65536'"},
      {"a token with a space",
       {"--token", "a b", "list"},
       "--token must be printable ASCII without spaces"},
      {"--json with a value", {"list", "--json=yes"}, "--json takes no value"},
      {"--help with a value", {"--help=yes"}, "--help takes no value"},
      {"--prefix on del",
       {"del", "x", "--prefix", "p"},
       "--prefix belongs to list and watch, not del"},
      {"-o without a value", {"stats", "-o"}, "option -o needs a value"},
      {"-o of another output", {"stats", "-o", "yaml"}, "-o must be json or table, not 'yaml'"},
      {"--output of another output",
       {"stats", "--output=JSON"},
       "--output must be json or table, not 'JSON'"},
      {"-o glued to its value is a word", {"stats", "-ojson"}, "stats takes no NAME"},
      {"--timeout zero",
       {"get", "z", "--timeout", "0"},
       "--timeout must be seconds above 0 and at most 3600, not '0'"},
      {"--timeout negative",
       {"get", "z", "--timeout=-1"},
       "--timeout must be seconds above 0 and at most 3600, not '-1'"},
      {"--timeout past its bound",
       {"get", "z", "--timeout=3600.5"},
       "--timeout must be seconds above 0 and at most 3600, not '3600.5'"},
      {"--timeout not a number",
       {"list", "--timeout", "5s"},
       "--timeout must be seconds above 0 and at most 3600, not '5s'"},
      {"--timeout in hex",
       {"list", "--timeout", "0x10"},
       "--timeout must be seconds above 0 and at most 3600, not '0x10'"},
      {"--timeout with an exponent",
       {"list", "--timeout", "1e2"},
       "--timeout must be seconds above 0 and at most 3600, not '1e2'"},
      {"--timeout of no digits",
       {"list", "--timeout", "inf"},
       "--timeout must be seconds above 0 and at most 3600, not 'inf'"},
      {"--endpoints with an empty one",
       {"get", "z", "--endpoints", "a:1,,b:2"},
       "--endpoints must be HOST:PORT[,HOST:PORT...], each as --admin takes it, not 'a:1,,b:2'"},
      {"--endpoints ending in a comma",
       {"get", "z", "--endpoints=a:1,"},
       "--endpoints must be HOST:PORT[,HOST:PORT...], each as --admin takes it, not 'a:1,'"},
      {"--endpoints without a port",
       {"get", "z", "--endpoints=a"},
       "--endpoints must be HOST:PORT[,HOST:PORT...], each as --admin takes it, not 'a'"},
      {"--endpoints with --host",
       {"get", "z", "--endpoints=a:1", "--host", "h"},
       "--endpoints takes the place of --host and --port: give one or the other"},
      {"--endpoints with --port",
       {"--port=7500", "set", "z", "--endpoints=a:1"},
       "--endpoints takes the place of --host and --port: give one or the other"},
      {"--endpoints on list",
       {"list", "--endpoints=a:1"},
       "--endpoints belongs to set and get, not list"},
      {"--state on get", {"get", "z", "--state=OPEN"}, "--state belongs to set and list, not get"},
      {"--since on list", {"list", "--since=1"}, "--since belongs to watch, not list"},
      {"--since not a number",
       {"watch", "--since", "abc"},
       "--since must be a revision, a number from 0, not 'abc'"},
      {"--since negative",
       {"watch", "--since=-1"},
       "--since must be a revision, a number from 0, not '-1'"},
      {"show without NAME", {"show"}, "show takes exactly one NAME"},
      {"version with a NAME", {"version", "x"}, "version takes no NAME"},
      {"--prefix on show",
       {"show", "x", "--prefix=p"},
       "--prefix belongs to list and watch, not show"},
      {"--port on list", {"--port", "7500", "list"}, "--port belongs to set and get, not list"},
      {"--port on watch", {"watch", "--port", "7500"}, "--port belongs to set and get, not watch"},
      {"--admin on get",
       {"--admin", "h:1", "get", "x"},
       "--admin belongs to show, list, del, stats and watch, not get"},
      {"watch with a NAME", {"watch", "x"}, "watch takes no NAME"},
      {"--addr on get", {"get", "x", "--addr", "a"}, "--addr belongs to set, not get"},
      {"set without --addr", {"set", "z"}, "set needs --addr"},
      {"set without --state",
       {"set", "z", "--addr", "a", "--server-port", "1"},
       "set needs --state"},
      {"an option error before --help",
       {"--port", "abc", "--help"},
       "--port must be a number from 1 to 65535, not 'abc'"},
  };
  for (const RefusedCase& row : cases) {
    SCOPED_TRACE(row.label);
    Options options;
    std::string error;
    ASSERT_FALSE(Parse(row.args, &options, &error)) << Describe(options);
    EXPECT_EQ(error, row.error);
  }
}

struct EnvironmentCase {
  const char* label;
  regctl::Environment environment;
  std::vector<const char*> args;
  std::string service;  // host:port, then the endpoints
  std::string admin;
};

// The variables fill in what the command line leaves out, for the commands
// whose options they stand for.
TEST(RegctlOptions, TheEnvironmentFillsWhatTheCommandLineLeavesOut) {
  auto env = [](const char* host, const char* port, const char* endpoints, const char* admin) {
    regctl::Environment environment;
    environment.host = host;
    environment.port = port;
    environment.endpoints = endpoints;
    environment.admin = admin;
    return environment;
  };
  const std::vector<EnvironmentCase> cases = {
      {"none",
       env(nullptr, nullptr, nullptr, nullptr),
       {"get", "z"},
       "127.0.0.1:7500 ",
       "127.0.0.1:7501"},
      {"host and port",
       env("h", "7600", nullptr, nullptr),
       {"get", "z"},
       "h:7600 ",
       "127.0.0.1:7501"},
      {"--port over REGCTL_PORT, REGCTL_HOST kept",
       env("h", "7600", nullptr, nullptr),
       {"get", "z", "--port=7700"},
       "h:7700 ",
       "127.0.0.1:7501"},
      {"--host over REGCTL_HOST",
       env("h", nullptr, nullptr, nullptr),
       {"--host=o", "get", "z"},
       "o:7500 ",
       "127.0.0.1:7501"},
      {"endpoints",
       env(nullptr, nullptr, "a:1,b:2", nullptr),
       {"get", "z"},
       "127.0.0.1:7500 a:1,b:2,",
       "127.0.0.1:7501"},
      {"--endpoints over REGCTL_ENDPOINTS",
       env(nullptr, nullptr, "a:1", nullptr),
       {"get", "z", "--endpoints=c:3"},
       "127.0.0.1:7500 c:3,",
       "127.0.0.1:7501"},
      {"--port sets REGCTL_ENDPOINTS aside",
       env(nullptr, nullptr, "a:1", nullptr),
       {"get", "z", "--port=7600"},
       "127.0.0.1:7600 ",
       "127.0.0.1:7501"},
      {"admin",
       env(nullptr, nullptr, nullptr, "[::1]:8000"),
       {"list"},
       "127.0.0.1:7500 ",
       "::1:8000"},
      {"--admin over REGCTL_ADMIN",
       env(nullptr, nullptr, nullptr, "h:8000"),
       {"--admin=o:9000", "stats"},
       "127.0.0.1:7500 ",
       "o:9000"},
      {"a peer command leaves REGCTL_ADMIN alone",
       env(nullptr, nullptr, nullptr, "not an address"),
       {"get", "z"},
       "127.0.0.1:7500 ",
       "127.0.0.1:7501"},
      {"an admin command leaves the peer variables alone",
       env("h", "bad", "bad", nullptr),
       {"list"},
       "127.0.0.1:7500 ",
       "127.0.0.1:7501"},
  };
  for (const EnvironmentCase& row : cases) {
    SCOPED_TRACE(row.label);
    Options options;
    std::string error;
    ASSERT_TRUE(Parse(row.args, &options, &error, row.environment)) << error;
    std::string service = options.host + ":" + std::to_string(options.port) + " ";
    for (const HostPort& endpoint : options.endpoints)
      service += endpoint.host + ":" + std::to_string(endpoint.port) + ",";
    EXPECT_EQ(service, row.service);
    EXPECT_EQ(options.admin_host + ":" + std::to_string(options.admin_port), row.admin);
  }
}

TEST(RegctlOptions, AVariableOutOfShapeIsNamedInTheError) {
  struct Row {
    regctl::Environment environment;
    std::vector<const char*> args;
    const char* error;
  };
  regctl::Environment port;
  port.port = "75x";
  regctl::Environment endpoints;
  endpoints.endpoints = "a:1,";
  regctl::Environment admin;
  admin.admin = "example";
  const Row rows[] = {
      {port, {"get", "z"}, "REGCTL_PORT: --port must be a number from 1 to 65535, not '75x'"},
      {endpoints,
       {"set", "z", "--addr=a", "--server-port=1", "--state=s"},
       "REGCTL_ENDPOINTS: --endpoints must be HOST:PORT[,HOST:PORT...], each as --admin takes "
       "it, not 'a:1,'"},
      {admin,
       {"watch"},
       "REGCTL_ADMIN: --admin must be HOST:PORT or [IPv6]:PORT, the port from 1 to 65535, not "
       "'example'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    Options options;
    std::string error;
    EXPECT_FALSE(Parse(row.args, &options, &error, row.environment));
    EXPECT_EQ(error, row.error);
  }
}

// The service's `admin` key and --admin read one text alike, so that the
// key's value can be handed to the tool as it is.
TEST(RegctlOptions, AdminTakesExactlyWhatTheServicesAdminKeyTakes) {
  const char* const texts[] = {
      "127.0.0.1:7501", "[::1]:7501", "::1:7501",    "fe80::1:7501", "[fe80::1%eth0]:65535",
      "host:08080",     "host:",      "host:0",      "host:65536",   "host:+80",
      "host: 80",       "host:80 ",   "host:000080", "[::1]",        "[::1]:",
      "[[::1]]:80",     "a]b:80",     "[::1:7501",   ":7501",        "7501",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    HostPort key;
    const bool service_takes = ParseHostPort(text, &key);
    Options options;
    std::string error;
    ASSERT_EQ(Parse({"--admin", text, "stats"}, &options, &error), service_takes) << error;
    if (!service_takes) continue;
    EXPECT_EQ(options.admin_host, key.host);
    EXPECT_EQ(options.admin_port, key.port);
  }
}

}  // namespace
