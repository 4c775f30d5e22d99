#include "watch_command.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "admin_commands.h"
#include "error_hints.h"
#include "interrupt.h"
#include "regctl_exit.h"
#include "server_table.h"
#include "watch_client.h"
#include "watch_lines.h"

namespace regctl {

namespace {

// How long one wait for an event lasts at most: how soon Ctrl+C is seen.
constexpr std::chrono::milliseconds kInterruptCheck{200};

}  // namespace

int RunWatchCommand(const Options& options) {
  regclient::CWatchClient client(options.admin_host, options.admin_port, options.token,
                                 TimeoutOf(options), TimeoutOf(options));
  regclient::WatchRequest request;
  request.prefix = options.prefix;
  if (!options.since.empty()) request.last_event_id = options.since;
  regclient::HttpResponse head;
  if (!client.Open(request, &head)) return Fail(AdminFailureLine(client.error()));
  if (head.status < 200 || head.status > 299) return FailStatus(options, head);
  // Only now: until the stream is there, Ctrl+C ends regctl as it ends
  // every other command, even in the middle of connecting.
  if (!CatchInterrupt()) return Fail("cannot catch Ctrl+C");
  regclient::ServerSentEvent event;
  std::string lines;
  while (!Interrupted()) {
    switch (client.Read(kInterruptCheck, &event)) {
      case regclient::CWatchClient::Next::kEvent:
        if (!FormatWatchEvent(event, options.json, &lines))
          return Fail("malformed reply from " + AdminAddress(options) + ": a " +
                      PrintableText(event.event) + " event whose data is not its JSON object");
        std::fputs(lines.c_str(), stdout);
        std::fflush(stdout);
        break;
      case regclient::CWatchClient::Next::kIdle:
        break;
      case regclient::CWatchClient::Next::kLost:
        return Fail(client.error().text);
    }
  }
  return kExitOk;
}

}  // namespace regctl
