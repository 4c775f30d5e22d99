// The listener's backlog: large enough that a burst of connections (every
// server of a cluster at once) waits in the kernel's queue instead of
// overflowing it into SYN cookies, which can leave the service connections
// whose peer is long gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "network/network.h"
#include "test_support.h"

namespace {

constexpr size_t kReplyBytes = 65536;

// The longest accept queue of the IPv4 TCP listener on `port`, as the kernel
// reports it through its socket-diagnostics interface (what `ss -l` shows as
// Send-Q); -1 when no such listener is found.
long ListenBacklogOf(int port) {
  const int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return -1;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof(query);
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = 1u << TCP_LISTEN;
  long backlog = -1;
  if (send(diag, &query, sizeof(query), 0) == static_cast<ssize_t>(sizeof(query))) {
    std::vector<char> reply(kReplyBytes);
    for (bool done = false; !done && backlog < 0;) {
      const ssize_t got = recv(diag, reply.data(), reply.size(), 0);
      if (got <= 0) break;
      int left = static_cast<int>(got);
      for (auto* message = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(message, left);
           message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        if (ntohs(entry->id.idiag_sport) == port) backlog = entry->idiag_wqueue;
      }
    }
  }
  close(diag);
  return backlog;
}

long SystemBacklogLimit() {
  std::ifstream limit("/proc/sys/net/core/somaxconn");
  long value = -1;
  limit >> value;
  return value;
}

TEST(NetworkListenBacklog, IsTheEnginesOwnUpToTheSystemLimit) {
  const long system_limit = SystemBacklogLimit();
  if (system_limit <= 0) GTEST_SKIP() << "no /proc/sys/net/core/somaxconn on this system";
  CNetWork engine;
  const int listener = engine.StartServer("127.0.0.1", 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_GT(listener, 0);
  const int port = engine.GetServerPort(listener);
  EXPECT_EQ(ListenBacklogOf(port), std::min<long>(kListenBacklog, system_limit))
      << "listener on port " << port;
}

}  // namespace
