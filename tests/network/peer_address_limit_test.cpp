// The per-address cap's own rules: which addresses are one peer, how the
// counts come and go, and the budget on its lines.
#include "network/peer_address_limit.h"

#include <gtest/gtest.h>

#include <string>

#include "network_test_util.h"

namespace {

using test_support::LogCapture;

// The key of a numeric address text of either family.
PeerAddressKey KeyOf(const std::string& text) {
  // Both pointers view the same zeroed storage, and just one family is filled in. Port and scope
  // id stay zero, so two texts of one address give the same bytes.
  sockaddr_storage address{};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, text.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
    in6->sin6_family = AF_INET6;
  }
  PeerAddressKey key;
  EXPECT_TRUE(PeerAddressKeyOf(reinterpret_cast<const sockaddr*>(&address), &key)) << text;
  return key;
}

// The limit takes its clock as a plain function, so the time it reads has to be a global. A test
// that passes FakeNow sets this first.
int64_t g_now_ms = 0;
int64_t FakeNow() { return g_now_ms; }

struct SamePeerCase {
  const char* first;
  const char* second;
  bool same;
};

// With a cap of one, the second address gets in only as another peer.
TEST(PeerAddressLimit, AddressesAreOnePeerExactlyWhenTheirIpv4OrIpv6AddressIsTheSame) {
  const SamePeerCase cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"::ffff:10.1.2.3", "10.1.2.3", true},
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3", true},
      {"::1", "::1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.2", false},
      {"::1", "::ffff:0.0.0.1", false},
      {"::1", "0.0.0.1", false},
      {"::127.0.0.1", "127.0.0.1", false},  // IPv4-compatible: not mapped
      {"fe80::1", "fe80::2", false},
      {"2001:db8::a", "2001:db8::a", true},
  };
  for (const SamePeerCase& row : cases) {
    SCOPED_TRACE(std::string(row.first) + " then " + row.second);
    // A fresh limit for each row, so no count carries over from the row before.
    CPeerAddressLimit limit(1);
    ASSERT_TRUE(limit.Admit(KeyOf(row.first), "127.0.0.1", 1));
    EXPECT_EQ(limit.Admit(KeyOf(row.second), "127.0.0.1", 1), !row.same);
    EXPECT_EQ(limit.addresses(), row.same ? 1u : 2u);
  }
}

TEST(PeerAddressLimit, CountsLiveOnlyWhileTheAddressHasAConnection) {
  CPeerAddressLimit limit(3);
  const PeerAddressKey a = KeyOf("10.0.0.1");
  const PeerAddressKey b = KeyOf("2001:db8::1");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(limit.Admit(a, "l", 1));
  EXPECT_FALSE(limit.Admit(a, "l", 1));
  ASSERT_TRUE(limit.Admit(b, "l", 1));
  EXPECT_EQ(limit.addresses(), 2u);
  // Address a goes from 3 to 2 here, so the next admission brings it back to 3 and the one after
  // is refused.
  limit.Release(a);
  EXPECT_TRUE(limit.Admit(a, "l", 1)) << "room again for one";
  EXPECT_FALSE(limit.Admit(a, "l", 1));
  // Three releases are enough although a was also refused twice: a refused admission adds nothing
  // to the count.
  for (int i = 0; i < 3; ++i) limit.Release(a);
  limit.Release(b);
  EXPECT_EQ(limit.addresses(), 0u) << "nothing is kept for an address that left";
  PeerAddressKey uncounted{};
  limit.Release(uncounted);
  limit.Release(a);
  EXPECT_EQ(limit.addresses(), 0u) << "a release without an admission changes nothing";
  EXPECT_TRUE(limit.Admit(a, "l", 1));
}

// Many addresses at their caps at once: the lines stay within their
// budget a second, and the number left out comes with the next line.
TEST(PeerAddressLimit, ItsLinesStayWithinTheirBudgetAndTheRestAreCounted) {
  LogCapture log;
  g_now_ms = 5000;
  CPeerAddressLimit limit(1, &FakeNow);
  constexpr int kAddresses = 25;
  for (int i = 1; i <= kAddresses; ++i) {
    const PeerAddressKey key = KeyOf("10.0.1." + std::to_string(i));
    ASSERT_TRUE(limit.Admit(key, "127.0.0.1", 7));
    EXPECT_FALSE(limit.Admit(key, "127.0.0.1", 7));
    EXPECT_FALSE(limit.Admit(key, "127.0.0.1", 7)) << "the same run: no line";
  }
  // Each of the 25 addresses starts its own run of refusals, so 25 lines fall due at one instant
  // and the budget cuts them off.
  EXPECT_EQ(log.Count("too many connections from one address"), kPeerAddressLinesPerSecond);
  EXPECT_EQ(log.Count("remote address 10.0.1.1 listener address 127.0.0.1:7"), 1);
  EXPECT_EQ(log.Count("left out"), 0);

  // 5999 is still in the second that began at 5000, so the line for this release is left out as
  // well. That is the + 1 in the number expected below.
  g_now_ms += 999;
  limit.Release(KeyOf("10.0.1.1"));
  EXPECT_EQ(log.Count("no connection left"), 0) << "still the same second";
  g_now_ms += 1;
  limit.Release(KeyOf("10.0.1.2"));
  const std::vector<std::string> lines = log.Lines();
  // The two extra lines are the notice of what was left out and, after it, the line of the release
  // that brought it.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kPeerAddressLinesPerSecond) + 2);
  EXPECT_EQ(lines[lines.size() - 2].rfind(
                "WARN, (NetWork::on_accept) per-address cap lines "
                "left out:" +
                    std::to_string(kAddresses - kPeerAddressLinesPerSecond + 1) + " ",
                0),
            0u)
      << lines[lines.size() - 2];
  EXPECT_EQ(lines.back().rfind("INFO, (NetWork::on_close) no connection left from one address, "
                               "refused:2 remote address 10.0.1.2 ",
                               0),
            0u)
      << lines.back();
}

}  // namespace
