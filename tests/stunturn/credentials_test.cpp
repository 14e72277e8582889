#include "stunturn/credentials.hpp"

#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "crypto/digest.hpp"
#include "stunturn/peer_policy.hpp"
#include "stunturn/relay_ports.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace stunturn {
namespace {

const clk::TimePoint kNow = clk::FromUnix(1'700'000'000);

TEST(TurnCredentials, MintedNamesCarryExpiryAndSubject) {
  const Credentials c = MintCredentials("secret", "pk123", std::chrono::hours(8), kNow);
  EXPECT_EQ(c.username, "1700028800:pk123");
  EXPECT_EQ(c.credential, codec::Base64Encode(crypto::HmacSha1("secret", "1700028800:pk123")));
  EXPECT_EQ(c.credential.size(), 28u);  // 20 bytes, padded standard Base64
}

TEST(TurnCredentials, RestKeyAcceptsOnlyUnexpiredWellFormedNames) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string username;
    bool ok;
  };
  const Case cases[] = {
      {"expires in an hour", "1700003600:pk", true},
      {"expires this second", "1700000000:pk", true},
      {"expired a second ago", "1699999999:pk", false},
      {"colons in the subject", "1700003600:a:b", true},
      {"no colon", "1700003600", false},
      {"not a number", "soon:pk", false},
      {"number with junk", "1700003600x:pk", false},
      {"empty expiry", ":pk", false},
      {"negative expiry", "-5:pk", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = RestKey(secret, c.username, "", kNow);
    ASSERT_EQ(key.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(*key, LongTermKey(c.username, "", RestPassword(secret, c.username)));
  }
  // Another instance's secret gives another key.
  EXPECT_NE(RestKey(secret, "1700003600:pk", "", kNow), RestKey("other", "1700003600:pk", "", kNow));
}

TEST(TurnCredentials, LongTermKeyIsMd5OfTheJoinedParts) {
  // MD5("user:realm:pass") = 8493fbc53ba582fb4c044c456bdc40eb
  const std::string key = LongTermKey("user", "realm", "pass");
  ASSERT_EQ(key.size(), 16u);
  static const unsigned char kWant[] = {0x84, 0x93, 0xfb, 0xc5, 0x3b, 0xa5, 0x82, 0xfb,
                                        0x4c, 0x04, 0x4c, 0x45, 0x6b, 0xdc, 0x40, 0xeb};
  EXPECT_EQ(key, std::string(reinterpret_cast<const char*>(kWant), 16));
}

TEST(RelayPorts, BadRangesFallBackToTheDefault) {
  struct Case {
    int min, max, want_min, want_max;
  };
  const Case cases[] = {
      {49160, 49200, 49160, 49200}, {500, 49200, 49160, 49200},   {50000, 40000, 49160, 49200},
      {60000, 70000, 49160, 49200}, {40000, 40000, 40000, 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << "-" << c.max);
    const RelayPortRange r = NormalizeRange(c.min, c.max);
    EXPECT_EQ(r.min, c.want_min);
    EXPECT_EQ(r.max, c.want_max);
  }
}

TEST(RelayPorts, ValidateNamesWhatIsMissing) {
  EXPECT_EQ(RangedRelayGenerator({}).Validate().Text(), "ranged relay generator: relay IP unset");
  EXPECT_EQ(RangedRelayGenerator({.relay_ip = Endpoint::V4(0x7f000001, 0), .address = ""}).Validate().Text(),
            "ranged relay generator: bind address unset");
  RangedRelayGenerator g({.relay_ip = Endpoint::V4(0x7f000001, 0), .address = "127.0.0.1"});
  EXPECT_FALSE(g.Validate());
  EXPECT_EQ(g.AllocateConn("tcp", 0).Text(), "tcp relay allocation not supported");
}

TEST(RelayPorts, AllocationsRotateThroughTheRangeUntilExhausted) {
  // 41 ports, as many as the default range, away from it so a running
  // server does not interfere, and below the system's ephemeral ports, so
  // no other process's outgoing socket takes one of them meanwhile (the
  // test servers' relay ranges end at 31999).
  const int min = 32160, max = 32200;
  const Endpoint public_ip = Endpoint::V4(0xcb007107, 0);  // 203.0.113.7
  RangedRelayGenerator g({.relay_ip = public_ip, .address = "127.0.0.1", .min = min, .max = max});
  std::vector<RelaySocket> held;
  // A requested port inside the range is honoured; one outside it takes
  // the rotation's next port.
  auto asked = g.AllocatePacketConn("udp", 32170);
  ASSERT_TRUE(asked.ok()) << asked.error().Text();
  EXPECT_EQ(asked->relayed.port, 32170);
  EXPECT_EQ(asked->relayed.V4Address(), public_ip.V4Address());
  held.push_back(*asked);
  auto outside = g.AllocatePacketConn("udp", 50000);
  ASSERT_TRUE(outside.ok());
  EXPECT_EQ(outside->relayed.port, min);
  held.push_back(*outside);
  for (int i = 0; i < 39; ++i) {
    auto s = g.AllocatePacketConn("udp", 0);
    ASSERT_TRUE(s.ok()) << i << ": " << s.error().Text();
    held.push_back(*s);
  }
  std::set<int> ports;
  for (const RelaySocket& s : held) ports.insert(s.relayed.port);
  EXPECT_EQ(ports.size(), 41u);
  EXPECT_EQ(*ports.begin(), min);
  EXPECT_EQ(*ports.rbegin(), max);
  auto full = g.AllocatePacketConn("udp", 0);
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().Is(kErrRelayRangeExhausted));
  EXPECT_EQ(full.error().Text(), "relay port range exhausted");
  // A freed port is found again.
  ::close(held[5].fd);
  auto again = g.AllocatePacketConn("udp", 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->relayed.port, held[5].relayed.port);
  held[5] = *again;
  for (const RelaySocket& s : held) ::close(s.fd);
}

TEST(RelayPorts, ATcpSocketIsNotARelay) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  auto r = RelayAddrFor(fd, Endpoint::V4(0x7f000001, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "relay conn is not UDP");
  EXPECT_LT(::close(fd), 0);  // already closed
}

TEST(PeerPolicy, InternalPeersAreRefusedUnlessAllowed) {
  const std::uint32_t own = 0xcb007107;  // 203.0.113.7
  struct Case {
    const char* name;
    std::uint32_t ip;
    bool strict, private_ok, loopback_ok;
  };
  const Case cases[] = {
      {"public", 0x08080808, true, true, true},
      {"loopback", 0x7f000001, false, false, true},
      {"loopback elsewhere in 127/8", 0x7f0a0b0c, false, false, true},
      {"unspecified", 0x00000000, false, false, false},
      {"link-local", 0xa9fe0101, false, false, false},
      {"multicast", 0xe0000001, false, false, false},
      {"broadcast", 0xffffffff, false, false, false},
      {"10/8", 0x0a000001, false, true, false},
      {"172.16/12", 0xac1f0001, false, true, false},
      {"172.32 is public", 0xac200001, true, true, true},
      {"192.168/16", 0xc0a80101, false, true, false},
      {"carrier NAT", 0x64400001, false, true, false},
      {"this host", own, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Endpoint peer = Endpoint::V4(c.ip, 5000);
    EXPECT_EQ(PeerAllowed({.own_addresses = {own}}, peer), c.strict);
    EXPECT_EQ(PeerAllowed({.allow_private = true, .own_addresses = {own}}, peer), c.private_ok);
    EXPECT_EQ(PeerAllowed({.allow_loopback = true, .own_addresses = {own}}, peer), c.loopback_ok);
  }
  Endpoint v6;
  v6.v6 = true;
  v6.ip[0] = 0x20;
  v6.port = 5000;
  EXPECT_FALSE(PeerAllowed({.allow_private = true, .allow_loopback = true}, v6));
}

}  // namespace
}  // namespace stunturn
