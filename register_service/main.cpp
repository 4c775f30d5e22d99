// The registration service's entry point: answer --help or --version, or
// else prepare the working directories, start the log writer, install the
// crash guard, start the controller and pump its event loop for ever.
#include <cstdio>
#include <cstring>

#include "crash/crash_dump.h"
#include "log/files_manage.h"
#include "platform/platform.h"
#include "register.h"

namespace {

constexpr const char* kServiceName = "register";

void PrintStartLine(const char* outcome) {
  const platform::LocalTime now = platform::LocalNow();
  std::printf("%04d-%02d-%02d %02d:%02d:%02d %s server started %s \r\n", now.year, now.month,
              now.day, now.hour, now.minute, now.second, kServiceName, outcome);
  std::fflush(stdout);
}

constexpr const char kUsage[] =
    "usage: register [--help | --version]\n"
    "\n"
    "The registration service of a cluster of game servers. It reads the INI\n"
    "file named after its executable and next to it (register.ini), writes its\n"
    "log under ./log in the working directory and serves until it is stopped\n"
    "(Ctrl+C or SIGTERM, which leave a dump in the working directory).\n"
    "Any other argument is ignored.\n"
    "\n"
    "  --help     this text\n"
    "  --version  the version: register " REGISTER_VERSION "\n";

// Answers the first --help or --version among the arguments on standard
// output; false when there is neither. Nothing else is looked at: the
// service has always ignored its arguments, and still does.
bool AnswerHelpOrVersion(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return true;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s\n", kServiceName, REGISTER_VERSION);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything starts: no log, no folders, no crash guard, no dump.
  if (AnswerHelpOrVersion(argc, argv)) return 0;

  CFilesManage* writer = CFilesManage::GetInstance();
  platform::MakeDirectory("./log");
  platform::MakeDirectory("./cache_obj");
  platform::MakeDirectory("./order_id");
  writer->SetName(kServiceName);
  writer->StartWriterThread();

  CCrashDump* guard = nullptr;
  CCrashDump::Install(&guard);

  {
    CRegister service;
    if (service.Start()) {
      PrintStartLine("successfully");
      for (;;) service.RunLoopPass();
    }
    PrintStartLine("failed");
    platform::WaitForKeyIfInteractive();
  }
  CCrashDump::Uninstall(guard);
  return 0;
}
