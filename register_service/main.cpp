// The registration service's entry point: prepare the working directories,
// start the log writer, install the crash guard, start the controller and
// pump its event loop for ever.
#include <cstdio>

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

}  // namespace

int main() {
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
