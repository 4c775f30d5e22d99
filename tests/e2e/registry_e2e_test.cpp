// The registry end to end: the built service on loopback, spoken to with
// the client library and with the regctl tool.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "s2s_frame.h"
#include "reg_client.h"
#include "s2s.pb.h"
#include "service_process.h"
#include "test_support.h"

namespace {

using regclient::CRegClient;
using test_support::PumpUntil;
using test_support::ServiceProcess;

// Starts a service on a free port for each test and talks to it in three ways: a client connection
// per call in Report and Lookup, raw frames on connections a test holds open, and the command-line
// tool run through the shell. Answers are compared as whole JSON texts, which the tool prints
// unchanged, so one constant serves both. What has no answer to show it, such as a closed
// connection or a dropped frame, is read from the day's log, polled because another process writes
// it.
constexpr const char* kNotFound = "{\"des\":\"server not found\",\"result\":0}\n";
// The answer for a record that exists but whose state is not exactly OPEN.
constexpr const char* kNotReady = "{\"des\":\"server not ready\",\"result\":0}\n";

// Gives the whole request as bytes, so that a test can cut it in two or put it behind other bytes
// on a stream, which GetState does not allow.
std::string LookupFrame(const std::string& name) {
  s2s::GetStateRequest request;
  request.set_name(name);
  return s2s::EncodeFrame(s2s::kGetStateRequest, request.SerializeAsString());
}

using test_support::Occurrences;

struct ToolRun {
  int exit_code;
  std::string out;
  std::string err;
};

class RegistryEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port must be known before the start, because it goes into the service's configuration
    // and into each client.
    port_ = test_support::FreePort();
    ASSERT_TRUE(service_.StartListening(port_)) << service_.Stdout() << service_.Stderr();
  }

  // Opens and closes a connection of its own, so a call adds one accept and one close to the log;
  // the test with seventy connections counts them.
  void Report(const std::string& json) {
    CRegClient client("127.0.0.1", port_);
    uint32_t res = 0;
    ASSERT_TRUE(client.SetState(json, &res)) << client.error().text;
    EXPECT_EQ(res, 1u);
  }

  std::string Lookup(const std::string& name) {
    CRegClient client("127.0.0.1", port_);
    std::string answer;
    // A failed lookup marks the test as failed and still returns, so the caller's comparison then
    // reports a second failure.
    EXPECT_TRUE(client.GetState(name, &answer)) << client.error().text;
    return answer;
  }

  // Runs regctl with --port set to the service and `args` after it.
  ToolRun Regctl(const std::string& args) {
    const std::string out = dir_.File("regctl.out");
    const std::string err = dir_.File("regctl.err");
    // The shell splits args into words and handles the redirections, so a value with blanks or
    // shell characters would need quoting by the caller. Each run overwrites the two files of the
    // run before.
    const std::string command = std::string(REGCTL_BINARY_PATH) + " --port " +
                                std::to_string(port_) + " " + args + " >" + out + " 2>" + err;
    const int status = std::system(command.c_str());
    // The status is a wait status, not an exit code. Where the shell did not exit normally, -1
    // stands for the code and matches none that a test expects.
    return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, test_support::ReadFile(out),
                   test_support::ReadFile(err)};
  }

  // Waits for at least that many occurrences, so lines logged meanwhile do no harm, but an exact
  // count cannot be checked with it.
  bool LogShows(const std::string& text, int times = 1) {
    return PumpUntil([] {}, [&] { return Occurrences(service_.TodaysLog(), text) >= times; });
  }

  // Declared before the service because the service's initializer reads its path; members are
  // destroyed in reverse, so the directory also outlives the service.
  test_support::TempDir dir_;
  ServiceProcess service_{dir_.path()};
  int port_ = 0;
};

TEST_F(RegistryEndToEnd, ReportThenLookUp) {
  EXPECT_EQ(Lookup("zone1"), kNotFound);
  // The time is accepted but is not part of the answer, whose keys come in alphabetical order with
  // result added.
  Report(R"({"server":"zone1","addr":"10.0.0.7","port":7001,"state":"OPEN","time":1})");
  EXPECT_EQ(Lookup("zone1"),
            "{\"addr\":\"10.0.0.7\",\"port\":7001,\"result\":1,\"server\":\"zone1\","
            "\"state\":\"OPEN\"}\n");
}

