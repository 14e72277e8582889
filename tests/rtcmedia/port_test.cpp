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
