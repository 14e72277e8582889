// The certificate routes in the served program against pebble: HTTP-01
// issuance with the files, their modes and the TLS settings, a chain that
// openssl verifies with pebble's root, the CSRF token on the state-changing
// GETs, members refused, revocation seen by the CA, and a reset that
// restores every default.

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "conf/config.hpp"
#include "edition/edition.hpp"
#include "letsencrypt/internal/pki.hpp"
#include "letsencrypt/letsencrypt.hpp"
#include "letsencrypt/pebble.hpp"
#include "program/keys.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"
#include "web/socket_client.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace keys = letsencrypt::keys;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

json Body(const testsupport::RawResponse& r) {
  auto doc = json::parse(r.body, nullptr, false);
  return doc.is_discarded() ? json() : doc;
}

// The request as a cross-site link would send it: the cookies ride along,
// no token.
testsupport::RawResponse WithoutToken(std::uint16_t port, const std::string& cookies, const std::string& target) {
  web::testing::SocketConn conn(port);
  testsupport::RawResponse out;
  if (!conn.Connected()) return out;
  conn.WriteRaw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nConnection: close\r\nCookie: " + cookies + "\r\n\r\n");
  auto res = conn.Read(std::chrono::seconds(30));
  if (!res) return out;
  out.status = static_cast<int>(res->result_int());
  out.body = res->body();
  return out;
}