TEST_F(RegistryEndToEnd, LowerCaseOpenIsNotReadyUntilReportedAsOpen) {
  Report(R"({"server":"zone2","addr":"h","port":1,"state":"open"})");
  EXPECT_EQ(Lookup("zone2"), kNotReady);
  // A second report under the same name replaces the first, and the comparison of the state is
  // case-sensitive.
  Report(R"({"server":"zone2","addr":"h","port":1,"state":"OPEN"})");
  EXPECT_EQ(Lookup("zone2"),
            "{\"addr\":\"h\",\"port\":1,\"result\":1,\"server\":\"zone2\",\"state\":\"OPEN\"}\n");
}

TEST_F(RegistryEndToEnd, ReportSurvivesItsConnection) {
  {
    CRegClient reporter("127.0.0.1", port_);
    uint32_t res = 0;
    ASSERT_TRUE(reporter.SetState(R"({"server":"gone","addr":"h","state":"OPEN"})", &res))
        << reporter.error().text;
  }
  // Without this wait the lookup could be answered while the reporter's connection was still open,
  // and would prove nothing about the record outliving it.
  ASSERT_TRUE(LogShows(" close ")) << service_.TodaysLog();
  EXPECT_EQ(Lookup("gone"),
            "{\"addr\":\"h\",\"port\":0,\"result\":1,\"server\":\"gone\",\"state\":\"OPEN\"}\n");
}

TEST_F(RegistryEndToEnd, UnknownIdIsDroppedAndTheConnectionStillAnswers) {
  CRegClient client("127.0.0.1", port_);
  s2s::GetStateRequest request;
  request.set_name("x");
  // A response id is one the service sends and has no handler for. It is dropped without a reply,
  // so the next lookup on the same connection gets its own answer.
  ASSERT_TRUE(client.SendFrame(s2s::kSetStateResponse, request.SerializeAsString()))
      << client.error().text;
  std::string answer;
  ASSERT_TRUE(client.GetState("x", &answer)) << client.error().text;
  EXPECT_EQ(answer, kNotFound);
  EXPECT_TRUE(LogShows("ERROR, (CRegister::ProcessMsg) can not find cmd:8193 "))
      << service_.TodaysLog();
}

TEST_F(RegistryEndToEnd, SeventyConnectionsHoldingHalfAFrameAreAllAnswered) {
  constexpr int kConnections = 70;  // past the 64 slots the table starts with
  for (int i = 0; i < kConnections; ++i)
    Report("{\"server\":\"s" + std::to_string(i) + "\",\"addr\":\"a" + std::to_string(i) +
           "\",\"state\":\"OPEN\"}");
  // Wait for the reporters' connections to close, so that the slots taken below are those of the
  // seventy held connections alone.
  ASSERT_TRUE(LogShows(" close ", kConnections)) << service_.TodaysLog();

  std::vector<std::unique_ptr<CRegClient>> clients;
  std::vector<std::string> rests;
  for (int i = 0; i < kConnections; ++i) {
    const std::string frame = LookupFrame("s" + std::to_string(i));
    clients.push_back(std::make_unique<CRegClient>("127.0.0.1", port_));
    // Half a frame keeps the service waiting for the rest, with the bytes received so far held for
    // that connection.
    ASSERT_TRUE(clients.back()->SendBytes(frame.substr(0, frame.size() / 2)))
        << clients.back()->error().text;
    rests.push_back(frame.substr(frame.size() / 2));
  }
  // Every half frame is in a slot before any frame completes.
  ASSERT_TRUE(LogShows(" accept ", 2 * kConnections)) << service_.TodaysLog();

  // The names differ by connection, so an answer built from another connection's half frame would
  // show the wrong record. The reports gave no port, hence 0.
  for (int i = 0; i < kConnections; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    ASSERT_TRUE(clients[i]->SendBytes(rests[i])) << clients[i]->error().text;
    uint32_t msg_id = 0;
    std::string body;
    ASSERT_TRUE(clients[i]->ReceiveFrame(&msg_id, &body)) << clients[i]->error().text;
    EXPECT_EQ(msg_id, s2s::kGetStateResponse);
    s2s::GetStateResponse response;
    ASSERT_TRUE(response.ParseFromString(body));
    EXPECT_EQ(response.val(), "{\"addr\":\"a" + std::to_string(i) +
                                  "\",\"port\":0,\"result\":1,\"server\":\"s" + std::to_string(i) +
                                  "\",\"state\":\"OPEN\"}\n");
  }
}

