#include "stunturn/server.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "stunturn/credentials.hpp"
#include "stunturn/turn_client.hpp"

namespace stunturn {
namespace {

using testing::ErrorOf;
using testing::Request;
using testing::TestSocket;
using testing::TurnSession;

const clk::TimePoint kNow = clk::FromUnix(1'700'000'000);
constexpr int kRelayMin = 42300;
constexpr int kRelayMax = 42340;

class TurnServerTest : public ::testing::Test {
 protected:
  void Start(PeerPolicy peers = {.allow_loopback = true}, Limits limits = {}, bool relay = true) {
    auto udp = OpenUdp("127.0.0.1", 0);
    ASSERT_TRUE(udp.ok()) << udp.error().Text();
    auto tcp = OpenTcpListener("127.0.0.1", 0);
    ASSERT_TRUE(tcp.ok()) << tcp.error().Text();
    port_ = static_cast<std::uint16_t>(BoundPort(*udp));
    tcp_port_ = BoundPort(*tcp);
    ServerOptions o;
    o.udp_fd = *udp;
    o.tcp_fd = *tcp;
    o.auth = [this](std::string_view user, std::string_view realm, const Endpoint&) {
      return RestKey(secret_, user, realm, clock_.Now());
    };
    if (relay) {
      o.relay = std::make_shared<RangedRelayGenerator>(RangedRelayGenerator::Options{
          .relay_ip = testing::Loopback(0), .address = "127.0.0.1", .min = kRelayMin, .max = kRelayMax});
    }
    o.peers = std::move(peers);
    o.limits = limits;
    o.clock = &clock_;
    auto s = Server::Start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
  }

  Credentials Creds(std::string subject = "pk", std::chrono::seconds life = std::chrono::hours(8)) {
    return MintCredentials(secret_, subject, life, clock_.Now());
  }

  clk::Fake clock_{kNow};
  std::string secret_ = std::string(32, 's');
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  int tcp_port_ = 0;
};

TEST_F(TurnServerTest, BindingAnswersTheSourceAddressOverUdpAndTcp) {
  Start();
  TestSocket udp;
  auto r = udp.Ask(Request(method::kBinding), port_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->cls, Class::kSuccess);
  EXPECT_EQ(r->Address(attr::kXorMappedAddress), udp.Local());

  TestSocket tcp(tcp_port_);
  auto t = tcp.Ask(Request(method::kBinding), 0);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Address(attr::kXorMappedAddress), tcp.Local());
}

TEST_F(TurnServerTest, AllocateNeedsUnexpiredCredentialsOfThisSecret) {
  Start();
  const Credentials good = Creds();
  struct Case {
    const char* name;
    Credentials creds;
    int want;
  };
  const Case cases[] = {
      {"wrong credential", {good.username, "AAAAAAAAAAAAAAAAAAAAAAAAAAA="}, 401},
      {"expired a second ago", Creds("pk", std::chrono::seconds(-1)), 401},
      {"no expiry", {"pk", RestPassword(secret_, "pk")}, 401},
      {"another secret", MintCredentials("other", "pk", std::chrono::hours(1), kNow), 401},
      {"expires this second", Creds("pk", std::chrono::seconds(0)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestSocket sock;
    TurnSession s(sock, port_, c.creds);
    const std::uint64_t refused = server_->Stats().refused_credentials;
    EXPECT_EQ(ErrorOf(s.Allocate()), c.want);
    EXPECT_EQ(server_->Stats().refused_credentials - refused, c.want == 401 ? 1u : 0u);
  }
  // Unsigned: 401 with the (empty) realm and a nonce.
  TestSocket sock;
  Message m = Request(method::kAllocate);
  m.AddU32(attr::kRequestedTransport, 17u << 24);
  auto challenge = sock.Ask(m, port_);
  ASSERT_EQ(ErrorOf(challenge), 401);
  ASSERT_NE(challenge->Find(attr::kRealm), nullptr);
  EXPECT_EQ(*challenge->Find(attr::kRealm), "");
  ASSERT_NE(challenge->Find(attr::kNonce), nullptr);
  const std::string nonce = *challenge->Find(attr::kNonce);
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
  // A nonce altered by the client is stale.
  std::string forged = nonce;
  forged[15] = forged[15] == '0' ? '1' : '0';
  const Credentials c = Creds();
  Message signed_req = Request(method::kAllocate);
  signed_req.AddU32(attr::kRequestedTransport, 17u << 24);
  signed_req.Add(attr::kUsername, c.username);
  signed_req.Add(attr::kRealm, "");
  signed_req.Add(attr::kNonce, forged);
  EXPECT_EQ(ErrorOf(sock.Ask(signed_req, port_, {.integrity_key = LongTermKey(c.username, "", c.credential)})), 438);
}

TEST_F(TurnServerTest, AllocationGetsARelayInTheRangeAndAClampedLifetime) {
  Start();
  TestSocket sock;
  TurnSession s(sock, port_, Creds());
  auto r = s.Allocate(10);
  ASSERT_EQ(ErrorOf(r), 0);
  auto relayed = r->Address(attr::kXorRelayedAddress);
  ASSERT_TRUE(relayed.has_value());
  EXPECT_GE(relayed->port, kRelayMin);
  EXPECT_LE(relayed->port, kRelayMax);
  EXPECT_EQ(r->U32(attr::kLifetime), 600u);  // below the default: the default
  EXPECT_EQ(r->Address(attr::kXorMappedAddress), sock.Local());
  // The integrity of the answer is keyed like the request.
  EXPECT_NE(r->integrity_offset, std::nullopt);

  // A second Allocate on the same 5-tuple is a mismatch.
  EXPECT_EQ(ErrorOf(s.Allocate()), 437);

  Message refresh = Request(method::kRefresh);
  refresh.AddU32(attr::kLifetime, 7200);
  auto rr = s.Signed(refresh);
  ASSERT_EQ(ErrorOf(rr), 0);
  EXPECT_EQ(rr->U32(attr::kLifetime), 3600u);  // capped
  EXPECT_EQ(server_->Stats().allocations, 1u);

  Message drop = Request(method::kRefresh);
  drop.AddU32(attr::kLifetime, 0);
  ASSERT_EQ(ErrorOf(s.Signed(drop)), 0);
  EXPECT_EQ(server_->Stats().allocations, 0u);
  EXPECT_EQ(ErrorOf(s.Signed(Request(method::kRefresh))), 437);
}

TEST_F(TurnServerTest, RetransmittedAllocateGetsTheSameAnswer) {
  Start();
  TestSocket sock;
  const Credentials c = Creds();
  Message m = Request(method::kAllocate);
  m.AddU32(attr::kRequestedTransport, 17u << 24);
  auto challenge = sock.Ask(m, port_);
  ASSERT_EQ(ErrorOf(challenge), 401);
  m.Add(attr::kUsername, c.username);
  m.Add(attr::kRealm, "");
  m.Add(attr::kNonce, *challenge->Find(attr::kNonce));
  const std::string signed_wire = Encode(m, {.integrity_key = LongTermKey(c.username, "", c.credential)});
  sock.SendTo(signed_wire, port_);
  auto first = sock.Receive();
  sock.SendTo(signed_wire, port_);
  auto second = sock.Receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  auto d = Decode(*first);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->cls, Class::kSuccess);
  EXPECT_EQ(server_->Stats().allocations, 1u);
}

TEST_F(TurnServerTest, DataFlowsThroughPermissionsAndChannels) {
  Start();
  TestSocket client;
  TestSocket peer;
  TurnSession s(client, port_, Creds());
  auto a = s.Allocate();
  ASSERT_EQ(ErrorOf(a), 0);
  const Endpoint relayed = *a->Address(attr::kXorRelayedAddress);
  const Endpoint peer_addr = peer.Local();

  auto send_indication = [&](std::string_view data) {
    Message ind;
    ind.method = method::kSend;
    ind.cls = Class::kIndication;
    ind.transaction = NewTransactionID();
    ind.AddAddress(attr::kXorPeerAddress, peer_addr);
    ind.Add(attr::kData, std::string(data));
    client.SendTo(Encode(ind), port_);
  };

  // Without a permission nothing reaches the peer, and the peer's
  // packets do not reach the client.
  send_indication("early");
  EXPECT_EQ(peer.Receive(300), std::nullopt);
  peer.SendTo("knock", relayed.port);
  EXPECT_EQ(client.Receive(300), std::nullopt);

  Message perm = Request(method::kCreatePermission);
  perm.AddAddress(attr::kXorPeerAddress, peer_addr);
  ASSERT_EQ(ErrorOf(s.Signed(perm)), 0);
  EXPECT_EQ(server_->Stats().permissions, 1u);

  send_indication("hello");
  Endpoint from;
  EXPECT_EQ(peer.Receive(2000, &from), "hello");
  EXPECT_EQ(from, relayed);

  peer.SendTo("back", relayed.port);
  auto data = client.Receive();
  ASSERT_TRUE(data.has_value());
  auto ind = Decode(*data);
  ASSERT_TRUE(ind.ok());
  EXPECT_EQ(ind->method, method::kData);
  EXPECT_EQ(ind->cls, Class::kIndication);
  EXPECT_EQ(ind->Address(attr::kXorPeerAddress), peer_addr);
  EXPECT_EQ(*ind->Find(attr::kData), "back");

  Message bind = Request(method::kChannelBind);
  bind.AddU32(attr::kChannelNumber, 0x4000u << 16);
  bind.AddAddress(attr::kXorPeerAddress, peer_addr);
  ASSERT_EQ(ErrorOf(s.Signed(bind)), 0);
  client.SendTo(EncodeChannelData(0x4000, "via channel", false), port_);
  EXPECT_EQ(peer.Receive(), "via channel");
  peer.SendTo("to channel", relayed.port);
  EXPECT_EQ(client.Receive(), EncodeChannelData(0x4000, "to channel", false));
  // An unbound channel number carries nothing.
  client.SendTo(EncodeChannelData(0x4001, "nowhere", false), port_);
  EXPECT_EQ(peer.Receive(300), std::nullopt);

  // The same channel for another peer, or another channel for this peer, is refused.
  Message clash = Request(method::kChannelBind);
  clash.AddU32(attr::kChannelNumber, 0x4001u << 16);
  clash.AddAddress(attr::kXorPeerAddress, peer_addr);
  EXPECT_EQ(ErrorOf(s.Signed(clash)), 400);
  Message bad = Request(method::kChannelBind);
  bad.AddU32(attr::kChannelNumber, 0x3fffu << 16);  // below the range
  bad.AddAddress(attr::kXorPeerAddress, testing::Loopback(9));
  EXPECT_EQ(ErrorOf(s.Signed(bad)), 400);
  EXPECT_EQ(server_->Stats().relayed_to_peers, 2u);
  EXPECT_EQ(server_->Stats().relayed_to_clients, 2u);
}

TEST_F(TurnServerTest, PeersOutsideThePolicyAreRefused) {
  Start({.allow_private = false, .allow_loopback = false, .own_addresses = {0xcb007107}});
  TestSocket client;
  TurnSession s(client, port_, Creds());
  ASSERT_EQ(ErrorOf(s.Allocate()), 0);
  Endpoint v6;
  v6.v6 = true;
  v6.ip[0] = 0x20;
  v6.port = 80;
  struct Case {
    const char* name;
    Endpoint peer;
    int want;
  };
  const Case cases[] = {
      {"loopback", testing::Loopback(5000), 403},
      {"private", Endpoint::V4(0x0a000001, 5000), 403},
      {"link-local", Endpoint::V4(0xa9fe0001, 5000), 403},
      {"this host", Endpoint::V4(0xcb007107, 5000), 403},
      {"ipv6", v6, 443},
      {"public", Endpoint::V4(0x08080808, 5000), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message perm = Request(method::kCreatePermission);
    perm.AddAddress(attr::kXorPeerAddress, c.peer);
    EXPECT_EQ(ErrorOf(s.Signed(perm)), c.want);
    Message bind = Request(method::kChannelBind);
    bind.AddU32(attr::kChannelNumber, 0x4100u << 16);
    bind.AddAddress(attr::kXorPeerAddress, c.peer);
    EXPECT_EQ(ErrorOf(s.Signed(bind)), c.want);
  }
  // One refused peer among allowed ones installs none of them.
  Message mixed = Request(method::kCreatePermission);
  mixed.AddAddress(attr::kXorPeerAddress, Endpoint::V4(0x08080404, 1));
  mixed.AddAddress(attr::kXorPeerAddress, Endpoint::V4(0xc0a80001, 1));
  EXPECT_EQ(ErrorOf(s.Signed(mixed)), 403);
  EXPECT_EQ(server_->Stats().permissions, 1u);
}

TEST_F(TurnServerTest, PrivatePeersPassWhenAllowed) {
  Start({.allow_private = true});
  TestSocket client;
  TurnSession s(client, port_, Creds());
  ASSERT_EQ(ErrorOf(s.Allocate()), 0);
  Message perm = Request(method::kCreatePermission);
  perm.AddAddress(attr::kXorPeerAddress, Endpoint::V4(0xc0a80105, 5000));
  EXPECT_EQ(ErrorOf(s.Signed(perm)), 0);
  Message lo = Request(method::kCreatePermission);
  lo.AddAddress(attr::kXorPeerAddress, testing::Loopback(5000));
  EXPECT_EQ(ErrorOf(s.Signed(lo)), 403);
}

TEST_F(TurnServerTest, AllocationsArePerUsernameAndPerSourceBounded) {
  Start({.allow_loopback = true}, Limits{.allocations_per_username = 2, .allocations_per_source = 3});
  std::vector<std::unique_ptr<TestSocket>> socks;
  auto allocate = [&](const std::string& subject) {
    socks.push_back(std::make_unique<TestSocket>());
    TurnSession s(*socks.back(), port_, Creds(subject));
    return ErrorOf(s.Allocate());
  };
  EXPECT_EQ(allocate("a"), 0);
  EXPECT_EQ(allocate("a"), 0);
  EXPECT_EQ(allocate("a"), 486);  // third for the same user name
  EXPECT_EQ(allocate("b"), 0);
  EXPECT_EQ(allocate("c"), 486);  // fourth from 127.0.0.1
  EXPECT_EQ(server_->Stats().allocations, 3u);
}

TEST_F(TurnServerTest, PermissionsAndChannelsPerAllocationAreBounded) {
  Start({.allow_private = true}, Limits{.permissions_per_allocation = 2, .channels_per_allocation = 1});
  TestSocket client;
  TurnSession s(client, port_, Creds());
  ASSERT_EQ(ErrorOf(s.Allocate()), 0);
  auto perm = [&](std::uint32_t ip) {
    Message m = Request(method::kCreatePermission);
    m.AddAddress(attr::kXorPeerAddress, Endpoint::V4(ip, 1));
    return ErrorOf(s.Signed(m));
  };
  EXPECT_EQ(perm(0x0a000001), 0);
  EXPECT_EQ(perm(0x0a000002), 0);
  EXPECT_EQ(perm(0x0a000001), 0);  // a refresh takes no new place
  EXPECT_EQ(perm(0x0a000003), 508);
  auto bind = [&](std::uint16_t ch, std::uint32_t ip) {
    Message m = Request(method::kChannelBind);
    m.AddU32(attr::kChannelNumber, std::uint32_t{ch} << 16);
    m.AddAddress(attr::kXorPeerAddress, Endpoint::V4(ip, 1));
    return ErrorOf(s.Signed(m));
  };
  EXPECT_EQ(bind(0x4000, 0x0a000001), 0);
  EXPECT_EQ(bind(0x4001, 0x0a000002), 508);
}

TEST_F(TurnServerTest, AnExpiredNonceIsAnsweredStale) {
  Start();
  TestSocket sock;
  TurnSession s(sock, port_, Creds());
  ASSERT_EQ(ErrorOf(s.Allocate()), 0);
  clock_.Advance(std::chrono::seconds(601));
  Message refresh = Request(method::kRefresh);
  refresh.AddU32(attr::kLifetime, 600);
  auto stale = s.Signed(refresh);
  ASSERT_EQ(ErrorOf(stale), 438);
  ASSERT_NE(stale->Find(attr::kNonce), nullptr);
  s.ForgetNonce();
  refresh.transaction = NewTransactionID();
  EXPECT_EQ(ErrorOf(s.Signed(refresh)), 0);
}

TEST_F(TurnServerTest, TheSweepRemovesWhatExpired) {
  Start();
  TestSocket client;
  TestSocket peer;
  TurnSession s(client, port_, Creds());
  auto a = s.Allocate();
  ASSERT_EQ(ErrorOf(a), 0);
  const std::uint16_t relay_port = a->Address(attr::kXorRelayedAddress)->port;
  Message perm = Request(method::kCreatePermission);
  perm.AddAddress(attr::kXorPeerAddress, testing::Loopback(7));
  ASSERT_EQ(ErrorOf(s.Signed(perm)), 0);
  Message bind = Request(method::kChannelBind);
  bind.AddU32(attr::kChannelNumber, 0x4000u << 16);
  bind.AddAddress(attr::kXorPeerAddress, peer.Local());
  ASSERT_EQ(ErrorOf(s.Signed(bind)), 0);
  EXPECT_EQ(server_->Stats().permissions, 1u);  // one IP: both peers are 127.0.0.1
  EXPECT_EQ(server_->Stats().channels, 1u);

  clock_.Advance(std::chrono::seconds(301));
  server_->Sweep();
  EXPECT_EQ(server_->Stats().permissions, 0u);
  EXPECT_EQ(server_->Stats().channels, 1u);
  // With the permission gone the channel carries nothing.
  client.SendTo(EncodeChannelData(0x4000, "late", false), port_);
  EXPECT_EQ(peer.Receive(300), std::nullopt);

  clock_.Advance(std::chrono::seconds(300));
  server_->Sweep();
  EXPECT_EQ(server_->Stats().allocations, 0u);
  // The relay port is free again once the relay thread closed it.
  bool freed = false;
  for (int i = 0; i < 50 && !freed; ++i) {
    auto fd = OpenUdp("127.0.0.1", relay_port);
    if (fd.ok()) {
      ::close(*fd);
      freed = true;
    } else {
      usleep(20000);
    }
  }
  EXPECT_TRUE(freed);
}

TEST_F(TurnServerTest, UnknownRequiredAttributesAre420AndOptionalOnesIgnored) {
  Start();
  TestSocket sock;
  Message m = Request(method::kBinding);
  m.Add(0x7777, "x");
  m.Add(attr::kReservationToken, std::string(8, 'r'));
  auto r = sock.Ask(m, port_);
  ASSERT_EQ(ErrorOf(r), 420);
  EXPECT_EQ(DecodeUnknownAttributes(*r->Find(attr::kUnknownAttributes)),
            std::vector<std::uint16_t>({0x7777, attr::kReservationToken}));

  Message optional = Request(method::kBinding);
  optional.Add(0x8777, "x");
  EXPECT_EQ(ErrorOf(sock.Ask(optional, port_)), 0);
}

TEST_F(TurnServerTest, ABadFingerprintIsDropped) {
  Start();
  TestSocket sock;
  const Message m = Request(method::kBinding);
  std::string wire = Encode(m, {.fingerprint = true});
  wire.back() ^= 0x5a;
  sock.SendTo(wire, port_);
  EXPECT_EQ(sock.Receive(300), std::nullopt);
  EXPECT_EQ(ErrorOf(sock.Ask(m, port_, {.fingerprint = true})), 0);
}

TEST_F(TurnServerTest, RequestsPerSourceAreRateLimited) {
  Start({.allow_loopback = true}, Limits{.requests_per_second = 5});
  TestSocket sock;
  for (int i = 0; i < 10; ++i) sock.SendTo(Encode(Request(method::kBinding)), port_);
  int answers = 0;
  while (sock.Receive(300)) ++answers;
  EXPECT_EQ(answers, 5);
  EXPECT_EQ(server_->Stats().dropped_requests, 5u);
  server_->Sweep();  // a new second
  EXPECT_EQ(ErrorOf(sock.Ask(Request(method::kBinding), port_)), 0);
}

TEST_F(TurnServerTest, EvenPortIsHonouredAndAReservationRefused) {
  Start();
  for (int i = 0; i < 3; ++i) {
    TestSocket sock;
    TurnSession s(sock, port_, Creds("even" + std::to_string(i)));
    Message m = Request(method::kAllocate);
    m.AddU32(attr::kRequestedTransport, 17u << 24);
    m.Add(attr::kEvenPort, std::string(1, '\0'));
    auto r = s.Signed(m);
    ASSERT_EQ(ErrorOf(r), 0);
    EXPECT_EQ(r->Address(attr::kXorRelayedAddress)->port % 2, 0);
  }
  TestSocket sock;
  TurnSession s(sock, port_, Creds());
  Message reserve = Request(method::kAllocate);
  reserve.AddU32(attr::kRequestedTransport, 17u << 24);
  reserve.Add(attr::kEvenPort, std::string(1, '\x80'));
  EXPECT_EQ(ErrorOf(s.Signed(reserve)), 508);
}

TEST_F(TurnServerTest, TcpAllocationsRelayPaddedChannelDataAndEndWithTheConnection) {
  Start();
  TestSocket peer;
  {
    TestSocket client(tcp_port_);
    TurnSession s(client, 0, Creds());
    auto a = s.Allocate();
    ASSERT_EQ(ErrorOf(a), 0);
    const Endpoint relayed = *a->Address(attr::kXorRelayedAddress);
    Message bind = Request(method::kChannelBind);
    bind.AddU32(attr::kChannelNumber, 0x4002u << 16);
    bind.AddAddress(attr::kXorPeerAddress, peer.Local());
    ASSERT_EQ(ErrorOf(s.Signed(bind)), 0);
    // Two frames in one write, the first padded from 5 to 8 bytes.
    client.SendTo(EncodeChannelData(0x4002, "abcde", true) + EncodeChannelData(0x4002, "fgh", true), 0);
    EXPECT_EQ(peer.Receive(), "abcde");
    EXPECT_EQ(peer.Receive(), "fgh");
    peer.SendTo("xyz12", relayed.port);
    EXPECT_EQ(client.Receive(), EncodeChannelData(0x4002, "xyz12", true));
    EXPECT_EQ(server_->Stats().allocations, 1u);
  }
  // The server notices the closed connection on its own thread.
  for (int i = 0; i < 3000 && server_->Stats().allocations != 0; ++i) usleep(10000);
  EXPECT_EQ(server_->Stats().allocations, 0u);
  EXPECT_EQ(server_->Stats().stream_connections, 0u);
}

// One address holds a bounded share of the stream connections; another
// address gets in beside it, and the first again once one of its own ends.
TEST_F(TurnServerTest, StreamConnectionsPerSourceAreBounded) {
  Start({.allow_loopback = true}, Limits{.stream_connections_per_source = 3});
  constexpr int kWait = 30000;  // generous: each wait ends as soon as it is met
  auto served = [](TestSocket& s) { return ErrorOf(s.Ask(Request(method::kBinding), 0, {}, kWait)) == 0; };
  std::vector<std::unique_ptr<TestSocket>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<TestSocket>(tcp_port_));
    ASSERT_TRUE(served(*held.back())) << i;
  }
  TestSocket fourth(tcp_port_);
  EXPECT_TRUE(fourth.ClosedByPeer(kWait));
  TestSocket other(tcp_port_, 0x7f000002);
  EXPECT_TRUE(served(other));
  EXPECT_EQ(server_->Stats().stream_connections, 4u);

  held.pop_back();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  while (server_->Stats().stream_connections != 3 && std::chrono::steady_clock::now() < deadline) usleep(5000);
  ASSERT_EQ(server_->Stats().stream_connections, 3u);
  TestSocket again(tcp_port_);
  EXPECT_TRUE(served(again));
  // The ones still held are served as before.
  EXPECT_TRUE(served(*held.front()));
}

TEST_F(TurnServerTest, WithoutARelayOnlyBindingIsServed) {
  Start({}, {}, /*relay=*/false);
  TestSocket sock;
  EXPECT_EQ(ErrorOf(sock.Ask(Request(method::kBinding), port_)), 0);
  Message m = Request(method::kAllocate);
  m.AddU32(attr::kRequestedTransport, 17u << 24);
  EXPECT_EQ(ErrorOf(sock.Ask(m, port_)), 400);
}

TEST_F(TurnServerTest, CloseReleasesEveryPort) {
  Start();
  TestSocket sock;
  TurnSession s(sock, port_, Creds());
  auto a = s.Allocate();
  ASSERT_EQ(ErrorOf(a), 0);
  const int relay_port = a->Address(attr::kXorRelayedAddress)->port;
  server_->Close();
  server_->Close();  // a second close does nothing
  for (int port : {static_cast<int>(port_), relay_port}) {
    auto fd = OpenUdp("127.0.0.1", port);
    ASSERT_TRUE(fd.ok()) << port << ": " << fd.error().Text();
    ::close(*fd);
  }
  auto tcp = OpenTcpListener("127.0.0.1", tcp_port_);
  ASSERT_TRUE(tcp.ok());
  ::close(*tcp);
}

TEST(TurnListeners, ATakenPortIsAddressInUse) {
  auto first = OpenUdp("127.0.0.1", 0);
  ASSERT_TRUE(first.ok());
  auto second = OpenUdp("127.0.0.1", BoundPort(*first));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(kErrAddressInUse));
  ::close(*first);
  EXPECT_FALSE(LoadTlsContext("/nonexistent.pem", "/nonexistent.key").ok());
}

}  // namespace
}  // namespace stunturn
