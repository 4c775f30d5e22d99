// regclient_consumer: keeps a server reported as "OPEN" to the registration
// service and looks it up again, through the installed client library, as
// a game server would.
//
//   regclient_consumer ENDPOINTS NAME
//
// ENDPOINTS is host:port[,host:port...]. Prints a line once the first
// report is in, then the service's answer to the lookup and the address it
// names; exit status 0 when the lookup found the server at the address
// reported, 1 when it did not, 2 when a call failed (one line on standard
// error).
#include <regclient/endpoint_list.h>
#include <regclient/reg_client.h>
#include <regclient/state_json.h>
#include <regclient/state_reporter.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kServerAddr = "10.0.0.7";
constexpr int32_t kServerPort = 7001;
constexpr std::chrono::seconds kReportPeriod{10};
constexpr std::chrono::seconds kFirstReportWait{10};

int Fail(const char* call, const regclient::ClientError& error) {
  std::fprintf(stderr, "regclient_consumer: %s failed: %s\n", call, error.text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: regclient_consumer ENDPOINTS NAME\n", stderr);
    return 2;
  }
  const std::string name = argv[2];

  // The three lines a game server needs: the reporter renews the record
  // every period from its own thread, on whichever endpoint answers.
  regclient::CStateReporter reporter(argv[1], name, kServerAddr, kServerPort, "OPEN",
                                     kReportPeriod);
  if (!reporter.Start()) return Fail("Start", reporter.last_error());
  if (!reporter.WaitForReports(1, kFirstReportWait))
    return Fail("the first report", reporter.last_error());
  std::printf("reported %s\n", name.c_str());

  std::vector<regclient::Endpoint> endpoints;
  regclient::ParseEndpoints(argv[1], &endpoints);  // Start has read it already
  regclient::CRegClient client(endpoints);
  std::string text;
  regclient::LookupAnswer answer;
  if (!client.GetState(name, &text, &answer)) return Fail("GetState", client.error());
  std::fputs(text.c_str(), stdout);
  std::printf("found %s at %s:%d\n", answer.server.c_str(), answer.addr.c_str(), answer.port);
  reporter.Stop();
  const bool found = answer.result == 1 && answer.addr == kServerAddr && answer.port == kServerPort;
  return found ? 0 : 1;
}
