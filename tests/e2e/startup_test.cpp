// The service binary's start-up: its console line, its exit on a bad
// configuration, and what it listens on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "service_process.h"
#include "test_support.h"

namespace {

using test_support::ServiceProcess;
using test_support::TempDir;

// Connects to addr:port over TCP; true when the connection is accepted.
bool CanConnect(int family, const char* addr, int port) {
  const int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int result = -1;
  if (family == AF_INET) {
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &target.sin_addr);
    result = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target));
  } else {
    sockaddr_in6 target {};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, addr, &target.sin6_addr);
    result = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target));
  }
  close(fd);
  return result == 0;
}

bool ExitedWithZero(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST(ServiceStartup, PrintsTheStartLineAndAcceptsConnections) {
  TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port)) << service.Stdout();
  const std::regex start_line(
      "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} register server started successfully \r\n$");
  EXPECT_TRUE(std::regex_match(service.Stdout(), start_line)) << service.Stdout();
  EXPECT_TRUE(CanConnect(AF_INET, "127.0.0.1", port));
  EXPECT_EQ(service.WaitForExit(std::chrono::milliseconds(50)), -1) << "the service keeps running";
}

struct FailedStartCase {
  const char* label;
  const char* config;  // nullptr: no configuration file at all
  const char* log_text;
};

TEST(ServiceStartup, RefusesABadConfigurationAndExitsWithZero) {
  const FailedStartCase cases[] = {
      {"no configuration file", nullptr, "read config failed"},
      {"no port", "[registration service]\naddr=127.0.0.1\n", "no positive port"},
      {"port zero", "[registration service]\naddr=127.0.0.1\nport=0\n", "no positive port"},
      {"negative port", "[registration service]\naddr=127.0.0.1\nport=-5\n", "no positive port"},
      {"port not a number", "[registration service]\naddr=127.0.0.1\nport=abc\n",
       "no positive port"},
      {"other section only", "[other]\nport=7500\n", "no positive port"},
      {"unknown loop mode", "[registration service]\naddr=127.0.0.1\nport=7500\nloop=fast\n",
       "bad value of key loop in section [registration service]: fast"},
  };
  for (const FailedStartCase& row : cases) {
    TempDir dir;
    ServiceProcess service(dir.path());
    ASSERT_TRUE(service.Start(row.config == nullptr ? "" : row.config)) << row.label;
    EXPECT_TRUE(ExitedWithZero(service.WaitForExit())) << row.label;
    EXPECT_NE(service.Stdout().find(" register server started failed \r\n"), std::string::npos)
        << row.label << ": " << service.Stdout();
    EXPECT_NE(service.TodaysLog().find(row.log_text), std::string::npos)
        << row.label << ": " << service.TodaysLog();
  }
}

TEST(ServiceStartup, FailsWhenThePortIsTaken) {
  TempDir first_dir, second_dir;
  ServiceProcess first(first_dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(first.StartListening(port));
  ServiceProcess second(second_dir.path());
  ASSERT_TRUE(second.Start(ServiceProcess::ConfigFor(port)));
  EXPECT_TRUE(ExitedWithZero(second.WaitForExit()));
  EXPECT_NE(second.Stdout().find("register server started failed"), std::string::npos);
  EXPECT_NE(second.TodaysLog().find("create server failed, addr:127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << second.TodaysLog();
}

TEST(ServiceStartup, ShortWordAddressIsIgnoredWithAWarning) {
  TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.Start("[registration service]\naddr=abcd\nport=" + std::to_string(port) + "\n"));
  ASSERT_TRUE(service.WaitForStdout("server started successfully")) << service.Stdout();
  EXPECT_TRUE(CanConnect(AF_INET, "127.0.0.1", port)) << "listens on every interface";
  EXPECT_TRUE(test_support::PumpUntil([] {}, [&] {
    return service.TodaysLog().find("addr ignored, listening on every interface, addr:abcd") !=
           std::string::npos;
  }));
}

TEST(ServiceStartup, ShortNumericAddressIsUsedAsConfigured) {
  if (!CanConnect(AF_INET6, "::1", test_support::FreePort()) && errno == EADDRNOTAVAIL)
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.Start("[registration service]\naddr=::1\nport=" + std::to_string(port) + "\n"));
  ASSERT_TRUE(service.WaitForStdout("server started successfully")) << service.Stdout();
  EXPECT_TRUE(CanConnect(AF_INET6, "::1", port));
  EXPECT_FALSE(CanConnect(AF_INET, "127.0.0.1", port)) << "bound to the IPv6 loopback only";
}

}  // namespace
