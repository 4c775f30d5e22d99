// The registration service's entry point: answer --help or --version (or
// refuse an unknown option), or else prepare the working directories, start
// the log writer, install the crash guard, start the controller and pump
// its event loop until a stop without a dump ends it.
#include <cstdio>
#include <cstring>

#include "crash/crash_dump.h"
#include "log/files_manage.h"
#include "platform/platform.h"
#include "register.h"
#include "service_signals.h"

namespace {

constexpr const char* kServiceName = "register";

// The exit statuses. A stop by signal with its dump ends with the crash
// guard's 1 (crash_dump.h), a clean stop with 0.
constexpr int kExitStopped = 0;
constexpr int kExitUsage = 2;
constexpr int kExitBadConfiguration = 2;
constexpr int kExitNoListener = 3;

void PrintStartLine(const char* outcome) {
  const platform::LocalTime now = platform::LocalNow();
  std::printf("%04d-%02d-%02d %02d:%02d:%02d %s server started %s \r\n", now.year, now.month,
              now.day, now.hour, now.minute, now.second, kServiceName, outcome);
  std::fflush(stdout);
}

constexpr const char kUsage[] =
    "usage: register [-h | --help | -V | --version]\n"
    "\n"
    "The registration service of a cluster of game servers. It reads the INI\n"
    "file named after its executable and next to it (register.ini), writes its\n"
    "log under ./log in the working directory and serves until it is stopped.\n"
    "Ctrl+C or SIGTERM leave a dump in the working directory, unless the INI\n"
    "file sets dump_on_stop=0; SIGHUP reads the admin token again.\n"
    "Arguments that do not begin with '-' are ignored.\n"
    "\n"
    "  -h, --help     this text\n"
    "  -V, --version  the version: register " REGISTER_VERSION
    "\n"
    "\n"
    "Exit status:\n"
    "  0  stopped by SIGINT or SIGTERM with dump_on_stop=0\n"
    "  1  stopped by SIGINT or SIGTERM with its dump, or ended by a fault\n"
    "  2  a bad or missing configuration, or an unknown option\n"
    "  3  a listener that cannot be made (a port taken, an address not here)\n";

enum class Answer { kNone, kAnswered, kUnknownOption };

// Answers the first -h/--help or -V/--version among the arguments on
// standard output, or names the first other argument that begins with '-'
// on standard error with the usage. Arguments without a '-' are ignored,
// as the service has always ignored its arguments.
Answer AnswerCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return Answer::kAnswered;
    }
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::printf("%s %s\n", kServiceName, REGISTER_VERSION);
      return Answer::kAnswered;
    }
    if (argv[i][0] == '-') {
      std::fprintf(stderr, "%s: unknown option %s\n%s", kServiceName, argv[i], kUsage);
      return Answer::kUnknownOption;
    }
  }
  return Answer::kNone;
}

int FailedStartStatus(StartFailure failure) {
  return failure == StartFailure::kListener ? kExitNoListener : kExitBadConfiguration;
}

// Pumps the loop until a stop's note; the notes are taken on this, the
// loop's, thread. Returns only for a stop without a dump.
void Serve(CRegister* service) {
  if (!service->configuration().dump_on_stop) CServiceSignals::ListenForStops();
  for (;;) {
    service->RunLoopPass();
    if (CServiceSignals::TakeHangUp()) service->OnHangUp();
    const int stop = CServiceSignals::StopSignal();
    if (stop != 0) {
      service->OnStop(stop);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything starts: no log, no folders, no crash guard, no dump.
  switch (AnswerCommandLine(argc, argv)) {
    case Answer::kAnswered:
      return 0;
    case Answer::kUnknownOption:
      return kExitUsage;
    case Answer::kNone:
      break;
  }

  CFilesManage* writer = CFilesManage::GetInstance();
  platform::MakeDirectory("./log");
  platform::MakeDirectory("./cache_obj");
  platform::MakeDirectory("./order_id");
  writer->SetName(kServiceName);
  writer->StartWriterThread();

  CCrashDump* guard = nullptr;
  CCrashDump::Install(&guard);
  CServiceSignals::ListenForHangUp();

  int status = kExitStopped;
  {
    CRegister service;
    if (service.Start()) {
      PrintStartLine("successfully");
      Serve(&service);
    } else {
      PrintStartLine("failed");
      platform::WaitForKeyIfInteractive();
      status = FailedStartStatus(service.start_failure());
    }
  }
  // The stop's line and every line before it reach the file before the
  // process ends. The stop's note stays routed to the end: a second Ctrl+C
  // meanwhile must not turn a clean stop into a dump.
  writer->StopWriterThread();
  CServiceSignals::StopMade();
  CCrashDump::Uninstall(guard);
  return status;
}
