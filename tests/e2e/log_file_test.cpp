// The service's log reaches the day's file, and only there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "service_process.h"
#include "test_support.h"

namespace {

using test_support::ServiceProcess;

// Connects to 127.0.0.1:port; returns the socket and its local port.
int ConnectLoopback(int port, int& local_port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the socket is closed here and local_port keeps its old value, so a caller must
  // check for -1 before using the port.
  if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
    close(fd);
    return -1;
  }
  // No bind was made, so the kernel picks the local port during connect; asking for it any earlier
  // would give 0.
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  local_port = ntohs(local.sin_port);
  return fd;
}

TEST(ServiceLog, AcceptAndCloseAreLoggedToTheDaysFile) {
  test_support::TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port));

  int client_port = 0;
  const int fd = ConnectLoopback(port, client_port);
  ASSERT_GE(fd, 0);
  // The service logs the client's end of the connection, so the local port ties both log lines to
  // this socket.
  const std::string peer = "addr:127.0.0.1:" + std::to_string(client_port);
  // The service is another process and logs in its own time, so the file is polled; closing waits
  // until the accept line is there.
  ASSERT_TRUE(test_support::PumpUntil(
      [] {}, [&] { return service.TodaysLog().find(peer + " accept") != std::string::npos; }))
      << service.TodaysLog();
  close(fd);
  ASSERT_TRUE(test_support::PumpUntil(
      [] {}, [&] { return service.TodaysLog().find(peer + " close") != std::string::npos; }))
      << service.TodaysLog();

  const std::string stamp = "\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] ";
  // The source line number matches as any digits, so edits that shift register.cpp do not break
  // the test; the CR LF ending is required.
  const std::regex accept_line(stamp + "INFO, \\(CRegister::on_accept\\) " + peer +
                               " accept register\\.cpp:\\d+\r\n");
  const std::regex close_line(stamp + "INFO, \\(CRegister::on_close\\) " + peer +
                              " close register\\.cpp:\\d+\r\n");
  const std::string log = service.TodaysLog();
  EXPECT_TRUE(std::regex_search(log, accept_line)) << log;
  EXPECT_TRUE(std::regex_search(log, close_line)) << log;

  // Read only after both lines have reached the file, so an echo made before them would have had
  // its chance to show.
  const std::string console = service.Stdout();
  EXPECT_EQ(console.find("accept"), std::string::npos) << "log lines are not echoed: " << console;
  EXPECT_EQ(console.find("on_accept"), std::string::npos) << console;
}

}  // namespace
