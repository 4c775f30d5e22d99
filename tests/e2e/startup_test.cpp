// The service binary's start-up: its console line, its exit on a bad
// configuration, and what it listens on.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "admin_service.h"
#include "service_process.h"
#include "test_support.h"

namespace {

using test_support::ServiceProcess;
using test_support::TempDir;

// Connects to addr:port over TCP; true when the connection is accepted.
bool CanConnect(int family, const char* addr, int port) {
  const int fd = socket(family, SOCK_STREAM, 0);
  // A family the machine does not offer counts as not connected.
  if (fd < 0) return false;
  int result = -1;
  if (family == AF_INET) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    // Takes numeric addresses; a host name would not be resolved here.
    inet_pton(AF_INET, addr, &target.sin_addr);
    result = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target));
  } else {
    sockaddr_in6 target{};
    target.sin6_family = AF_INET6;
    target.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, addr, &target.sin6_addr);
    // A failed connect leaves its reason in errno, and the IPv6 test reads it after the call to
    // tell a missing loopback address from a port where nothing listens.
    result = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target));
  }
  close(fd);
  return result == 0;
}

// A failed start's statuses: the configuration, and a listener.
constexpr int kBadConfiguration = 2;
// Also the status for an address that cannot be resolved: the configuration was readable, but no
// listener came of it.
constexpr int kNoListener = 3;

// The -1 is what WaitForExit gives for a service that has not ended, not a wait status, so it is
// ruled out before the macros read it. An end by a signal does not count as an exit with any code.
bool ExitedWith(int status, int code) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

TEST(ServiceStartup, PrintsTheStartLineAndAcceptsConnections) {
  TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port)) << service.Stdout();
  // regex_match has to cover the whole output, so the start line must be the only one on the
  // console, with its trailing blank and "\r\n".
  const std::regex start_line(
      "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} register server started successfully \r\n$");
  EXPECT_TRUE(std::regex_match(service.Stdout(), start_line)) << service.Stdout();
  EXPECT_TRUE(CanConnect(AF_INET, "127.0.0.1", port));
  // -1 after 50 ms means that the process was still running when the wait gave up.
  EXPECT_EQ(service.WaitForExit(std::chrono::milliseconds(50)), -1) << "the service keeps running";
}

struct FailedStartCase {
  const char* label;
  const char* config;  // nullptr: no configuration file at all
  const char* log_text;
};

TEST(ServiceStartup, RefusesABadConfigurationAndExitsWithTwo) {
  // The port is read from its own section only, so the one under [other] does not count. Zero, a
  // negative number and a word all end in the same message as a missing key, while the bad loop
  // mode is quoted with its value.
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
    // A new directory for each case, so that the log searched below holds this start and no
    // earlier one.
    TempDir dir;
    ServiceProcess service(dir.path());
    // Start reports that the process was launched, not that the service came up, so it is expected
    // to succeed even here. An empty text stands for no configuration file.
    ASSERT_TRUE(service.Start(row.config == nullptr ? "" : row.config)) << row.label;
    EXPECT_TRUE(ExitedWith(service.WaitForExit(), kBadConfiguration)) << row.label;
    EXPECT_NE(service.Stdout().find(" register server started failed \r\n"), std::string::npos)
        << row.label << ": " << service.Stdout();
    // The process has ended by now and its log is complete, so it is read once, without polling.
    EXPECT_NE(service.TodaysLog().find(row.log_text), std::string::npos)
        << row.label << ": " << service.TodaysLog();
  }
}

TEST(ServiceStartup, RefusesAPortAboveTheRangeNamingTheValue) {
  // 65536 is the first value past the range. The next ones would pass if cut to fewer bits: 72036
  // - 65536 is 6500 in 16 bits, and 4294974796 - 4294967296 is 7500 in 32 bits. The last one does
  // not fit 64 bits at all, and the log must still show it digit for digit.
  const char* const values[] = {"65536", "99999", "72036", "4294974796", "99999999999999999999"};
  for (const char* value : values) {
    SCOPED_TRACE(std::string("port=") + value);
    TempDir dir;
    ServiceProcess service(dir.path());
    ASSERT_TRUE(
        service.Start(std::string("[registration service]\naddr=127.0.0.1\nport=") + value + "\n"));
    EXPECT_TRUE(ExitedWith(service.WaitForExit(), kBadConfiguration));
    EXPECT_NE(service.Stdout().find(" register server started failed \r\n"), std::string::npos)
        << service.Stdout();
    // The directory in front of register.ini changes with each run. [^\\r]* lets it be anything
    // but keeps the match inside one log line; the brackets, dots and parentheses of the message
    // are escaped.
    const std::regex line(
        "ERROR, \\(CRegister::Init\\) port out of range in section "
        "\\[registration service\\] of [^\r]*register\\.ini: " +
        std::string(value) + " \\(1\\.\\.65535\\) ");
    EXPECT_TRUE(std::regex_search(service.TodaysLog(), line)) << service.TodaysLog();
  }
}

