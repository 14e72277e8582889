#include "rtcmedia/port.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "rtcmedia/media_client.hpp"
#include "support/wait_until.hpp"

namespace rtcmedia {
namespace {

using testing::MediaClient;
using testsupport::WaitUntil;
using Bytes = std::vector<std::uint8_t>;

const std::string kPwd = "0123456789abcdefghijklmn";

Bytes Rtp(std::uint16_t seq, std::uint32_t ssrc, std::uint8_t fill) {
  Bytes b{0x80, 96, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 9,
          static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
          static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
  b.insert(b.end(), 200, fill);
  return b;
}

// Packets a transport's handlers saw.
struct Seen {
  std::mutex mu;
  std::vector<Bytes> rtp, rtcp;
  int lost = 0;
  void Watch(Transport& t) {
    t.SetHandlers(
        [this](std::span<const std::uint8_t> p, const RtpHeader&) {
          std::lock_guard l(mu);
          rtp.emplace_back(p.begin(), p.end());
        },
        [this](std::span<const std::uint8_t> p) {
          std::lock_guard l(mu);
          rtcp.emplace_back(p.begin(), p.end());
        },
        [this] {
          std::lock_guard l(mu);
          ++lost;
        });
  }
  std::size_t Rtp() {
    std::lock_guard l(mu);
    return rtp.size();
  }
};

struct RtcMediaPort : ::testing::Test {
  clk::Fake clock{clk::FromUnix(1'700'000'000)};
  std::unique_ptr<MediaPort> port = MediaPort::Open(0, clock, "127.0.0.1").value();

  std::shared_ptr<Transport> Add(const std::string& ufrag, const MediaClient& c) {
    auto t = port->Add({.local_ufrag = ufrag, .local_pwd = kPwd, .remote_fingerprint = c.Fingerprint()});
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : nullptr;
  }
};

TEST_F(RtcMediaPort, ChecksNeedTheTransportsPasswordAndAnswerWithTheMappedAddress) {
  MediaClient c(port->port());
  auto t = Add("ufA1", c);
  ASSERT_TRUE(t);
  EXPECT_FALSE(port->Add({.local_ufrag = "ufA1", .local_pwd = kPwd}).ok());  // ufrag taken
  EXPECT_FALSE(port->Add({.local_ufrag = "ufB1", .local_pwd = "short"}).ok());

  // An unknown ufrag gets no answer at all.
  c.SetTimeout(std::chrono::milliseconds(300));
  EXPECT_FALSE(c.Check("nobody", kPwd));
  // A wrong password: 401 without integrity, and the address stays unbound.
  auto bad = c.Check("ufA1", "wrong-password-wrong-pw");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->cls, stunturn::Class::kError);
  EXPECT_EQ(bad->Error()->code, 401);
  EXPECT_FALSE(t->Remote());

  std::string raw;
  auto ok = c.Check("ufA1", kPwd, true, &raw);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cls, stunturn::Class::kSuccess);
  EXPECT_EQ(ok->Address(stunturn::attr::kXorMappedAddress), c.Local());
  EXPECT_TRUE(stunturn::CheckIntegrity(raw, *ok, kPwd));
  EXPECT_TRUE(stunturn::CheckFingerprint(raw, *ok));
  EXPECT_EQ(t->Remote(), c.Local());
}

TEST_F(RtcMediaPort, OneTransportBindsAtMostEightAddresses) {
  std::vector<std::unique_ptr<MediaClient>> clients;
  for (int i = 0; i < 9; ++i) clients.push_back(std::make_unique<MediaClient>(port->port()));
  auto t = Add("ufM1", *clients[0]);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(clients[i]->Check("ufM1", kPwd, false)) << i;
  clients[8]->SetTimeout(std::chrono::milliseconds(300));
  EXPECT_FALSE(clients[8]->Check("ufM1", kPwd, true));  // not answered, not nominated
  EXPECT_EQ(t->Remote(), clients[0]->Local());
}

TEST_F(RtcMediaPort, DtlsFromAnUncheckedAddressIsIgnored) {
  MediaClient c(port->port());
  auto t = Add("ufC1", c);
  EXPECT_FALSE(c.Handshake(std::chrono::milliseconds(1200)));
  EXPECT_FALSE(t->Connected());
}

TEST_F(RtcMediaPort, APeerWhoseCertificateIsNotTheOneOfItsOfferNeverConnects) {
  MediaClient c(port->port()), other(port->port());
  auto t = port->Add({.local_ufrag = "ufF1", .local_pwd = kPwd, .remote_fingerprint = other.Fingerprint()});
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(c.Check("ufF1", kPwd));
  c.Handshake(std::chrono::milliseconds(1000));  // the client's side may finish
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE((*t)->Connected());
  EXPECT_FALSE((*t)->SendRtp(Rtp(1, 1, 1)));
}

TEST_F(RtcMediaPort, HandshakeKeysSrtpBothWaysAndForgedPacketsAreDropped) {
  MediaClient a(port->port()), b(port->port());
  auto ta = Add("ufPA", a);
  auto tb = Add("ufPB", b);
  Seen seen_a, seen_b;
  seen_a.Watch(*ta);
  seen_b.Watch(*tb);
  ASSERT_TRUE(a.Check("ufPA", kPwd));
  ASSERT_TRUE(b.Check("ufPB", kPwd));
  ASSERT_TRUE(a.Handshake()) << a.Error();
  ASSERT_TRUE(b.Handshake()) << b.Error();
  EXPECT_EQ(a.ServerFingerprint(), port->identity()->Fingerprint());
  ASSERT_TRUE(WaitUntil([&] { return ta->Connected() && tb->Connected(); }));

  // A's packet arrives in the clear at its transport and goes out to B.
  a.SendRtp(Rtp(1, 0xA1, 0x5A));
  ASSERT_TRUE(WaitUntil([&] { return seen_a.Rtp() == 1; }));
  EXPECT_EQ(seen_a.rtp[0], Rtp(1, 0xA1, 0x5A));
  ASSERT_TRUE(tb->SendRtp(seen_a.rtp[0]));
  auto at_b = b.ReceiveRtp();
  ASSERT_TRUE(at_b);
  EXPECT_EQ(*at_b, Rtp(1, 0xA1, 0x5A));

  // SRTCP from B reaches B's transport; RTCP to B decrypts at B.
  const std::string pli = BuildPli(1, 0xA1);
  b.SendRtp(Bytes(pli.begin(), pli.end()), true);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(seen_b.mu);
    return seen_b.rtcp.size() == 1;
  }));
  EXPECT_EQ(seen_b.rtcp[0], Bytes(pli.begin(), pli.end()));
  ASSERT_TRUE(tb->SendRtcp(Bytes(pli.begin(), pli.end())));
  auto rtcp_at_b = b.ReceiveRtp(true);
  ASSERT_TRUE(rtcp_at_b);
  EXPECT_EQ(*rtcp_at_b, Bytes(pli.begin(), pli.end()));