TEST(CertificateRoutesServed, IssueRenewRevokeAndResetAgainstPebble) {
  acmetest::Pebble& pebble = acmetest::Pebble::Get();
  if (!pebble.Available()) GTEST_SKIP() << "pebble: " << pebble.Reason();
  testsupport::RunningServer server({.program = testedition::MakeProgram()});
  ASSERT_TRUE(server.WaitReady());
  // Into the server's own state, which it made at start; it ends before
  // the server stops.
  std::optional<letsencrypt::ScopedEndpoints> endpoints;
  endpoints.emplace(letsencrypt::Endpoints{.production_directory = pebble.DirectoryURL(),
                                           .ca_file = pebble.ListenerCertFile(),
                                           .http01_address = "127.0.0.1"});
  testsupport::RawClient admin(server.Port());
  admin.SignUpAndIn("root@example.org", "rootuser", "Secret-123");
  testsupport::RawClient member(server.Port());
  member.SignUpAndIn("ann@example.org", "annsmith", "Secret-456");

  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/letsencrypt/request"}, {"GET", "/api/letsencrypt/renew"}, {"POST", "/api/letsencrypt/revoke"},
      {"POST", "/api/letsencrypt/reset"},  {"GET", "/api/letsencrypt/status"},
  };
  for (const auto& [method, target] : routes) EXPECT_EQ(member.Send(method, target).status, 403) << target;

  conf::Config& core = conf::Instance(conf::kCoreAppID);
  auto request = admin.Send("GET", "/api/letsencrypt/request");
  EXPECT_EQ(Body(request), json::parse(R"({"result":false,"data":"Let's Encrypt email is not configured","code":1009})"));
  ASSERT_FALSE(core.SetString(0, keys::kEmail.name, "root@example.org"));
  ASSERT_FALSE(core.SetString(0, keys::kDomains.name, " , ,"));
  EXPECT_EQ(Body(admin.Send("GET", "/api/letsencrypt/request")),
            json::parse(R"({"result":false,"data":"Invalid domains","code":1009})"));
  ASSERT_FALSE(core.SetString(0, keys::kDomains.name, "served.example, www.served.example"));
  ASSERT_FALSE(core.SetInt(0, keys::kHTTPPort.name, pebble.HTTPPort()));

  // A link from another site carries the cookies but no token.
  auto forged = WithoutToken(server.Port(), admin.CookieHeader(), "/api/letsencrypt/request");
  EXPECT_EQ(forged.status, 401) << forged.body;
  EXPECT_FALSE(fs::exists(letsencrypt::CertificatePath()));

  request = admin.Send("GET", "/api/letsencrypt/request");
  auto issued = Body(request);
  ASSERT_EQ(issued["result"], true) << request.body;
  EXPECT_EQ(issued["data"]["restartRequired"], true);
  EXPECT_EQ(issued["data"]["domains"], json::parse(R"(["served.example","served.example","www.served.example"])"));

  const std::string cert = letsencrypt::CertificatePath();
  const std::string key = letsencrypt::PrivateKeyPath();
  const std::string account = letsencrypt::AccountKeyPath();
  EXPECT_EQ(cert, (server.Dir() / "appdata" / "letsencrypt" / "certificate.pem").string());
  EXPECT_EQ(Mode(cert), 0644);
  EXPECT_EQ(Mode(key), 0600);
  EXPECT_EQ(Mode(account), 0600);
  EXPECT_EQ(Mode(fs::path(account).parent_path().string()), 0700);
  EXPECT_TRUE(letsencrypt::internal::KeyMatchesCertificate(ReadAll(key), ReadAll(cert)));
  EXPECT_EQ(core.Get(0, server::kTLSEnabled), true);
  EXPECT_EQ(core.Get(0, server::kTLSCertFile), cert);
  EXPECT_EQ(core.Get(0, server::kTLSKeyFile), key);
  EXPECT_EQ(core.Get(0, keys::kCertificateExpiry).Unix(),
            global::ParseRFC3339(issued["data"]["expiry"].get<std::string>())->Unix());
  EXPECT_GT(core.Get(0, keys::kCertificateOwnerUserID), 0);

  // The chain checks out against pebble's root.
  const std::string root = (server.Dir() / "root.pem").string();
  std::ofstream(root) << pebble.Root();
  const std::string verify = "openssl verify -CAfile " + root + " -untrusted " + cert + " " + cert + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0);

  // Again: TLS is on now, the account key is reused.
  const std::string account_pem = ReadAll(account);
  auto again = Body(admin.Send("GET", "/api/letsencrypt/request"));
  ASSERT_EQ(again["result"], true) << again.dump();
  EXPECT_EQ(again["data"]["restartRequired"], false);
  EXPECT_EQ(ReadAll(account), account_pem);

  auto status = Body(admin.Send("GET", "/api/letsencrypt/status"));
  EXPECT_EQ(status["data"]["exists"], true);
  EXPECT_EQ(status["data"]["needsRenewal"], false);

  const std::string before = letsencrypt::internal::ParseCertificatePEM(ReadAll(cert))->serial_hex;
  auto renewed = Body(admin.Send("GET", "/api/letsencrypt/renew"));
  ASSERT_EQ(renewed["result"], true) << renewed.dump();
  const std::string serial = letsencrypt::internal::ParseCertificatePEM(ReadAll(cert))->serial_hex;
  EXPECT_NE(serial, before);

  auto revoked = admin.Send("POST", "/api/letsencrypt/revoke");
  EXPECT_EQ(Body(revoked), json::parse(R"({"result":true,"data":null,"code":0})")) << revoked.body;
  EXPECT_EQ(json::parse(pebble.CertStatus(serial)).value("Status", ""), "Revoked");
  EXPECT_EQ(core.Get(0, server::kTLSEnabled), false);
  EXPECT_EQ(core.GetString(0, server::kTLSCertFile.name, "<empty>"), "<empty>");
  EXPECT_EQ(core.GetString(0, server::kTLSKeyFile.name, "<empty>"), "<empty>");
  EXPECT_EQ(core.Get(0, keys::kCertificateOwnerUserID), 0);
  EXPECT_TRUE(fs::exists(cert));
  EXPECT_EQ(Body(admin.Send("POST", "/api/letsencrypt/revoke")),
            json::parse(R"({"result":false,"data":"No certificate owner found. Cannot revoke certificate","code":1009})"));

  // Reset: every setting back to its default, the files gone.
  ASSERT_FALSE(core.SetBool(0, keys::kAutoRenew.name, false));
  ASSERT_FALSE(core.SetString(0, keys::kCloudflareAPIKey.name, "secret"));
  auto reset = admin.Send("POST", "/api/letsencrypt/reset");
  EXPECT_EQ(Body(reset), json::parse(R"({"result":true,"data":{"restartRequired":true},"code":0})"));
  // Read with neutral fallbacks: a missing row shows where the default is
  // not neutral (80, "http", "cloudflare", true), a kept value everywhere.
  for (const auto& def : letsencrypt::SettingDefinitions()) {
    json got;
    if (def.Type == conf::kTypeBool) got = core.GetBool(0, def.Key);
    if (def.Type == conf::kTypeInt) got = core.GetInt(0, def.Key, -1);
    if (def.Type == conf::kTypeString) got = core.GetString(0, def.Key);
    if (def.Type == conf::kTypeStrings) got = core.GetStrings(0, def.Key);
    if (def.Type == conf::kTypeTime) got = core.GetTime(0, def.Key, global::Time::FromUnix(1)).IsZero() ? def.DefaultValue : json("not zero");
    EXPECT_EQ(got, def.DefaultValue) << def.Key;
  }
  EXPECT_EQ(core.Get(0, server::kTLSEnabled), false);
  EXPECT_FALSE(fs::exists(cert));
  EXPECT_FALSE(fs::exists(key));
  EXPECT_FALSE(fs::exists(fs::path(account).parent_path()));
  EXPECT_EQ(Body(admin.Send("GET", "/api/letsencrypt/status")),
            json::parse(R"({"result":true,"data":{"exists":false,"domains":null,"notBefore":"0001-01-01T00:00:00Z",)"
                        R"("notAfter":"0001-01-01T00:00:00Z","needsRenewal":false},"code":0})"));

  // With dynamic DNS active the name is the DDNS one; a failed issue keeps
  // it, and the challenge is forced to DNS-01 (here through online
  // services that cannot be reached).
  ASSERT_FALSE(core.SetBool(0, "ddns.isActive", true));
  ASSERT_FALSE(core.SetString(0, "ddns.hostname", "annhost"));
  ASSERT_FALSE(core.SetString(0, "onlineServices.baseurl", "http://127.0.0.1:9"));
  ASSERT_FALSE(core.SetString(0, keys::kEmail.name, "root@example.org"));
  EXPECT_EQ(Body(admin.Send("GET", "/api/letsencrypt/request")),
            json::parse(R"({"result":false,"data":"Failed to request certificate","code":1000})"));
  EXPECT_EQ(core.Get(0, keys::kDomains), "annhost." + edition::Current().Branding.DDNSDomain);
  EXPECT_EQ(core.Get(0, keys::kChallengeMethod), "dns");
  EXPECT_EQ(core.Get(0, server::kTLSEnabled), false);
  EXPECT_FALSE(fs::exists(cert));
  endpoints.reset();
  EXPECT_TRUE(server.Stop().has_value());
}

}  // namespace
