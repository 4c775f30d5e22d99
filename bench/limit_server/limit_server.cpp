// limit_server: the reference server bench/run measures the service against.
//
// It speaks the service's protocol on 127.0.0.1 (frames of the s2s schema;
// reports stored and answered res = 1, lookups answered from its own table
// with the service's answers, byte for byte), as fast as one thread can:
// see frame_server.h. It has no log, no limits, no configuration and no
// guard against hostile peers; it is a measuring instrument, not a service.
//
//   limit_server [--port N] [--poll10 [--defer-write]]
//
// --port N       listen on 127.0.0.1:N (default 0: a free port)
// --poll10       the service's default loop: a non-blocking pass, then 10 ms
// --defer-write  with --poll10: a pass's answers leave on the next pass
//
// Once listening it prints "limit_server: listening on 127.0.0.1:PORT (MODE)"
// and serves until it is killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame_server.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitBadCommandLine = 64;
constexpr long kMaxPort = 65535;

void PrintUsage(std::FILE* out) {
  std::fputs(
      "usage: limit_server [--port N] [--poll10 [--defer-write]]\n"
      "The fastest single-threaded server of the registration protocol, on\n"
      "127.0.0.1, for benchmarks.\n"
      "  --port N       port to listen on (default 0: one the system picks)\n"
      "  --poll10       one non-blocking pass, then a 10 ms sleep, for ever\n"
      "  --defer-write  with --poll10: answers leave on the pass after\n",
      out);
}

bool ParsePort(const char* text, int& port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > kMaxPort) return false;
  port = static_cast<int>(value);
  return true;
}

const char* ModeText(const limit_server::LoopOptions& options) {
  if (options.mode == limit_server::LoopMode::kBlocking) return "blocking epoll";
  return options.defer_write ? "pass + 10 ms, deferred write" : "pass + 10 ms";
}

}  // namespace

int main(int argc, char** argv) {
  limit_server::LoopOptions options;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strcmp(argument, "--port") == 0 && i + 1 < argc && ParsePort(argv[i + 1], port)) {
      ++i;
    } else if (std::strcmp(argument, "--poll10") == 0) {
      options.mode = limit_server::LoopMode::kPollSleep;
    } else if (std::strcmp(argument, "--defer-write") == 0) {
      options.defer_write = true;
    } else if (std::strcmp(argument, "--help") == 0) {
      PrintUsage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "limit_server: bad argument '%s'\n", argument);
      PrintUsage(stderr);
      return kExitBadCommandLine;
    }
  }
  if (options.defer_write && options.mode != limit_server::LoopMode::kPollSleep) {
    std::fprintf(stderr, "limit_server: --defer-write needs --poll10\n");
    return kExitBadCommandLine;
  }
  limit_server::FrameServer server(options);
  if (!server.Listen(port)) return kExitFailed;
  std::printf("limit_server: listening on 127.0.0.1:%d (%s)\n", server.port(), ModeText(options));
  std::fflush(stdout);
  return server.Run() ? 0 : kExitFailed;
}