TEST_F(RegistryEndToEnd, RefusedLengthStopsOnlyThatStream) {
  CRegClient stuck("127.0.0.1", port_);
  // Four 0xFF bytes are read as the frame's length, which is beyond what the service takes.
  ASSERT_TRUE(stuck.SendBytes(std::string(4, '\xFF'))) << stuck.error().text;
  ASSERT_TRUE(LogShows("ERROR, (CServerConnection::ReceiveData) msg out of range:1048576 "));
  // The connection stays open and keeps refusing what it carries.
  ASSERT_TRUE(stuck.SendBytes(LookupFrame("x"))) << stuck.error().text;
  // The second frame is valid by itself, but it lies behind the refused length, so it is counted
  // as another refusal instead of being answered.
  EXPECT_TRUE(LogShows("msg out of range:1048576 ", 2)) << service_.TodaysLog();
  EXPECT_EQ(Lookup("x"), kNotFound);
}

TEST_F(RegistryEndToEnd, DaysLogAndStandardErrorShowWhatHappened) {
  CRegClient client("127.0.0.1", port_);
  ASSERT_TRUE(client.SendFrame(s2s::kSetStateRequest, "")) << client.error().text;
  std::string answer;
  // The lookup follows the bad frame on the same connection; its answer shows that the service got
  // past that frame and kept the connection.
  ASSERT_TRUE(client.GetState("x", &answer)) << client.error().text;

  EXPECT_TRUE(LogShows("INFO, (CRegister::on_accept) addr:127.0.0.1:")) << service_.TodaysLog();
  EXPECT_TRUE(
      LogShows("ERROR, (CRegister::SetServerInfo) ParseFromArray msg failed "
               "register_dispatch.cpp:"))
      << service_.TodaysLog();
  // The protobuf runtime names the missing field on the service's stderr.
  EXPECT_TRUE(PumpUntil(
      [] {}, [&] { return service_.Stderr().find("s2s.SetStateRequest") != std::string::npos; }))
      << service_.Stderr();
}

TEST_F(RegistryEndToEnd, RegctlReportsAndLooksUpWithItsExitCodes) {
  ToolRun missing = Regctl("get edge1");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, kNotFound);

  // The lower-case state is stored, so set succeeds with exit 0, and it is the following get that
  // exits with 1, the same code as for an unknown name.
  ToolRun set = Regctl("set edge1 --addr 10.1.2.3 --server-port 9001 --state open --time 5");
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "res=1\n");
  ToolRun not_ready = Regctl("get edge1");
  EXPECT_EQ(not_ready.exit_code, 1);
  EXPECT_EQ(not_ready.out, kNotReady);

  ASSERT_EQ(Regctl("set edge1 --addr 10.1.2.3 --server-port 9001 --state OPEN").exit_code, 0);
  ToolRun found = Regctl("get edge1");
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out,
            "{\"addr\":\"10.1.2.3\",\"port\":9001,\"result\":1,\"server\":\"edge1\","
            "\"state\":\"OPEN\"}\n");
  EXPECT_EQ(found.err, "");
}

TEST_F(RegistryEndToEnd, RegctlErrorsAreOneLineAndExitTwo) {
  struct Case {
    const char* label;
    std::string args;
  };
  // Regctl puts the running service's --port in front of these words, so the first and fourth
  // cases give the option a second time.
  const std::vector<Case> cases = {
      {"nothing listens", "--port " + std::to_string(test_support::FreePort()) + " get x"},
      {"set without its state", "set x --addr a --server-port 1"},
      {"unknown command", "frobnicate"},
      {"port out of range", "--port 70000 get x"},
      {"option without value", "get x --host"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    const ToolRun run = Regctl(row.args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(Occurrences(run.err, "\n"), 1) << run.err;
    // Eight is the length of "regctl: ", so this checks how the one line starts.
    EXPECT_EQ(run.err.compare(0, 8, "regctl: "), 0) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Help that was asked for is no error: it goes to stdout and exits with 0.
  const ToolRun help = Regctl("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("usage: regctl"), std::string::npos) << help.out;
}

}  // namespace
