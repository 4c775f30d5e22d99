// Random bytes on many connections at once: the service does not crash,
// and connections that speak the protocol are answered as if nothing else
// were going on.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "e2e_clients.h"
#include "reg_client.h"
#include "service_process.h"
#include "test_support.h"

namespace {

using test_support::PeerSocket;
using test_support::ServiceProcess;

constexpr int kNoisyPeers = 200;
constexpr int kNoiseRounds = 4;
constexpr size_t kNoiseBytesPerRound = 16384;
// Fixed, so a failure repeats with the same bytes.
constexpr std::mt19937::result_type kNoiseStream = 20261221;
constexpr auto kDeadline = std::chrono::seconds(20);

std::string Noise(std::mt19937* random, size_t bytes) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string noise(bytes, '\0');
  for (char& c : noise) c = static_cast<char>(byte(*random));
  return noise;
}

// The answer to a lookup of `name`, or the client's error text.
std::string LookUp(regclient::CRegClient* client, const std::string& name) {
  std::string answer;
  return client->GetState(name, &answer) ? answer : client->error().text;
}

bool Report(regclient::CRegClient* client, const std::string& name, const std::string& addr,
            int32_t port) {
  uint32_t res = 0;
  return client->SetState(test_support::ReportJson(name, addr, port), &res) && res == 1;
}

TEST(FaultGarbage, RandomBytesOnManyConnectionsLeaveTheOthersServed) {
  test_support::TempDir dir;
  ServiceProcess service(dir.path());
  const int port = test_support::FreePort();
  ASSERT_TRUE(service.StartListening(port)) << service.Stdout();
  const pid_t pid = service.pid();

  regclient::CRegClient steady("127.0.0.1", port);
  ASSERT_TRUE(Report(&steady, "steady", "10.8.8.8", 7200)) << steady.error().text;
  const int settled_descriptors = test_support::OpenDescriptors(pid);

  std::mt19937 random(kNoiseStream);
  std::vector<PeerSocket> noisy(kNoisyPeers);
  for (PeerSocket& peer : noisy) ASSERT_TRUE(peer.Connect(port));
  for (int round = 0; round < kNoiseRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (PeerSocket& peer : noisy) {
      // Whatever the noise decodes to may be answered: drain it, so a
      // noisy peer never backs the service up.
      peer.ReadAvailable();
      ASSERT_TRUE(peer.SendAll(Noise(&random, kNoiseBytesPerRound), kDeadline));
    }
    // A peer that keeps to the protocol: a report of its own and lookups
    // see exactly what was reported.
    const std::string name = "fresh" + std::to_string(round);
    regclient::CRegClient fresh("127.0.0.1", port);
    ASSERT_TRUE(Report(&fresh, name, "10.7.7.7", 7300 + round)) << fresh.error().text;
    EXPECT_EQ(LookUp(&fresh, name), test_support::FoundAnswer(name, "10.7.7.7", 7300 + round));
    EXPECT_EQ(LookUp(&steady, "steady"), test_support::FoundAnswer("steady", "10.8.8.8", 7200));
    EXPECT_EQ(LookUp(&steady, "absent"), test_support::kNotFoundAnswer);
  }

  for (PeerSocket& peer : noisy) peer.Close();
  EXPECT_TRUE(test_support::WaitForDescriptors(pid, settled_descriptors, kDeadline))
      << test_support::OpenDescriptors(pid) << " descriptors, " << settled_descriptors
      << " before the noise";
  EXPECT_EQ(LookUp(&steady, "steady"), test_support::FoundAnswer("steady", "10.8.8.8", 7200));
  EXPECT_EQ(service.WaitForExit(std::chrono::milliseconds(0)), -1) << "the service is running";
}

}  // namespace
