#include "bench_options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "standard_options.h"

namespace regbench {
namespace {

// The integer limits reach the user through ParseInt's message, which prints both ends of the
// range.
constexpr int kMaxConns = 100000;
constexpr int kMaxPipeline = 65536;
constexpr int kMaxKeys = 1000000;
constexpr int kMaxThreads = 256;
constexpr int kMaxPort = 65535;
// One day. ParseSeconds words this limit by hand, so its message must change with the value.
constexpr double kMaxDurationSeconds = 86400;
// ParsePrefix repeats this number in its message, so change both together.
constexpr size_t kMaxPrefixBytes = 200;

enum OptionCode {
  kOptHost = 1000,
  kOptPort,
  kOptConns,
  kOptPipeline,
  kOptDuration,
  kOptOp,
  kOptKeys,
  kOptThreads,
  kOptCheck,
  kOptPrefix,
  kOptProto,
  kOptNames,
  kOptPreload,
  kOptJson,
  kOptHistogram,
  kOptServerPid,
  kOptHelp = 'h',
  kOptVersion = 'V',
};

// A leading ':' makes a missing value ':' rather than '?', so that the two
// are told apart; -h and -V are --help and --version.
constexpr const char kShortOptions[] = ":hV";

// With a null flag pointer, getopt_long returns the last field of the row. A new option takes a
// code, a row here, a case in ApplyOption and a line in PrintUsage. The zero row must stay last,
// as it ends the table.
const option kLongOptions[] = {
    {"host", required_argument, nullptr, kOptHost},
    {"port", required_argument, nullptr, kOptPort},
    {"conns", required_argument, nullptr, kOptConns},
    {"pipeline", required_argument, nullptr, kOptPipeline},
    {"duration", required_argument, nullptr, kOptDuration},
    {"op", required_argument, nullptr, kOptOp},
    {"keys", required_argument, nullptr, kOptKeys},
    {"threads", required_argument, nullptr, kOptThreads},
    {"check", required_argument, nullptr, kOptCheck},
    {"prefix", required_argument, nullptr, kOptPrefix},
    {"proto", required_argument, nullptr, kOptProto},
    {"names", required_argument, nullptr, kOptNames},
    {"preload", required_argument, nullptr, kOptPreload},
    {"json", no_argument, nullptr, kOptJson},
    {"histogram", required_argument, nullptr, kOptHistogram},
    {"server-pid", required_argument, nullptr, kOptServerPid},
    tool_options::HelpOption(kOptHelp),
    tool_options::VersionOption(kOptVersion),
    {nullptr, 0, nullptr, 0},
};

// The result is false in every case, so a parser can report and fail in one return statement. Port
// 70000 prints "regbench: --port 70000: expected an integer from 1 to 65535 (see --help)".
bool Refuse(const char* name, const char* value, const char* why) {
  std::fprintf(stderr, "regbench: --%s %s: %s (see --help)\n", name, value, why);
  return false;
}

// The whole text must be a decimal integer in [low, high].
bool ParseInt(const char* name, const char* text, int low, int high, int& out) {
  // strtol reports overflow through errno and does not clear it on success, so a leftover value
  // would refuse a good number.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // end == text catches text without digits, and *end catches anything after them, as in "80x".
  // The range is checked while the value is still a long, before the cast could cut it.
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
    char range[64];
    std::snprintf(range, sizeof(range), "expected an integer from %d to %d", low, high);
    return Refuse(name, text, range);
  }
  out = static_cast<int>(value);
  return true;
}

bool ParseSeconds(const char* text, double& out) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // Written as !(value > 0) so that "nan", which strtod accepts, fails too; "inf" fails at the
  // upper limit. "0.25" passes, "0" and "5s" do not.
  if (end == text || *end != '\0' || !(value > 0) || value > kMaxDurationSeconds) {
    return Refuse("duration", text, "expected seconds above 0, at most one day");
  }
  out = value;
  return true;
}

// A word of a fixed set, each standing for one value of E.
template <typename E>
struct Choice {
  const char* word;
  E value;
};

// N is deduced from the array, so a table can grow without a count to maintain. The comparison is
// exact: "get" matches, "GET" and "ge" do not. Without a match, out keeps its value.
template <typename E, size_t N>
bool ParseChoice(const char* name, const char* text, const Choice<E> (&choices)[N],
                 const char* expected, E& out) {
  for (const Choice<E>& choice : choices) {
    if (std::strcmp(text, choice.word) == 0) {
      out = choice.value;
      return true;
    }
  }
  return Refuse(name, text, expected);
}

