// The renewal task's decision on an injected clock, and a renewed
// certificate reaching the running HTTPS listener without a restart.

#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "clk/clock.hpp"
#include "letsencrypt/fixture.hpp"
#include "letsencrypt/internal/pki.hpp"
#include "letsencrypt/routes.hpp"
#include "server/listeners.hpp"
#include "support/loopback.hpp"
#include "web/app.hpp"

namespace {

using acmetest::StoreFixture;
namespace keys = letsencrypt::keys;

std::string FileSerial() {
  std::FILE* f = std::fopen(letsencrypt::CertificatePath().c_str(), "rb");
  if (!f) return "";
  std::string pem;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) pem.append(buf, n);
  std::fclose(f);
  auto cert = letsencrypt::internal::ParseCertificatePEM(pem);
  return cert.ok() ? cert->serial_hex : "";
}

// The serial the listener presents, as openssl s_client sees it (lower-case
// hex without leading zeros, like serial_hex).
std::string ServedSerial(int port) {
  std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                    " -servername renew.example </dev/null 2>/dev/null | openssl x509 -noout -serial 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256] = {0};
  std::string out = p && std::fgets(buf, sizeof buf, p) ? buf : "";
  if (p) ::pclose(p);
  auto eq = out.find('=');
  out = eq == std::string::npos ? "" : out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (out.size() > 1 && out[0] == '0') out.erase(0, 1);
  return out;
}

TEST_F(StoreFixture, RenewalTaskDoesNothingUnlessSwitchedOnAndNearExpiry) {
  // No certificate and no CA: every case must end before anyone is asked.
  clk::Fake fake(clk::FromUnix(1'900'000'000));
  letsencrypt::SetClock(&fake);
  const global::Time expiry = global::Time::FromSys(fake.Now()).Add(std::chrono::hours(24 * 10));
  struct Case {
    const char* name;
    bool enabled, auto_renew;
    global::Time expiry;
    std::int64_t owner;
    std::string want;
  };
  const Case cases[] = {
      {"package off", false, true, expiry, ann_, ""},
      {"auto-renew off", true, false, expiry, ann_, ""},
      {"no certificate yet", true, true, global::Time{}, ann_, ""},
      {"40 days left", true, true, expiry.Add(std::chrono::hours(24 * 30)), ann_, ""},
      {"no owner", true, true, expiry, 0, "no certificate owner user ID found - cannot perform auto-renewal"},
      {"owner, no file", true, true, expiry, ann_, "failed to auto-renew certificate: failed to read existing certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set(keys::kEnabled.name, c.enabled);
    Set(keys::kAutoRenew.name, c.auto_renew);
    ASSERT_FALSE(Core().Set(0, keys::kCertificateExpiry, c.expiry));
    Set(keys::kCertificateOwnerUserID.name, c.owner);
    global::Error err = letsencrypt::AutoRenew(context::Background());
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want);
    }
  }
}

TEST_F(StoreFixture, RenewalTwentyNineDaysBeforeExpiryReachesTheRunningListener) {
  SKIP_WITHOUT_PEBBLE();
  Set(keys::kEmail.name, "admin@example.org");
  auto first = letsencrypt::NewClient(ann_).RequestCertificate(context::Background(), {"renew.example"});
  ASSERT_TRUE(first.ok()) << first.error().Text();
  const std::string first_serial = FileSerial();
  ASSERT_FALSE(first_serial.empty());
  Set(keys::kEnabled.name, true);
  ASSERT_FALSE(Core().Set(0, keys::kCertificateExpiry, first->NotAfter));
  Set(keys::kCertificateOwnerUserID.name, static_cast<std::int64_t>(ann_));

  web::App app;
  app.Get("/", [](web::Ctx& c) { c.SendString("up"); });
  std::promise<server::DualListening> listening;
  auto served = std::async(std::launch::async, [&] {
    return server::ServeDual(app, ":" + std::to_string(testsupport::FreeLoopbackPort()), "127.0.0.1:0",
                             letsencrypt::CertificatePath(), letsencrypt::PrivateKeyPath(),
                             {.on_listening = [&](const server::DualListening& l) { listening.set_value(l); }});
  });
  auto up = listening.get_future();
  ASSERT_EQ(up.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  server::DualListening l = up.get();
  EXPECT_EQ(ServedSerial(l.https_port), first_serial);

  clk::Fake fake(first->NotAfter.Add(-std::chrono::hours(24 * 31)).ToSys());
  letsencrypt::SetClock(&fake);
  ASSERT_FALSE(letsencrypt::AutoRenew(context::Background()));
  EXPECT_EQ(FileSerial(), first_serial) << "31 days left: nothing to do";

  fake.Set(first->NotAfter.Add(-std::chrono::hours(24 * 29)).ToSys());
  global::Error err = letsencrypt::AutoRenew(context::Background());
  ASSERT_FALSE(err) << err.Text();
  const std::string second_serial = FileSerial();
  EXPECT_NE(second_serial, first_serial);
  auto renewed = letsencrypt::NewClient(ann_).GetCertificateInfo();
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ(Core().Get(0, keys::kCertificateExpiry).Unix(), renewed->NotAfter.Unix());
  EXPECT_EQ(Core().Get(0, keys::kCertificateOwnerUserID), static_cast<std::int64_t>(ann_));

  // The watcher's round (every 30 s) picks the new pair up in place.
  l.certs.CheckOnce();
  EXPECT_EQ(ServedSerial(l.https_port), second_serial);

  ASSERT_FALSE(app.Shutdown(std::chrono::seconds(5)));
  ASSERT_EQ(served.wait_for(std::chrono::seconds(15)), std::future_status::ready);
}

}  // namespace
