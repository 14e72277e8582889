// One client address that opens idle connections by the hundred no longer
// takes the server from everyone else: past its cap (256 by default) its
// connections are closed at once, and other addresses are still answered.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/running_server.hpp"
#include "web/out_of_descriptors.hpp"
#include "web/socket_client.hpp"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// How many of `socks` the server has closed by `deadline`, waiting until
// `want` are closed or the deadline passes.
int ClosedBy(std::vector<web::testing::RawSocket>& socks, int want, std::chrono::steady_clock::time_point deadline) {
  std::vector<bool> closed(socks.size(), false);
  int n = 0;
  while (n < want && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < socks.size(); ++i) {
      if (!closed[i] && socks[i].ClosedByPeer(0ms)) {
        closed[i] = true;
        ++n;
      }
    }
    if (n < want) std::this_thread::sleep_for(10ms);
  }
  return n;
}

TEST(ConnectionCaps, IdleConnectionsFromOneAddressDoNotLockOutTheOthers) {
  RunningServer server;
  ASSERT_TRUE(server.WaitReady());
  {
    web::testing::SocketConn probe(server.Port(), "127.0.0.2");
    if (!probe.Connected()) GTEST_SKIP() << "127.0.0.2 is not a usable source address here";
  }
  constexpr int kCap = 256, kOver = 20;
  std::vector<web::testing::RawSocket> idle(kCap + kOver);
  for (auto& s : idle) ASSERT_TRUE(s.Connect(server.Port()));
  // Exactly the connections over the cap are closed, whichever they were.
  EXPECT_EQ(ClosedBy(idle, kOver, std::chrono::steady_clock::now() + 5s), kOver);
  EXPECT_EQ(ClosedBy(idle, kOver + 1, std::chrono::steady_clock::now() + 200ms), kOver);

  // Another address is answered at once.
  web::testing::SocketConn other(server.Port(), "127.0.0.2");
  ASSERT_TRUE(other.WriteRaw("GET /crumb HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto res = other.Read(5s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  // The crowded one is not.
  EXPECT_EQ(RawClient(server.Port()).Send("GET", "/crumb").status, 0);
}

}  // namespace
}  // namespace testsupport