// The words of these tables stand again in ApplyOption's messages and in PrintUsage, so a new one
// has to be added there as well.
constexpr Choice<OpMode> kOps[] = {
    {"get", OpMode::kGet}, {"set", OpMode::kSet}, {"mix", OpMode::kMix}, {"idle", OpMode::kIdle}};
constexpr Choice<CheckMode> kChecks[] = {{"full", CheckMode::kFull},
                                         {"result", CheckMode::kResult}};
constexpr Choice<Protocol> kProtocols[] = {{"frame", Protocol::kFrame}, {"resp", Protocol::kResp}};
constexpr Choice<NameScheme> kNameSchemes[] = {{"plain", NameScheme::kPlain},
                                               {"cluster", NameScheme::kCluster}};
constexpr Choice<PreloadMode> kPreloads[] = {{"report", PreloadMode::kReport},
                                             {"lookup", PreloadMode::kLookup},
                                             {"none", PreloadMode::kNone}};

// The names go into JSON text unescaped and are compared byte for byte with
// the service's answer, so they keep to characters JSON never escapes.
bool ParsePrefix(const char* text, std::string& out) {
  const size_t length = std::strlen(text);
  if (length == 0 || length > kMaxPrefixBytes) {
    return Refuse("prefix", text, "expected 1 to 200 characters");
  }
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    // The first character outside the set refuses the whole prefix, for example a space, a quote
    // or a slash.
    if (!plain) return Refuse("prefix", text, "expected letters, digits, '-', '_' or '.'");
  }
  out = text;
  return true;
}

bool ApplyOption(int code, const char* value, BenchOptions& options) {
  switch (code) {
    case kOptHost:
      options.host = value;
      return true;
    case kOptPort:
      return ParseInt("port", value, 1, kMaxPort, options.port);
    case kOptConns:
      return ParseInt("conns", value, 1, kMaxConns, options.conns);
    case kOptPipeline:
      return ParseInt("pipeline", value, 1, kMaxPipeline, options.pipeline);
    case kOptDuration:
      return ParseSeconds(value, options.duration_seconds);
    case kOptOp:
      return ParseChoice("op", value, kOps, "expected get, set, mix or idle", options.op);
    case kOptKeys:
      return ParseInt("keys", value, 1, kMaxKeys, options.keys);
    case kOptThreads:
      return ParseInt("threads", value, 1, kMaxThreads, options.threads);
    case kOptCheck:
      return ParseChoice("check", value, kChecks, "expected full or result", options.check);
    case kOptPrefix:
      return ParsePrefix(value, options.prefix);
    case kOptProto:
      return ParseChoice("proto", value, kProtocols, "expected frame or resp", options.protocol);
    case kOptNames:
      return ParseChoice("names", value, kNameSchemes, "expected plain or cluster", options.names);
    case kOptPreload:
      return ParseChoice("preload", value, kPreloads, "expected report, lookup or none",
                         options.preload);
    case kOptJson:
      options.json = true;
      return true;
    case kOptHistogram:
      options.histogram_path = value;
      return true;
    case kOptServerPid:
      return ParseInt("server-pid", value, 1, INT_MAX, options.server_pid);
    case kOptHelp:
      options.help = true;
      return true;
    case kOptVersion:
      options.version = true;
      return true;
    default:
      break;
  }
  return false;  // not one of ours: NameBadOption has named it
}

// Names the option getopt_long stopped at, as regctl does: with the name as
// written, never getopt's own wording, which differs between C libraries.
void NameBadOption(int code, char** argv) {
  const std::string written = argv[optind - 1];
  if (written.compare(0, 2, "--") != 0) {
    // Short options are letters alone: the one getopt did not know is optopt.
    std::fprintf(stderr, "regbench: unknown option -%c (see --help)\n", optopt);
    return;
  }
  const std::string name = written.substr(0, written.find('='));
  const bool known = std::any_of(std::begin(kLongOptions), std::end(kLongOptions) - 1,
                                 [&](const option& entry) { return name.substr(2) == entry.name; });
  if (!known)
    std::fprintf(stderr, "regbench: unknown option %s (see --help)\n", name.c_str());
  else if (code == ':')
    std::fprintf(stderr, "regbench: option %s needs a value (see --help)\n", name.c_str());
  else
    std::fprintf(stderr, "regbench: %s takes no value (see --help)\n", name.c_str());
}

}  // namespace

