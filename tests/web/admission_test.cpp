// The pieces the listener admits connections with, each on its own: the
// warning throttle, the cap that fits the descriptor limit, the reserve
// descriptor and the raised limit, the header pace and who makes room
// at the connection cap.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <limits>

#include "clk/clock.hpp"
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
  // The clock stands still: every connection stays too young to make room.
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  ConnectionLimits limits(3, 2, std::chrono::milliseconds(10), clock);
  ConnectionLimits::Slot a1, a2, a3, b1, c1;
  EXPECT_EQ(limits.Admit("10.0.0.1", a1).verdict, ConnectionLimits::Verdict::kAdmitted);
  EXPECT_EQ(limits.Admit("10.0.0.1", a2).verdict, ConnectionLimits::Verdict::kAdmitted);
  EXPECT_EQ(limits.Admit("10.0.0.1", a3).verdict, ConnectionLimits::Verdict::kAddressFull);
  EXPECT_EQ(limits.Admit("10.0.0.2", b1).verdict, ConnectionLimits::Verdict::kAdmitted);
  EXPECT_EQ(limits.Admit("10.0.0.3", c1).verdict, ConnectionLimits::Verdict::kTotalFull);
  EXPECT_EQ(limits.Open(), 3u);
  {
    ConnectionLimits::Slot moved = std::move(a1);  // the place moves with the slot
    EXPECT_EQ(limits.OpenFrom("10.0.0.1"), 2u);
  }
  EXPECT_EQ(limits.OpenFrom("10.0.0.1"), 1u);
  a1.Release();  // moved from: holds nothing
  EXPECT_EQ(limits.Open(), 2u);
  EXPECT_EQ(limits.Admit("10.0.0.3", c1).verdict, ConnectionLimits::Verdict::kAdmitted);
  a2.Release();
  b1.Release();
  c1.Release();
  EXPECT_EQ(limits.Open(), 0u);
  EXPECT_EQ(limits.OpenFrom("10.0.0.1"), 0u);
}

TEST(HeaderPace, AHeaderEarnsTimeByTheBytesItSendsWithinTheTotal) {
  const HeaderPace pace{.total = 30s, .min_rate = 100, .grace = 5s};
  struct Case {
    const char* name;
    HeaderPace pace;
    std::chrono::milliseconds elapsed;
    std::size_t received;
    std::chrono::milliseconds want;
  } cases[] = {
      {"the grace to begin with", pace, 0ms, 0, 5000ms},
      {"each byte earns a hundredth of a second", pace, 4000ms, 10, 1100ms},
      {"a trickle falls behind", pace, 6000ms, 10, -900ms},
      {"a steady sender keeps going", pace, 6000ms, 200, 1000ms},
      {"never past the total", pace, 29000ms, 1 << 20, 1000ms},
      {"past the total", pace, 31000ms, 1 << 20, -1000ms},
      {"no count overflows", pace, 29000ms, std::numeric_limits<std::size_t>::max(), 1000ms},
      {"no minimum rate: the total alone", {.total = 30s}, 10000ms, 0, 20000ms},
      {"a total shorter than the grace", {.total = 200ms, .min_rate = 100, .grace = 5s}, 0ms, 0, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeaderTimeLeft(c.elapsed, c.received, c.pace), c.want);
  }
}

// What a connection of a case does when the newcomer arrives.
enum class Doing { kHeader, kIdle, kBusy };

struct Open {
  std::string address;
  std::chrono::milliseconds at;  // admitted this long after the start; ascending
  Doing doing;
  std::size_t received = 0;  // header bytes so far
};

constexpr std::chrono::milliseconds kGrace{10};
constexpr std::chrono::milliseconds kArrival{1000};  // the newcomer comes then
constexpr int kNone = -1;

