// The pieces the listener admits connections with, each on its own: the
// warning throttle, the cap that fits the descriptor limit, the reserve
// descriptor and the raised limit.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include "web/app.hpp"
#include "web/internal/admission.hpp"
#include "web/out_of_descriptors.hpp"

namespace web::internal {
namespace {

using namespace std::chrono_literals;
using web::testing::OutOfDescriptors;
using web::testing::RawSocket;

TEST(LogThrottle, OneLinePerIntervalAndTheNextSaysHowManyWereHeldBack) {
  LogThrottle throttle(1s);
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  struct Step {
    std::chrono::milliseconds at;
    bool allowed;
    std::uint64_t held_back;  // read only when allowed
  } steps[] = {
      {0ms, true, 0},   {100ms, false, 0}, {500ms, false, 0}, {999ms, false, 0},
      {1000ms, true, 3}, {1500ms, false, 0}, {5000ms, true, 1}, {6000ms, true, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    std::uint64_t held = 99;
    EXPECT_EQ(throttle.Allow(t0 + s.at, held), s.allowed);
    if (s.allowed) EXPECT_EQ(held, s.held_back);
  }
}

TEST(ConnectionCap, NeverMoreThanThreeQuartersOfTheDescriptorLimit) {
  struct Case {
    std::size_t wanted;
    std::uint64_t soft_limit;
    std::size_t want;
  } cases[] = {
      {10000, 0, 10000},     // no descriptor limit
      {10000, 1024, 768},    // the limit is the tighter
      {100, 1024, 100},      // the option is the tighter
      {0, 1024, 768},        // no cap asked for: the limit still holds
      {0, 0, 0},             // neither
      {10000, 1048576, 10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.wanted) + " within " + std::to_string(c.soft_limit));
    EXPECT_EQ(ConnectionCapWithin(c.wanted, c.soft_limit), c.want);
  }
}

TEST(ConnectionLimits, CountsPerAddressAndInAllAndSlotsGiveTheirPlaceBack) {
  ConnectionLimits limits(3, 2);
  ConnectionLimits::Slot a1, a2, a3, b1, c1;
  EXPECT_EQ(limits.Admit("10.0.0.1", a1), ConnectionLimits::Verdict::kAdmitted);
  EXPECT_EQ(limits.Admit("10.0.0.1", a2), ConnectionLimits::Verdict::kAdmitted);
  EXPECT_EQ(limits.Admit("10.0.0.1", a3), ConnectionLimits::Verdict::kAddressFull);
  EXPECT_EQ(limits.Admit("10.0.0.2", b1), ConnectionLimits::Verdict::kAdmitted);
  EXPECT_EQ(limits.Admit("10.0.0.3", c1), ConnectionLimits::Verdict::kTotalFull);
  EXPECT_EQ(limits.Open(), 3u);
  {
    ConnectionLimits::Slot moved = std::move(a1);  // the place moves with the slot
    EXPECT_EQ(limits.OpenFrom("10.0.0.1"), 2u);
  }
  EXPECT_EQ(limits.OpenFrom("10.0.0.1"), 1u);
  a1.Release();  // moved from: holds nothing
  EXPECT_EQ(limits.Open(), 2u);
  EXPECT_EQ(limits.Admit("10.0.0.3", c1), ConnectionLimits::Verdict::kAdmitted);
  a2.Release();
  b1.Release();
  c1.Release();
  EXPECT_EQ(limits.Open(), 0u);
  EXPECT_EQ(limits.OpenFrom("10.0.0.1"), 0u);
}

// A listening loopback socket that accepts nothing by itself.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), len) == 0 && ::listen(fd_, 64) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) == 0;
    port_ = ntohs(at.sin_port);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

TEST(DescriptorReserve, OutOfDescriptorsItClosesTheWaitingConnectionsAndIsHeldAgain) {
  Listener listener;
  ASSERT_TRUE(listener.ok());
  DescriptorReserve reserve;
  ASSERT_TRUE(reserve.Held());
  std::vector<RawSocket> clients(3);
  {
    OutOfDescriptors out;
    ASSERT_TRUE(out.Exhausted());
    for (auto& c : clients) ASSERT_TRUE(c.Connect(listener.port()));
    // Nothing can take the waiting connections off the queue now.
    int taken = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_EQ(taken, -1);
    EXPECT_EQ(errno, EMFILE);

    EXPECT_EQ(reserve.Shed(listener.fd(), 10), 3);
    for (auto& c : clients) EXPECT_TRUE(c.ClosedByPeer(5s));
    // The reserve has its descriptor back, and took no other.
    EXPECT_TRUE(reserve.Held());
    EXPECT_TRUE(out.Exhausted());
    // An empty queue: nothing to close, nothing blocks.
    EXPECT_EQ(reserve.Shed(listener.fd(), 10), 0);
    EXPECT_TRUE(reserve.Held());
  }
}

TEST(DescriptorLimit, RaisingSetsTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower";
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto raised = RaiseDescriptorLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(raised.ok()) << raised.error().Text();
  EXPECT_EQ(*raised, saved.rlim_max);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
}

}  // namespace
}  // namespace web::internal