TEST(ServiceStartup, PortKeepsItsLeadingDigitsReading) {
  // The port's digits go between the two texts: with 7500 the rows read "port=7500x" and "port=
  // +7500 ", and both must start a listener on 7500. The count keys are stricter and refuse a
  // value such as 64MB.
  const struct {
    const char* label;
    const char* before;
    const char* after;
  } cases[] = {{"trailing letter", "", "x"}, {"sign and blanks", " +", " "}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    ServiceProcess service(dir.path());
    const int port = test_support::FreePort();
    ASSERT_TRUE(service.Start("[registration service]\naddr=127.0.0.1\nport=" +
                              std::string(row.before) + std::to_string(port) + row.after + "\n"));
    ASSERT_TRUE(service.WaitForStdout("server started successfully")) << service.Stdout();
    // Connecting to the very port asked for shows that the number was read whole, not just that
    // some listener started.
    EXPECT_TRUE(CanConnect(AF_INET, "127.0.0.1", port));
  }
}

// The lines are added to a working configuration, so the key under test is the one thing that can
// stop the start.
struct CountKeyCase {
  const char* label;
  const char* lines;
  const char* log_text;  // nullptr: the service starts
};

TEST(ServiceStartup, CountKeysStartInRangeAndRefuseAnythingElseNamingKeyAndValue) {
  // The bounds belong to the range on both sides: max_connections starts with 1 and with 1000000
  // and is refused at 0 and 1000001. A fraction, a unit or a word is refused whole instead of
  // being read up to its digits, and an empty value does not stop the start. The expected texts
  // quote the value as written, then the range with its unit.
  const CountKeyCase cases[] = {
      {"all at their lowest",
       "max_connections=1\ninput_budget_mb=1\noutput_budget_mb=1\nkeepalive=0\n", nullptr},
      {"all at their highest",
       "max_connections=1000000\ninput_budget_mb=1048576\noutput_budget_mb=1048576\n"
       "keepalive=86400\n",
       nullptr},
      {"all empty", "max_connections=\ninput_budget_mb=\noutput_budget_mb=\nkeepalive=\n", nullptr},
      {"max_connections zero", "max_connections=0\n",
       "bad value of key max_connections in section [registration service]: 0 (1..1000000 "
       "connections) "},
      {"max_connections above", "max_connections=1000001\n",
       "bad value of key max_connections in section [registration service]: 1000001 (1..1000000 "
       "connections) "},
      {"max_connections past int64", "max_connections=99999999999999999999\n",
       "bad value of key max_connections in section [registration service]: "
       "99999999999999999999 (1..1000000 connections) "},
      {"input_budget_mb negative", "input_budget_mb=-1\n",
       "bad value of key input_budget_mb in section [registration service]: -1 (1..1048576 MiB) "},
      {"input_budget_mb above", "input_budget_mb=1048577\n",
       "bad value of key input_budget_mb in section [registration service]: 1048577 (1..1048576 "
       "MiB) "},
      {"output_budget_mb not whole", "output_budget_mb=1.5\n",
       "bad value of key output_budget_mb in section [registration service]: 1.5 (1..1048576 "
       "MiB) "},
      {"output_budget_mb with a unit", "output_budget_mb=64MB\n",
       "bad value of key output_budget_mb in section [registration service]: 64MB (1..1048576 "
       "MiB) "},
      {"keepalive above", "keepalive=86401\n",
       "bad value of key keepalive in section [registration service]: 86401 (0..86400 seconds) "},
      {"keepalive a word", "keepalive=off\n",
       "bad value of key keepalive in section [registration service]: off (0..86400 seconds) "},
      {"max_connections_per_address off and at its highest",
       "max_connections_per_address=0\nmax_connections_per_address=1000000\n", nullptr},
      {"max_connections_per_address above", "max_connections_per_address=1000001\n",
       "bad value of key max_connections_per_address in section [registration service]: 1000001 "
       "(0..1000000 connections) "},
      {"max_connections_per_address negative", "max_connections_per_address=-1\n",
       "bad value of key max_connections_per_address in section [registration service]: -1 "
       "(0..1000000 connections) "},
      {"record bounds at their lowest", "max_records=1\nrecords_budget_mb=1\n", nullptr},
      {"record bounds at their highest", "max_records=100000000\nrecords_budget_mb=1048576\n",
       nullptr},
      {"max_records zero", "max_records=0\n",
       "bad value of key max_records in section [registration service]: 0 (1..100000000 records) "},
      {"max_records above", "max_records=100000001\n",
       "bad value of key max_records in section [registration service]: 100000001 (1..100000000 "
       "records) "},
      {"records_budget_mb above", "records_budget_mb=1048577\n",
       "bad value of key records_budget_mb in section [registration service]: 1048577 "
       "(1..1048576 MiB) "},
      {"records_budget_mb with a unit", "records_budget_mb=4GB\n",
       "bad value of key records_budget_mb in section [registration service]: 4GB (1..1048576 "
       "MiB) "},
  };
  for (const CountKeyCase& row : cases) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    ServiceProcess service(dir.path());
    const int port = test_support::FreePort();
    ASSERT_TRUE(service.Start(ServiceProcess::ConfigFor(port, row.lines)));
    // A row without an expected text must start; the connection then shows that the listener works
    // with these limits, even with room for a single connection.
    if (row.log_text == nullptr) {
      EXPECT_TRUE(service.WaitForStdout("server started successfully")) << service.Stdout();
      EXPECT_TRUE(CanConnect(AF_INET, "127.0.0.1", port));
      continue;
    }
    EXPECT_TRUE(ExitedWith(service.WaitForExit(), kBadConfiguration));
    EXPECT_NE(service.Stdout().find(" register server started failed \r\n"), std::string::npos)
        << service.Stdout();
    const std::string log = service.TodaysLog();
    // The expected text starts at the severity, so the same words in a warning or from another
    // method would not match.
    const size_t at = log.find(std::string("ERROR, (CRegister::Init) ") + row.log_text);
    EXPECT_NE(at, std::string::npos) << log;
    // Searches on from just behind the first letter of the line found, so a second ERROR after it
    // fails the test. Had the line not been found, at + 1 wraps to 0 and the whole log is
    // searched.
    EXPECT_EQ(log.find("ERROR", at + 1), std::string::npos) << "one line only: " << log;
  }
}

