// regclient_consumer: reports a server as "OPEN" to the registration
// service and looks it up again, through the installed client library.
//
//   regclient_consumer HOST PORT NAME
//
// Prints the service's answer to the lookup and the address it names; exit
// status 0 when the lookup found the server at the address reported, 1 when
// it did not, 2 when a call failed (one line on standard error).
#include <regclient/reg_client.h>
#include <regclient/state_json.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

constexpr const char* kServerAddr = "10.0.0.7";
constexpr int32_t kServerPort = 7001;

int Fail(const char* call, const regclient::ClientError& error) {
  std::fprintf(stderr, "regclient_consumer: %s failed: %s\n", call, error.text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: regclient_consumer HOST PORT NAME\n", stderr);
    return 2;
  }
  regclient::CRegClient client(argv[1], std::atoi(argv[2]));

  regclient::StateReport report;
  report.server = argv[3];
  report.addr = kServerAddr;
  report.port = kServerPort;
  report.state = "OPEN";
  report.time = static_cast<uint32_t>(std::time(nullptr));
  uint32_t res = 0;
  if (!client.SetState(regclient::WriteStateReport(report), &res))
    return Fail("SetState", client.error());
  std::printf("res=%u\n", res);

  std::string text;
  regclient::LookupAnswer answer;
  if (!client.GetState(report.server, &text, &answer)) return Fail("GetState", client.error());
  std::fputs(text.c_str(), stdout);
  std::printf("found %s at %s:%d\n", answer.server.c_str(), answer.addr.c_str(), answer.port);
  const bool found = answer.result == 1 && answer.addr == kServerAddr && answer.port == kServerPort;
  return found ? 0 : 1;
}