TEST(ConnectionLimits, AtTheCapANewcomerUnderItsShareTakesTheStalledPlaceOfTheAddressHoldingTheMost) {
  using V = ConnectionLimits::Verdict;
  struct Case {
    const char* name;
    std::size_t cap;
    std::size_t per_address;
    std::vector<Open> open;
    std::string newcomer;
    V want;
    int evicted;  // index into `open`, or kNone
  } cases[] = {
      {"room left: nobody makes room", 4, 0,
       {{"a", 0ms, Doing::kHeader}, {"a", 0ms, Doing::kHeader}, {"b", 0ms, Doing::kHeader}},
       "c", V::kAdmitted, kNone},
      {"the slowest header of the address holding the most, not the slowest anywhere", 4, 0,
       {{"a", 0ms, Doing::kHeader, 600}, {"a", 0ms, Doing::kHeader, 5}, {"a", 0ms, Doing::kHeader, 200},
        {"b", 0ms, Doing::kHeader, 0}},
       "c", V::kAdmitted, 1},
      {"slowest by bytes a second: an older header with more bytes can be slower", 4, 0,
       {{"a", 0ms, Doing::kHeader, 50}, {"a", 900ms, Doing::kHeader, 10}, {"a", 900ms, Doing::kHeader, 90},
        {"b", 0ms, Doing::kBusy}},
       "c", V::kAdmitted, 0},
      {"never one younger than the grace", 4, 0,
       {{"a", 0ms, Doing::kHeader, 100}, {"a", 0ms, Doing::kHeader, 300}, {"b", 0ms, Doing::kBusy},
        {"a", kArrival - kGrace / 2, Doing::kHeader, 0}},
       "c", V::kAdmitted, 0},
      {"all young: nobody makes room", 4, 0,
       {{"b", 0ms, Doing::kHeader}, {"a", 992ms, Doing::kHeader}, {"a", 995ms, Doing::kHeader},
        {"a", 999ms, Doing::kHeader}},
       "c", V::kTotalFull, kNone},
      {"a connection being served never makes room", 4, 0,
       {{"a", 0ms, Doing::kBusy}, {"a", 0ms, Doing::kBusy}, {"a", 0ms, Doing::kBusy}, {"b", 0ms, Doing::kHeader}},
       "c", V::kTotalFull, kNone},
      {"a kept-alive connection without a request makes no progress", 4, 0,
       {{"a", 0ms, Doing::kHeader, 900}, {"a", 0ms, Doing::kBusy}, {"b", 0ms, Doing::kBusy},
        {"a", 50ms, Doing::kIdle}},
       "c", V::kAdmitted, 3},
      {"of two without progress the one waiting longer", 4, 0,
       {{"a", 0ms, Doing::kBusy}, {"b", 0ms, Doing::kBusy}, {"a", 50ms, Doing::kIdle}, {"a", 100ms, Doing::kHeader}},
       "c", V::kAdmitted, 2},
      {"past an address with nothing to close to the next over its share", 6, 0,
       {{"a", 0ms, Doing::kBusy}, {"a", 0ms, Doing::kBusy}, {"a", 0ms, Doing::kBusy}, {"b", 0ms, Doing::kHeader, 7},
        {"b", 0ms, Doing::kHeader, 3}, {"c", 0ms, Doing::kHeader}},
       "d", V::kAdmitted, 4},
      {"with nobody else to close, an address under its share replaces its own slowest header", 4, 0,
       {{"a", 0ms, Doing::kBusy}, {"a", 0ms, Doing::kBusy}, {"a", 0ms, Doing::kBusy}, {"b", 0ms, Doing::kHeader}},
       "b", V::kAdmitted, 3},
      {"at its share an address replaces its own slowest header", 2, 0,
       {{"a", 0ms, Doing::kHeader, 50}, {"a", 0ms, Doing::kHeader, 0}},
       "a", V::kAdmitted, 1},
      {"at its share an address keeps its kept-alive connections", 2, 0,
       {{"a", 0ms, Doing::kIdle}, {"a", 0ms, Doing::kBusy}},
       "a", V::kTotalFull, kNone},
      {"over its share an address takes nobody else's place", 4, 0,
       {{"a", 0ms, Doing::kBusy}, {"a", 0ms, Doing::kBusy}, {"a", 0ms, Doing::kBusy}, {"b", 0ms, Doing::kHeader}},
       "a", V::kTotalFull, kNone},
      {"the address cap comes first", 4, 2,
       {{"a", 0ms, Doing::kHeader}, {"a", 0ms, Doing::kHeader}, {"b", 0ms, Doing::kHeader}},
       "a", V::kAddressFull, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clk::Fake clock(clk::FromUnix(1'700'000'000));
    const auto start = clock.Now();
    ConnectionLimits limits(c.cap, c.per_address, kGrace, clock);
    std::vector<ConnectionLimits::Slot> slots(c.open.size());
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < c.open.size(); ++i) {
      const Open& o = c.open[i];
      clock.Set(start + o.at);
      ASSERT_EQ(limits.Admit(o.address, slots[i], i).verdict, V::kAdmitted);
      ids.push_back(slots[i].Id());
      switch (o.doing) {
        case Doing::kHeader: slots[i].Header(o.received); break;
        case Doing::kIdle: slots[i].Idle(); break;
        case Doing::kBusy: slots[i].Busy(); break;
      }
    }
    clock.Set(start + kArrival);
    ConnectionLimits::Slot newcomer;
    const auto got = limits.Admit(c.newcomer, newcomer, 99);
    EXPECT_EQ(got.verdict, c.want);
    if (c.evicted == kNone) {
      EXPECT_FALSE(got.evicted) << "closed " << got.evicted->id;
      continue;
    }
    ASSERT_TRUE(got.evicted);
    EXPECT_EQ(got.evicted->id, ids[c.evicted]);
    EXPECT_EQ(got.evicted->home, static_cast<std::size_t>(c.evicted));
    EXPECT_EQ(got.evicted->address, c.open[c.evicted].address);
  }
}

// The connection that made room counts no more from its eviction on, and
// its session's end later gives back nothing twice.
TEST(ConnectionLimits, AnEvictedConnectionStopsCountingAtOnceAndItsEndChangesNothing) {
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  ConnectionLimits limits(2, 0, kGrace, clock);
  ConnectionLimits::Slot a1, a2, b1, b2;
  ASSERT_EQ(limits.Admit("a", a1).verdict, ConnectionLimits::Verdict::kAdmitted);
  ASSERT_EQ(limits.Admit("a", a2).verdict, ConnectionLimits::Verdict::kAdmitted);
  a2.Busy();
  clock.Advance(1s);
  auto first = limits.Admit("b", b1);
  ASSERT_EQ(first.verdict, ConnectionLimits::Verdict::kAdmitted);
  ASSERT_TRUE(first.evicted);
  EXPECT_EQ(first.evicted->id, a1.Id());
  EXPECT_EQ(limits.Open(), 2u);
  EXPECT_EQ(limits.OpenFrom("a"), 1u);
  EXPECT_EQ(limits.OpenFrom("b"), 1u);
  a1.Release();  // its session ends after the close
  EXPECT_EQ(limits.Open(), 2u);
  EXPECT_EQ(limits.OpenFrom("a"), 1u);
  // An address's last connection makes room: the address is gone, and its
  // newcomer takes the place.
  b1.Header(0);
  clock.Advance(1s);
  auto second = limits.Admit("b", b2);
  ASSERT_EQ(second.verdict, ConnectionLimits::Verdict::kAdmitted);
  ASSERT_TRUE(second.evicted);
  EXPECT_EQ(second.evicted->id, b1.Id());
  EXPECT_EQ(limits.OpenFrom("b"), 1u);
  b1.Release();
  a2.Release();
  b2.Release();
  EXPECT_EQ(limits.Open(), 0u);
  EXPECT_EQ(limits.OpenFrom("a"), 0u);
  EXPECT_EQ(limits.OpenFrom("b"), 0u);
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