TEST(ServiceStartup, FailsWhenThePortIsTaken) {
  // Two directories, because each service has its own configuration and log, and the second log
  // must hold the second service's failure alone.
  TempDir first_dir, second_dir;
  ServiceProcess first(first_dir.path());
  const int port = test_support::FreePort();
  // The first service has to be listening before the second one starts, or the second could win
  // the port.
  ASSERT_TRUE(first.StartListening(port));
  ServiceProcess second(second_dir.path());
  ASSERT_TRUE(second.Start(ServiceProcess::ConfigFor(port)));
  // The configuration is valid, so the status is the listener's and not that of a bad
  // configuration.
  EXPECT_TRUE(ExitedWith(second.WaitForExit(), kNoListener));
  EXPECT_NE(second.Stdout().find("register server started failed"), std::string::npos);
  EXPECT_NE(second.TodaysLog().find("create server failed, addr:127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << second.TodaysLog();
}

// The log's lines in order, each without its time stamp and line end:
// "ERROR, (CRegister::Init) read config failed register.cpp:105".
std::vector<std::string> LogLines(const std::string& log) {
  // With the log "X] ERROR, a\r\nB\r\n" the result is "ERROR, a" and "B": the first line loses all
  // up to its first "] ", the second has no such mark and stays whole. A log that ends in "\r\n"
  // gives no empty last line, since the position then equals the size and the loop ends.
  std::vector<std::string> lines;
  for (size_t at = 0; at < log.size();) {
    const size_t end = log.find("\r\n", at);
    // When no line end is left, npos goes in as the length and substr takes the rest; the loop
    // stops after storing that piece.
    const std::string line = log.substr(at, end == std::string::npos ? end : end - at);
    // The first "] " ends the stamp. Brackets later in the message, such as those of a section
    // name, are left alone.
    const size_t stamp_end = line.find("] ");
    lines.push_back(stamp_end == std::string::npos ? line : line.substr(stamp_end + 2));
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return lines;
}

// One failed start with the consecutive log lines it must leave, from the designed line to the
// last one that follows from it.
struct ReasonCase {
  const char* label;
  bool with_config;
  std::string config;
  int status;
  // Each line right after the one before, starting with its text.
  std::vector<std::string> lines;
};

// Each designed line stays as it was; the system's reason follows it on a
// line of its own.
TEST(ServiceStartup, AFailedStartSaysWhyNextToItsLine) {
  TempDir missing_dir, unresolved_dir, taken_dir;
  // The service is expected to name the file by its resolved path, so a temporary directory
  // reached through a symbolic link has to be resolved here too.
  const std::string ini = std::filesystem::canonical(missing_dir.path()).string() + "/register.ini";
  const int port = test_support::FreePort();
  const std::string host = "no-such-host.invalid";
  // The resolver's wording depends on the machine, so the expected text is obtained here by the
  // same kind of lookup instead of being written down.
  const std::string resolver_text = test_support::PassiveResolverText(host, port);
  // Should the name resolve after all, there is no error text to compare, and the second case
  // could not fail as intended.
  ASSERT_FALSE(resolver_text.empty()) << host << " resolves";
  // Another owner holds this port: bound and listening.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, which lets the system choose a free one; getsockname below reads
  // back which one it was.
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  // An in and out value for getsockname: the size of the buffer before the call, the size of the
  // address after it.
  socklen_t length = sizeof(bound);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const std::string taken = std::to_string(ntohs(bound.sin_port));

  // The order inside a case matters: the general line, then the system's reason, then, for a
  // listener that failed, the line of the caller that gave up. Each text ends at the source file's
  // name, because the number behind it changes with edits to that file.
  const std::vector<std::pair<TempDir*, ReasonCase>> cases = {
      {&missing_dir,
       {"no configuration file",
        false,
        "",
        kBadConfiguration,
        {"ERROR, (CRegister::Init) read config failed register.cpp:",
         "ERROR, (CRegister::Init) cannot read " + ini +
             ": No such file or directory register.cpp:"}}},
      {&unresolved_dir,
       {"a host that does not resolve",
        true,
        "[registration service]\naddr=" + host + "\nport=" + std::to_string(port) + "\n",
        kNoListener,
        {"ERROR, (CNetWork::StartServer) failed to get addr info of " + host + ":" +
             std::to_string(port) + " network_listener.cpp:",
         "ERROR, (CNetWork::StartServer) cannot resolve " + host + ":" + std::to_string(port) +
             ": " + resolver_text + " network_listener.cpp:",
         "ERROR, (CRegister::Start) create server failed, addr:" + host + ":" +
             std::to_string(port) + " register.cpp:"}}},
      {&taken_dir,
       {"a port already taken",
        true,
        ServiceProcess::ConfigFor(std::stoi(taken)),
        kNoListener,
        {"ERROR, (CNetWork::StartServer) could not create a listener! addr 127.0.0.1:" + taken +
             " network_listener.cpp:",
         "ERROR, (CNetWork::StartServer) cannot listen on 127.0.0.1:" + taken +
             ": bind: " + std::strerror(EADDRINUSE) + " network_listener.cpp:",
         "ERROR, (CRegister::Start) create server failed, addr:127.0.0.1:" + taken +
             " register.cpp:"}}},
  };
  for (const auto& [dir, row] : cases) {
    SCOPED_TRACE(row.label);
    // The directory comes from outside the loop, because the expected text of the first case
    // already contains its path.
    ServiceProcess service(dir->path());
    ASSERT_TRUE(service.Start(row.with_config ? row.config : ""));
    EXPECT_TRUE(ExitedWith(service.WaitForExit(), row.status));
    EXPECT_NE(service.Stdout().find(" register server started failed \r\n"), std::string::npos)
        << service.Stdout();
    const std::vector<std::string> lines = LogLines(service.TodaysLog());
    // Other lines may come before the failure, so the first one that starts with the designed text
    // is looked up and the rest are counted from there.
    size_t at = 0;
    while (at < lines.size() && lines[at].rfind(row.lines[0], 0) != 0) ++at;
    // Without a match the index is past the end, and the comparisons below would read outside the
    // vector.
    ASSERT_LT(at, lines.size()) << service.TodaysLog();
    for (size_t i = 1; i < row.lines.size(); ++i) {
      ASSERT_LT(at + i, lines.size()) << service.TodaysLog();
      // The lines must follow one another directly: with the first at index 4, the second has to
      // be at 5. A line logged in between fails the test.
      EXPECT_EQ(lines[at + i].rfind(row.lines[i], 0), 0u) << "expected: " << row.lines[i] << "\n"
                                                          << service.TodaysLog();
    }
  }
  // Held open until the last case has run, since that case needs the port to be taken.
  close(holder);
}

TEST(ServiceStartup, ShortWordAddressIsIgnoredWithAWarning) {
  TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(
      service.Start("[registration service]\naddr=abcd\nport=" + std::to_string(port) + "\n"));
  ASSERT_TRUE(service.WaitForStdout("server started successfully")) << service.Stdout();
  EXPECT_TRUE(CanConnect(AF_INET, "127.0.0.1", port)) << "listens on every interface";
  // The service is still running and may write its log after the console line, so the warning is
  // waited for.
  EXPECT_TRUE(test_support::PumpUntil(
      [] {},
      [&] {
        return service.TodaysLog().find("addr ignored, listening on every interface, addr:abcd") !=
               std::string::npos;
      }));
}

TEST(ServiceStartup, ShortNumericAddressIsUsedAsConfigured) {
  // A connection to a port where nothing listens fails on any machine, so the reason decides:
  // EADDRNOTAVAIL means there is no ::1 to bind, while a refusal means the address exists and the
  // test can run. errno is read right after the failed call, before anything else can change it.
  if (!CanConnect(AF_INET6, "::1", test_support::FreePort()) && errno == EADDRNOTAVAIL)
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  // At three characters this address is shorter than the ignored word of the test before, so
  // length alone must not decide whether an address is used.
  ASSERT_TRUE(
      service.Start("[registration service]\naddr=::1\nport=" + std::to_string(port) + "\n"));
  ASSERT_TRUE(service.WaitForStdout("server started successfully")) << service.Stdout();
  EXPECT_TRUE(CanConnect(AF_INET6, "::1", port));
  // A service that had fallen back to every interface could be reached over IPv4 as well; the
  // failed connection rules that out.
  EXPECT_FALSE(CanConnect(AF_INET, "127.0.0.1", port)) << "bound to the IPv6 loopback only";
}

struct SecretRefusalCase {
  const char* label;
  const char* lines;
  const char* line;    // the refusal, after "ERROR, (CRegister::Init) "
  const char* hidden;  // in no line of the log
};

// A secret the comment rule would cut ends the start, before anything
// listens, with a line that names the key and not the secret.
TEST(ServiceStartup, RefusesASecretTheCommentRuleWouldCut) {
  const SecretRefusalCase cases[] = {
      {"a leading hash", "admin_token=#leading-hash-secret\n",
       "bad value of key admin_token in section [registration service]: not shown (the '#' after "
       "the '=' on line 5 begins a comment and cuts the secret; keep it in the file named by "
       "admin_token_file) ",
       "leading-hash-secret"},
      {"a hash inside", "admin_token=ab#cdef0123\n",
       "bad value of key admin_token in section [registration service]: not shown (the '#' after "
       "the '=' on line 5 ",
       "cdef0123"},
      {"an empty token", "admin_token=\n",
       "bad value of key admin_token in section [registration service]: empty (a secret cannot be "
       "empty; leave the key out for none) ",
       ""},
      {"a token file that is not there", "admin_token_file=absent-token\n",
       "bad value of key admin_token_file in section [registration service]: absent-token "
       "(cannot read the file: No such file or directory) ",
       ""},
  };
  for (const SecretRefusalCase& row : cases) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    ServiceProcess service(dir.path());
    const int port = test_support::FreePort();
    // Must differ from the peer port, or the two listeners would compete and the start could fail
    // for another reason.
    const int admin_port = test_support::OtherFreePort(port);
    ASSERT_TRUE(service.Start(ServiceProcess::ConfigFor(
        port, "admin=127.0.0.1:" + std::to_string(admin_port) + "\n" + row.lines)));
    EXPECT_TRUE(ExitedWith(service.WaitForExit(), kBadConfiguration));
    EXPECT_NE(service.Stdout().find(" register server started failed \r\n"), std::string::npos)
        << service.Stdout();
    const std::string log = service.TodaysLog();
    // Exactly once, and the next check allows no other ERROR: the refusal is the whole explanation
    // of the failed start.
    EXPECT_EQ(test_support::Occurrences(log, std::string("ERROR, (CRegister::Init) ") + row.line),
              1)
        << log;
    EXPECT_EQ(test_support::Occurrences(log, "ERROR"), 1) << log;
    // Rows without a text to hide are left out, because find with an empty string matches at 0 and
    // the check would fail for them.
    if (row.hidden[0] != '\0') {
      EXPECT_EQ(log.find(row.hidden), std::string::npos) << "the secret was logged";
    }
    EXPECT_FALSE(CanConnect(AF_INET, "127.0.0.1", admin_port));
  }
}

// The documented way for a generated secret: its file, read from the
// service's working directory, holds it whole, '#' and all.
TEST(ServiceStartup, ATokenFileWhoseTokenHoldsAHashAuthorizes) {
  // Holds characters that mean something in the configuration file, the comment sign, brackets and
  // an equals sign, to show that the token file is not read by those rules.
  constexpr char kToken[] = "ab#cd[e]f=g";
  test_support::AdminService service;
  // The line end is not part of the token: the first row sends the token without it and is let in.
  test_support::WriteFile(service.dir.File("admin.token"), std::string(kToken) + "\r\n");
  // Done after writing, since the file can then no longer be opened for writing by its owner, and
  // before the start, which is when a warning about the file would be logged.
  std::filesystem::permissions(service.dir.File("admin.token"), std::filesystem::perms::owner_read);
  ASSERT_TRUE(service.Start("admin_token_file=admin.token\n")) << service.process.TodaysLog();
  // The second row is what the token would be if the comment rule applied to the file; a 200 there
  // would mean that it had been cut.
  const struct {
    const char* label;
    const char* token;
    int status;
  } cases[] = {
      {"the whole token", kToken, 200},
      {"cut at the hash", "ab", 401},
      {"none", "", 401},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(service.Http("GET", "/v1/servers", row.token).status, row.status);
  }
  // The warning would name the key, so the key's absence from the log shows that there was none.
  EXPECT_EQ(service.process.TodaysLog().find("admin_token_file"), std::string::npos)
      << "a file only its owner reads draws no warning";
}

struct StatusCase {
  const char* label;
  std::string config;  // empty: no configuration file at all
  int status;
  std::string log_text;
};

// Scripts and systemd tell a failed start from a stop by its status alone.
TEST(ServiceStartup, EachFailedStartExitsWithTheStatusOfItsKind) {
  // Occupies one port for both "taken" rows, once as the peer port and once as the admin port; it
  // stays open until the loop is done.
  const test_support::LoopbackSocket taken = test_support::OpenLoopbackSocket(1);
  ASSERT_GT(taken.port, 0);
  const int port = test_support::FreePort();
  const int admin_port = test_support::OtherFreePort(port);
  // The dividing line is whether the service could tell from the configuration alone. An admin
  // address open to others without a token is refused with 2 before it is bound, while a port in
  // use is found out by trying and gives 3, for the admin port as for the peer port.
  const StatusCase cases[] = {
      {"a bad value", ServiceProcess::ConfigFor(port, "expire=30s\n"), kBadConfiguration,
       "bad value of key expire in section [registration service]: 30s (0..86400 seconds) "},
      {"a bad flag", ServiceProcess::ConfigFor(port, "dump_on_stop=yes\n"), kBadConfiguration,
       "bad value of key dump_on_stop in section [registration service]: yes (0 or 1) "},
      {"no configuration file", "", kBadConfiguration, "read config failed"},
      {"the port taken", ServiceProcess::ConfigFor(taken.port), kNoListener,
       "create server failed, addr:127.0.0.1:" + std::to_string(taken.port)},
      {"the admin port taken",
       ServiceProcess::ConfigFor(port, "admin=127.0.0.1:" + std::to_string(taken.port) + "\n"),
       kNoListener, "in use"},
      {"an exposed admin without a token",
       ServiceProcess::ConfigFor(port, "admin=0.0.0.0:" + std::to_string(admin_port) + "\n"),
       kBadConfiguration, "there is no token"},
  };
  for (const StatusCase& row : cases) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    ServiceProcess service(dir.path());
    ASSERT_TRUE(service.Start(row.config));
    EXPECT_TRUE(ExitedWith(service.WaitForExit(), row.status));
    EXPECT_NE(service.Stdout().find(" register server started failed \r\n"), std::string::npos)
        << service.Stdout();
    // The status alone would not tell two bad configurations apart, so the log must also name the
    // cause that this row set up.
    EXPECT_NE(service.TodaysLog().find(row.log_text), std::string::npos) << service.TodaysLog();
  }
  // Closed after the last row, as a port released earlier would let a "taken" row start.
  test_support::CloseSocket(taken.handle);
}

TEST(ServiceStartup, UnknownKeysAreNamedWithTheNearestKnownOneAndTheStartGoesOn) {
  TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(
      port, "expiry=30\nadmn=127.0.0.1:1\nlisten_backlog=hidden-value\n[other]\nexpiry=1\n"))
      << service.TodaysLog();
  EXPECT_TRUE(CanConnect(AF_INET, "127.0.0.1", port));
  EXPECT_EQ(service.WaitForExit(std::chrono::milliseconds(50)), -1) << "the service keeps running";
  const std::vector<std::string> lines = LogLines(service.TodaysLog());
  // The names are expected in alphabetical order, not in that of the configuration, where expiry
  // comes before admn. The expiry under [other] draws no warning. listen_backlog resembles no
  // known key, so its text goes straight on to the source file's name without a suggestion.
  const std::vector<std::string> expected = {
      "WARN, (CRegister::Init) unknown key admn in [registration service] (did you mean admin?) ",
      "WARN, (CRegister::Init) unknown key expiry in [registration service] (did you mean "
      "expire?) ",
      "WARN, (CRegister::Init) unknown key listen_backlog in [registration service] "
      "service_keys.cpp:",
  };
  std::vector<std::string> warned;
  for (const std::string& line : lines)
    if (line.find("unknown key") != std::string::npos) warned.push_back(line);
  // Fatal, because the loop below indexes warned by the positions of expected.
  ASSERT_EQ(warned.size(), expected.size()) << service.TodaysLog();
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(warned[i].rfind(expected[i], 0), 0u) << warned[i];
  // The unknown key is named without its value, which could be a misspelt key's secret.
  EXPECT_EQ(service.TodaysLog().find("hidden-value"), std::string::npos) << "a value was logged";
}