bool ParseBenchOptions(int argc, char** argv, BenchOptions& options) {
  tool_options::RestartOptionScan();
  opterr = 0;
  int code;
  while ((code = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
    if (code == '?' || code == ':') {
      NameBadOption(code, argv);
      return false;
    }
    if (!ApplyOption(code, optarg, options)) return false;
  }
  if (optind < argc) {
    std::fprintf(stderr, "regbench: unexpected argument '%s' (see --help)\n", argv[optind]);
    return false;
  }
  if (options.threads == 0) options.threads = std::min(options.conns, kDefaultMaxThreads);
  options.threads = std::min(options.threads, options.conns);
  return true;
}

void PrintUsage(std::FILE* out) {
  std::fputs(
      "usage: regbench [options]\n"
      "Load generator for the registration service. It first reports KEYS server\n"
      "names (PREFIX0, PREFIX1, ...) as OPEN, then keeps PIPELINE requests in\n"
      "flight on each of CONNS connections for the duration, checks every reply,\n"
      "and prints ops/s, latency percentiles and the number of errors.\n"
      "The reported names stay in the service's registry until it restarts.\n"
      "\n"
      "  --host HOST      service address or host name (default 127.0.0.1)\n"
      "  --port N         service port (default 7500)\n"
      "  --conns N        connections (default 1)\n"
      "  --pipeline N     requests in flight on each connection (default 1)\n"
      "  --duration S     measured seconds, fractions allowed (default 5)\n"
      "  --op get|set|mix|idle\n"
      "                   lookups, state reports, one report in ten, or one\n"
      "                   lookup per connection that then stays idle (default get)\n"
      "  --keys N         server names to report and look up (default 1000)\n"
      "  --threads N      client threads, each with its own share of the\n"
      "                   connections (default: one per connection, at most 4)\n"
      "  --check full|result\n"
      "                   full: a lookup must answer exactly the preloaded report\n"
      "                   (default); result: it must only answer \"result\":1\n"
      "  --prefix TEXT    first part of the server names (default regbench-)\n"
      "  --names plain|cluster\n"
      "                   plain: PREFIX<k> at 127.0.0.1 (default); cluster:\n"
      "                   zone-ZZ-game-GGGGG at 10.0.ZZ.1G, as a cluster names them\n"
      "  --preload report|lookup|none\n"
      "                   before the run, report every name (default), look\n"
      "                   every name up once (names reported earlier), or nothing\n"
      "  --proto frame|resp\n"
      "                   the service's frames (default), or Redis's protocol\n"
      "                   (GET and SET) to measure a Redis server the same way\n"
      "  --server-pid PID also measure the CPU time of process PID over the window\n"
      "  --json           print the summary as one JSON object\n"
      "  --histogram FILE write the latency distribution to FILE, one line per\n"
      "                   bucket: low_us high_us count cumulative_fraction\n"
      "  -h, --help       this text\n"
      "  -V, --version    the version, \"regbench VERSION\"\n"
      "\n"
      "Exit status: 0 when every request was answered correctly; 1 when a reply\n"
      "was wrong or missing or a connection closed; 2 when the service could not\n"
      "be reached, the preload failed, or the histogram file or the server's CPU\n"
      "time cannot be read or written, or on a bad command line (one line on\n"
      "standard error names what is wrong).\n",
      out);
}

// Gives back the words that --op accepts. Without a default case a compiler can warn when OpMode
// gains a value that has no word here; the last return serves values outside the enumeration.
const char* OpModeName(OpMode op) {
  switch (op) {
    case OpMode::kGet:
      return "get";
    case OpMode::kSet:
      return "set";
    case OpMode::kMix:
      return "mix";
    case OpMode::kIdle:
      return "idle";
  }
  return "?";
}

// Everything but kResp comes out as "frame", so a further protocol would need its own branch here.
const char* ProtocolName(Protocol protocol) {
  return protocol == Protocol::kResp ? "resp" : "frame";
}

}  // namespace regbench