  // A replay of A's packet, garbage from B's address and a damaged packet
  // from A's are all dropped; A's next packet still arrives.
  const std::size_t before = seen_a.Rtp();
  a.SendRtp(Rtp(2, 0xA1, 0x11));
  ASSERT_TRUE(WaitUntil([&] { return seen_a.Rtp() == before + 1; }));
  a.Replay();
  b.SendRaw(std::string(200, '\x80'));
  a.SendRaw(std::string(1, '\x80') + std::string(60, '\x60'));
  a.SendRtp(Rtp(3, 0xA1, 0x22));
  ASSERT_TRUE(WaitUntil([&] { return seen_a.Rtp() == before + 2; }));
  EXPECT_EQ(seen_a.rtp.back(), Rtp(3, 0xA1, 0x22));
  EXPECT_EQ(seen_b.Rtp(), 0u);
}

TEST_F(RtcMediaPort, TransportsWithoutConsentLoseTheirAddress) {
  MediaClient c(port->port());
  auto t = Add("ufK1", c);
  Seen seen;
  seen.Watch(*t);
  ASSERT_TRUE(c.Check("ufK1", kPwd));
  ASSERT_TRUE(c.Handshake()) << c.Error();
  ASSERT_TRUE(WaitUntil([&] { return t->Connected(); }));

  clock.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(c.Check("ufK1", kPwd));  // a check renews consent
  clock.Advance(std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // ticks of the port's own thread
  EXPECT_TRUE(t->Connected());
  clock.Advance(std::chrono::seconds(11));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(seen.mu);
    return seen.lost == 1;
  }));
  EXPECT_FALSE(t->Connected());
  EXPECT_FALSE(t->SendRtp(Rtp(1, 1, 1)));
  c.SendRtp(Rtp(9, 0xC1, 0x33));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(seen.Rtp(), 0u);
}