TEST(ServiceStartup, EveryKeyTheServiceKnowsDrawsNoWarning) {
  TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  // Distinct from the peer port, since this start must succeed with both listeners open.
  const int admin_port = test_support::OtherFreePort(port);
  // Keys of parts some builds leave out (the cluster store) are known too.
  ASSERT_TRUE(service.StartListening(
      port,
      "loop=event\nmax_connections=100\nmax_connections_per_address=0\n"
      "input_budget_mb=64\noutput_budget_mb=64\nkeepalive=60\nexpire=0\n"
      "max_records=1000\nrecords_budget_mb=64\nadmin=127.0.0.1:" +
          std::to_string(admin_port) +
          "\nadmin_token=abc\nadmin_open_without_token=0\ndump_on_stop=1\n"
          "store=\nstore_password=unused\nstore_prefix=\nstore_load_timeout=\n"
          "store_queue_max=\n"))
      << service.TodaysLog();
  // The counterpart of the test before: a key that the service reads but does not list as known
  // would be reported here. Several values are empty because the test is about the names.
  EXPECT_EQ(service.TodaysLog().find("unknown key"), std::string::npos) << service.TodaysLog();
}

struct ExposureCase {
  const char* label;
  std::string lines;
  int status;            // 0: the service starts
  const char* log_text;  // in the log
  bool warned;           // the WARN of an admin served without a token
};

// An address that is not this machine's loopback, with or without a token,
// is never bound here: a name that cannot resolve fails at the listener,
// after the check of its exposure.
TEST(ServiceStartup, AnAdminOtherMachinesReachNeedsATokenOrTheOperatorsKey) {
  // One pair of ports serves all rows, so a service that did start has to be gone before the next
  // row begins.
  const int port = test_support::FreePort();
  const std::string admin_port = std::to_string(test_support::OtherFreePort(port));
  // Kept in a variable for two rows that hold a pointer to its text. It names both ways out, a
  // token or the operator's key.
  const std::string refusal =
      "ERROR, (CRegister::Init) admin interface on 0.0.0.0:" + admin_port +
      " refused: other machines can reach it and there is no token; set admin_token or "
      "admin_token_file, or admin_open_without_token=1 to serve it without one ";
  const std::string unresolved = "no-such-host.invalid:" + admin_port;
  // "admin=:::" is the address "::" followed by the colon before the port. A host name other than
  // localhost counts as reachable from outside. With a token or the key it passes that check and
  // then fails to resolve, so the status moves from 2 to 3, which shows how far the start got.
  const ExposureCase cases[] = {
      {"every IPv4 interface", "admin=0.0.0.0:" + admin_port + "\n", kBadConfiguration,
       refusal.c_str(), false},
      {"every IPv6 interface", "admin=:::" + admin_port + "\n", kBadConfiguration,
       "refused: other machines can reach it", false},
      {"a host name", "admin=" + unresolved + "\n", kBadConfiguration,
       "refused: other machines can reach it", false},
      {"a host name and the key", "admin=" + unresolved + "\nadmin_open_without_token=1\n",
       kNoListener, "admin_open_without_token=1", true},
      {"a host name and a token", "admin=" + unresolved + "\nadmin_token=abc\n", kNoListener,
       "ERROR, (CRegister::Start) bad value of key admin", false},
      {"the key off", "admin=0.0.0.0:" + admin_port + "\nadmin_open_without_token=0\n",
       kBadConfiguration, refusal.c_str(), false},
      {"a bad key value", "admin=0.0.0.0:" + admin_port + "\nadmin_open_without_token=on\n",
       kBadConfiguration,
       "bad value of key admin_open_without_token in section [registration service]: on (0 or "
       "1) ",
       false},
      {"localhost", "admin=localhost:" + admin_port + "\n", 0, "admin interface listening", false},
      {"the IPv4 loopback", "admin=127.0.0.1:" + admin_port + "\n", 0, "admin interface listening",
       false},
  };
  for (const ExposureCase& row : cases) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    ServiceProcess service(dir.path());
    ASSERT_TRUE(service.Start(ServiceProcess::ConfigFor(port, row.lines)));
    if (row.status == 0) {
      EXPECT_TRUE(service.WaitForStdout("server started successfully")) << service.TodaysLog();
      // The console line can come before this text is in the log, so the log is polled while the
      // service runs.
      EXPECT_TRUE(test_support::PumpUntil(
          [] {}, [&] { return service.TodaysLog().find(row.log_text) != std::string::npos; }))
          << service.TodaysLog();
      // Ended and waited for, so that both ports are free again and the log is complete for the
      // count of warnings below.
      service.Kill();
      service.WaitForExit();
    } else {
      EXPECT_TRUE(ExitedWith(service.WaitForExit(), row.status));
      // Exactly one occurrence: the refusal or the warning must not be repeated on the way to the
      // exit.
      EXPECT_EQ(test_support::Occurrences(service.TodaysLog(), row.log_text), 1)
          << service.TodaysLog();
    }
    const std::string warning = "WARN, (CRegister::Init) admin interface on " + unresolved +
                                " answers anyone who reaches it, deletes included: no "
                                "admin_token, and admin_open_without_token=1 ";
    // Checked for all rows, the started ones included: the warning belongs to the row that uses
    // the key instead of a token, and a token or a loopback address must not draw it.
    EXPECT_EQ(test_support::Occurrences(service.TodaysLog(), warning), row.warned ? 1 : 0)
        << service.TodaysLog();
  }
}

}  // namespace