// A port bound to every address answers each peer from the address the
// peer wrote to: 127.0.0.1 and 127.0.0.2 both reach it on Linux, and the
// kernel would pick 127.0.0.1 as the source of any reply to a peer there.
TEST(RtcMediaPortAddresses, RepliesLeaveFromTheAddressTheDatagramArrivedOn) {
  clk::Fake clock{clk::FromUnix(1'700'000'000)};
  auto port = MediaPort::Open(0, clock, "0.0.0.0").value();
  constexpr std::uint32_t kSecond = 0x7f000002;  // 127.0.0.2

  // The source of the answer, seen on an unconnected socket.
  {
    auto t = port->Add({.local_ufrag = "ufRAW", .local_pwd = kPwd}).value();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (std::uint32_t to : {kSecond, static_cast<std::uint32_t>(INADDR_LOOPBACK)}) {
      stunturn::Message m;
      m.method = stunturn::method::kBinding;
      m.cls = stunturn::Class::kRequest;
      m.transaction = stunturn::NewTransactionID();
      m.Add(stunturn::attr::kUsername, "ufRAW:clnt");
      const std::string req = stunturn::Encode(m, {.integrity_key = kPwd, .fingerprint = true});
      sockaddr_in dst{};
      dst.sin_family = AF_INET;
      dst.sin_addr.s_addr = htonl(to);
      dst.sin_port = htons(static_cast<std::uint16_t>(port->port()));
      ASSERT_GT(::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
      char buf[1500];
      sockaddr_in src{};
      socklen_t sl = sizeof src;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &sl);
      ASSERT_GT(n, 0) << "no answer to a check sent to " << stunturn::Endpoint::V4(to, 0).Text();
      EXPECT_EQ(ntohl(src.sin_addr.s_addr), to);
      EXPECT_EQ(ntohs(src.sin_port), port->port());
      auto r = stunturn::Decode(std::string_view(buf, static_cast<std::size_t>(n)));
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->transaction, m.transaction);
    }
    ::close(fd);
    port->Remove(t);
  }

  // A whole session over 127.0.0.2 beside one over 127.0.0.1: the clients'
  // sockets are connected, so a handshake or a packet from the other
  // address would never reach them.
  MediaClient second(port->port(), kSecond), first(port->port());
  auto t2 = port->Add({.local_ufrag = "ufTWO", .local_pwd = kPwd, .remote_fingerprint = second.Fingerprint()}).value();
  auto t1 = port->Add({.local_ufrag = "ufONE", .local_pwd = kPwd, .remote_fingerprint = first.Fingerprint()}).value();
  second.SetTimeout(std::chrono::milliseconds(5000));
  ASSERT_TRUE(second.Check("ufTWO", kPwd));
  ASSERT_TRUE(first.Check("ufONE", kPwd));
  ASSERT_TRUE(second.Handshake(std::chrono::milliseconds(30000))) << second.Error();
  ASSERT_TRUE(first.Handshake(std::chrono::milliseconds(30000))) << first.Error();
  ASSERT_TRUE(WaitUntil([&] { return t1->Connected() && t2->Connected(); }));
  EXPECT_EQ(t2->Local(), stunturn::Endpoint::V4(kSecond, 0));
  EXPECT_EQ(t1->Local(), stunturn::Endpoint::V4(INADDR_LOOPBACK, 0));
  second.SetTimeout(std::chrono::milliseconds(5000));
  first.SetTimeout(std::chrono::milliseconds(5000));
  ASSERT_TRUE(t2->SendRtp(Rtp(7, 0xB2, 0x42)));
  ASSERT_TRUE(t1->SendRtp(Rtp(8, 0xB1, 0x24)));
  auto at_second = second.ReceiveRtp();
  ASSERT_TRUE(at_second);
  EXPECT_EQ(*at_second, Rtp(7, 0xB2, 0x42));
  auto at_first = first.ReceiveRtp();
  ASSERT_TRUE(at_first);
  EXPECT_EQ(*at_first, Rtp(8, 0xB1, 0x24));
}

TEST(RtcMediaPortOpen, ATakenPortIsRefused) {
  clk::Fake clock;
  auto first = MediaPort::Open(0, clock, "127.0.0.1");
  ASSERT_TRUE(first.ok());
  auto second = MediaPort::Open((*first)->port(), clock, "127.0.0.1");
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Text().find("in use"), std::string::npos);
}

}  // namespace
}  // namespace rtcmedia
