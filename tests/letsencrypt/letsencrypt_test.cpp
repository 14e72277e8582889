// Certificate operations: the status record, the settings a client is built
// from, the DNS-01 provider choice and its refusals, and issuance against
// pebble with DNS-01 through a stub of the online services and through a
// stub of Cloudflare's API.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <mutex>

#include "global/rec.hpp"
#include "letsencrypt/dns_check.hpp"
#include "letsencrypt/fixture.hpp"
#include "letsencrypt/internal/pki.hpp"
#include "letsencrypt/routes.hpp"
#include "support/loopback_http_server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using acmetest::Pebble;
using acmetest::StoreFixture;
using letsencrypt::keys::kChallengeMethod;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A self-signed certificate made by openssl (not by the code under test).
std::string OpensslCert(const std::string& dir, const std::string& cn, const std::string& sans) {
  const std::string cert = dir + "/fixture.pem";
  const std::string subject = cn.empty() ? "/O=Example" : "/CN=" + cn;
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 90 -subj " + subject +
                          " -addext subjectAltName=" + sans + " -keyout " + dir + "/fixture.key -out " + cert +
                          " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return ReadAll(cert);
}

TEST(ParseDomains, SplitsAtCommasTrimsAndDropsEmptyPieces) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"example.org", {"example.org"}},
      {" example.org , www.example.org ", {"example.org", "www.example.org"}},
      {"a.org,,b.org,", {"a.org", "b.org"}},
      {" , ,\t", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(letsencrypt::ParseDomains(c.in), c.want);
  }
}

TEST(ParseCertificate, ListsCommonNameThenEveryDNSNameAndFlagsRenewalBelowThirtyDays) {
  testsupport::TempDir dir;
  const std::string pem = OpensslCert(dir.Path(), "example.org", "DNS:example.org,DNS:www.example.org");
  auto info = letsencrypt::ParseCertificate(pem, global::Time::FromUnix(0));
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_TRUE(info->Exists);
  EXPECT_EQ(*info->Domains, (std::vector<std::string>{"example.org", "example.org", "www.example.org"}));
  const global::Time thirty_days_left = info->NotAfter.Add(-std::chrono::hours(30 * 24));
  struct Case {
    const char* name;
    global::Time now;
    bool needs;
  };
  const Case cases[] = {
      {"exactly 30 days left", thirty_days_left, false},
      {"a second less", thirty_days_left.Add(std::chrono::seconds(1)), true},
      {"31 days left", thirty_days_left.Add(-std::chrono::hours(24)), false},
      {"expired", info->NotAfter.Add(std::chrono::hours(1)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(letsencrypt::ParseCertificate(pem, c.now)->NeedsRenewal, c.needs);
  }
  for (const char* bad : {"", "no pem here"}) {
    EXPECT_EQ(letsencrypt::ParseCertificate(bad, {}).error().Text(), "failed to parse certificate PEM");
  }
  // Without a common name the DNS names alone, no empty name first.
  const std::string no_cn = OpensslCert(dir.Path(), "", "DNS:only.example");
  EXPECT_EQ(*letsencrypt::ParseCertificate(no_cn, {})->Domains, (std::vector<std::string>{"only.example"}));
  auto junk = letsencrypt::ParseCertificate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", {});
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().Text().rfind("failed to parse certificate: ", 0), 0u) << junk.error().Text();
}

TEST_F(StoreFixture, StatusWithoutCertificateIsTheZeroRecord) {
  auto info = letsencrypt::NewClient(ann_).GetCertificateInfo();
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(rec::ToJSON(*info), R"({"exists":false,"domains":null,"notBefore":"0001-01-01T00:00:00Z",)"
                                R"("notAfter":"0001-01-01T00:00:00Z","needsRenewal":false})");
}

TEST_F(StoreFixture, ActiveDynamicDNSForcesDNSChallengeAndProductionWhenAClientIsBuilt) {
  Set(kChallengeMethod.name, "http");
  Set(letsencrypt::keys::kUseStaging.name, true);
  auto plain = letsencrypt::NewClient(ann_);
  EXPECT_TRUE(plain.UseStaging);
  EXPECT_FALSE(plain.UseDNS);
  EXPECT_EQ(plain.HTTPPort, "80");
  EXPECT_EQ(Core().Get(0, kChallengeMethod), "http");  // untouched without DDNS

  Set("ddns.isActive", true);
  auto c = letsencrypt::NewClient(ann_);
  EXPECT_TRUE(c.UseDNS);
  EXPECT_TRUE(c.UseDDNS);
  EXPECT_FALSE(c.UseStaging);
  EXPECT_EQ(c.UserID, ann_);
  EXPECT_EQ(Core().Get(0, kChallengeMethod), "dns");
  EXPECT_FALSE(Core().Get(0, letsencrypt::keys::kUseStaging));
}

TEST_F(StoreFixture, RefusalsBeforeAnyoneIsAsked) {
  Set(letsencrypt::keys::kEmail.name, "admin@example.org");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string_view, json>> settings;
    std::vector<std::string> domains;
    std::string want;
  };
  const Case cases[] = {
      {"no domains", {}, {}, "no domains specified"},
      {"no email", {{letsencrypt::keys::kEmail.name, ""}}, {"a.example"}, "email is required"},
      {"provider in other case",
       {{kChallengeMethod.name, "dns"}, {letsencrypt::keys::kDNSProvider.name, "Cloudflare"}},
       {"a.example"},
       "failed to create DNS provider: unsupported DNS provider: Cloudflare (only Cloudflare is supported for "
       "DNS-01 challenges)"},
      {"cloudflare key missing",
       {{kChallengeMethod.name, "dns"},
        {letsencrypt::keys::kDNSProvider.name, "cloudflare"},
        {letsencrypt::keys::kCloudflareEmail.name, "cf@example.org"},
        {letsencrypt::keys::kCloudflareAPIKey.name, ""}},
       {"a.example"},
       "failed to create DNS provider: cloudflare API key and email are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set(letsencrypt::keys::kEmail.name, "admin@example.org");
    for (const auto& [k, v] : c.settings) Set(k, v);
    auto r = letsencrypt::NewClient(ann_).RequestCertificate(context::Background(), c.domains);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
  auto renew = letsencrypt::NewClient(ann_).RenewCertificate(context::Background());
  ASSERT_FALSE(renew.ok());
  EXPECT_EQ(renew.error().Text().rfind("failed to read existing certificate: ", 0), 0u) << renew.error().Text();
  EXPECT_FALSE(fs::exists(letsencrypt::CertificatePath()));
}

TEST_F(StoreFixture, CertificateOperationsRunOneAtATime) {
  // The CA holds the first request at its directory until released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> asked{0};
  testsupport::LoopbackHTTPServer ca([&](const testsupport::Request&) {
    ++asked;
    released.wait();
    return testsupport::Reply{.status = 503, .reason = "Service Unavailable"};
  });
  letsencrypt::ScopedEndpoints endpoints({.production_directory = ca.URL() + "/dir"});
  Set(letsencrypt::keys::kEmail.name, "admin@example.org");
  fs::create_directories(fs::path(letsencrypt::CertificatePath()).parent_path());
  std::ofstream(letsencrypt::CertificatePath()) << "kept";

  auto first = std::async(std::launch::async, [&] {
    return letsencrypt::NewClient(ann_).RequestCertificate(context::Background(), {"a.example"});
  });
  while (asked.load() == 0 && first.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  ASSERT_EQ(asked.load(), 1) << "the first request did not reach the CA";
  auto client = letsencrypt::NewClient(ann_);
  const context::Context bg = context::Background();
  EXPECT_EQ(client.RequestCertificate(bg, {"b.example"}).error(), letsencrypt::kErrBusy);
  EXPECT_EQ(client.RenewCertificate(bg).error(), letsencrypt::kErrBusy);
  EXPECT_EQ(client.RevokeCertificate(bg), letsencrypt::kErrBusy);
  EXPECT_EQ(client.RemoveCertificate(bg, true), letsencrypt::kErrBusy);
  EXPECT_EQ(ReadAll(letsencrypt::CertificatePath()), "kept");
  EXPECT_EQ(asked.load(), 1);

  release.set_value();
  auto done = first.get();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().Text().rfind("failed to register with Let's Encrypt: ", 0), 0u) << done.error().Text();
  // Free again: the removal runs (no owner, so no revocation).
  EXPECT_FALSE(client.RemoveCertificate(bg, false));
  EXPECT_FALSE(fs::exists(letsencrypt::CertificatePath()));
  EXPECT_FALSE(fs::exists(fs::path(letsencrypt::AccountKeyPath()).parent_path()));
}

// ---- against pebble ----

// A certificate file's serial as openssl reads it (upper-case hex).
std::string OpensslSerial(const std::string& cert_path) {
  std::string cmd = "openssl x509 -noout -serial -in " + cert_path + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256] = {0};
  std::string out = p && std::fgets(buf, sizeof buf, p) ? buf : "";
  if (p) ::pclose(p);
  auto eq = out.find('=');
  out = eq == std::string::npos ? "" : out.substr(eq + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST_F(StoreFixture, DNSChallengeThroughTheOnlineServicesPlacesTheRecordUnderTheDDNSName) {
  SKIP_WITHOUT_PEBBLE();
  Pebble& pebble = Pebble::Get();
  std::mutex mu;
  std::vector<json> creates, deletes;
  testsupport::LoopbackHTTPServer stub([&](const testsupport::Request& r) {
    auto body = json::parse(r.body, nullptr, false);
    const std::string host = body.is_object() ? body.value("hostname", "") : "";
    const std::string fqdn = "_acme-challenge." + host + ".corvane.example.";
    std::lock_guard lock(mu);
    if (r.target == "/pubrest/ddns/av/acme/challenge/create") {
      creates.push_back(body);
      pebble.SetTXT(fqdn, body.value("token", ""));
    } else if (r.target == "/pubrest/ddns/av/acme/challenge/delete") {
      deletes.push_back(body);
      pebble.ClearTXT(fqdn);
    } else {
      return testsupport::Reply{.status = 404, .reason = "Not Found"};
    }
    return testsupport::Reply{.body = R"({"result":true,"data":null,"code":0})"};
  });
  Set(online_services::kBaseURLKey.name, stub.URL());
  ASSERT_FALSE(Core().Set(ann_, online_services::kUUIDKey, "ann-uuid"));
  Set("ddns.isActive", true);
  Set("ddns.hostname", "annhost");
  Set(letsencrypt::keys::kEmail.name, "admin@example.org");

  auto info = letsencrypt::NewClient(ann_).RequestCertificate(context::Background(), {"annhost.corvane.example"});
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(*info->Domains, (std::vector<std::string>{"annhost.corvane.example", "annhost.corvane.example"}));
  std::lock_guard lock(mu);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["hostname"], "annhost");
  // The value is the record's text (43 base64url characters), and the
  // clean-up gets the key authorisation (token "." thumbprint).
  EXPECT_EQ(creates[0]["token"].get<std::string>().size(), 43u);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["hostname"], "annhost");
  EXPECT_NE(deletes[0]["token"].get<std::string>().find('.'), std::string::npos);
  EXPECT_NE(deletes[0]["token"], creates[0]["token"]);
}

TEST_F(StoreFixture, DNSChallengeThroughCloudflareKeepsTheKeyOutOfTheEnvironment) {
  SKIP_WITHOUT_PEBBLE();
  Pebble& pebble = Pebble::Get();
  std::mutex mu;
  std::vector<testsupport::Request> seen;
  std::map<std::string, std::string> records;  // id -> fqdn
  testsupport::LoopbackHTTPServer cf([&](const testsupport::Request& r) {
    std::lock_guard lock(mu);
    seen.push_back(r);
    auto ok = [](const json& result) {
      return testsupport::Reply{.body = json{{"success", true}, {"errors", json::array()}, {"result", result}}.dump()};
    };
    if (r.method == "GET" && r.target == "/zones?name=cf.example") return ok(json::array({{{"id", "zone42"}}}));
    if (r.method == "GET" && r.target.starts_with("/zones?name=")) return ok(json::array());
    if (r.method == "POST" && r.target == "/zones/zone42/dns_records") {
      auto body = json::parse(r.body);
      const std::string id = "rec" + std::to_string(records.size() + 1);
      records[id] = body["name"].get<std::string>() + ".";
      pebble.SetTXT(records[id], body["content"]);
      return ok({{"id", id}});
    }
    if (r.method == "DELETE" && r.target.starts_with("/zones/zone42/dns_records/")) {
      const std::string id = r.target.substr(r.target.rfind('/') + 1);
      pebble.ClearTXT(records[id]);
      return ok({{"id", id}});
    }
    return testsupport::Reply{.status = 400, .reason = "Bad Request",
                              .body = R"({"success":false,"errors":[{"message":"unexpected"}]})"};
  });
  auto endpoints = letsencrypt::ScopedEndpoints({.production_directory = pebble.DirectoryURL(),
                                                         .ca_file = pebble.ListenerCertFile(),
                                                         .cloudflare_base_url = cf.URL(),
                                                         .dns_resolver = pebble.DNSAddress()});
  Set(letsencrypt::keys::kEmail.name, "admin@example.org");
  Set(kChallengeMethod.name, "dns");
  Set(letsencrypt::keys::kCloudflareEmail.name, "cf@example.org");
  Set(letsencrypt::keys::kCloudflareAPIKey.name, "cf-global-key-123");

  auto info = letsencrypt::NewClient(ann_).RequestCertificate(context::Background(),
                                                              {"cf.example", "www.cf.example"});
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(*info->Domains, (std::vector<std::string>{"cf.example", "cf.example", "www.cf.example"}));
  EXPECT_EQ(std::getenv("CLOUDFLARE_API_KEY"), nullptr);
  EXPECT_EQ(std::getenv("CLOUDFLARE_EMAIL"), nullptr);
  std::lock_guard lock(mu);
  int created = 0, deleted = 0;
  for (const auto& r : seen) {
    EXPECT_EQ(r.Header("X-Auth-Key"), "cf-global-key-123") << r.target;
    EXPECT_EQ(r.Header("X-Auth-Email"), "cf@example.org");
    created += r.method == "POST";
    deleted += r.method == "DELETE";
  }
  // One record per name (pebble may reuse a valid authorisation, so at most two).
  EXPECT_GE(created, 1);
  EXPECT_LE(created, 2);
  EXPECT_EQ(created, deleted);
}

TEST(DNSPropagation, WaitsUntilTheResolverServesTheValue) {
  Pebble& pebble = Pebble::Get();
  if (!pebble.Available()) GTEST_SKIP() << "pebble: " << pebble.Reason();
  const std::string fqdn = "_acme-challenge.propagation.example.";
  ASSERT_TRUE(pebble.SetTXT(fqdn, "value-one"));
  EXPECT_EQ(letsencrypt::LookupTXT(fqdn, pebble.DNSAddress()), (std::vector<std::string>{"value-one"}));
  const letsencrypt::PropagationOptions quick{.resolver = pebble.DNSAddress(),
                                              .timeout = std::chrono::milliseconds(0)};
  EXPECT_FALSE(letsencrypt::WaitForTXT(context::Background(), fqdn, "value-one", quick));
  EXPECT_EQ(letsencrypt::WaitForTXT(context::Background(), fqdn, "value-two", quick).Text(),
            "DNS record " + fqdn + " not propagated within 0s");
  ASSERT_TRUE(pebble.ClearTXT(fqdn));
  EXPECT_TRUE(letsencrypt::LookupTXT(fqdn, pebble.DNSAddress()).empty());
}

TEST_F(StoreFixture, DamagedAccountKeyIsReplacedAndRevocationReachesTheCA) {
  SKIP_WITHOUT_PEBBLE();
  Pebble& pebble = Pebble::Get();
  Set(letsencrypt::keys::kEmail.name, "admin@example.org");
  fs::create_directories(fs::path(letsencrypt::AccountKeyPath()).parent_path());
  std::ofstream(letsencrypt::AccountKeyPath()) << "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n";

  auto info = letsencrypt::NewClient(ann_).RequestCertificate(context::Background(), {"revoke.example"});
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_TRUE(letsencrypt::internal::AccountKey::FromPEM(ReadAll(letsencrypt::AccountKeyPath())).ok());
  EXPECT_EQ(Mode(letsencrypt::AccountKeyPath()), 0600);
  EXPECT_EQ(Mode(fs::path(letsencrypt::AccountKeyPath()).parent_path().string()), 0700);

  auto serial = letsencrypt::internal::ParseCertificatePEM(ReadAll(letsencrypt::CertificatePath()))->serial_hex;
  EXPECT_EQ(json::parse(pebble.CertStatus(serial)).value("Status", ""), "Valid");
  ASSERT_FALSE(letsencrypt::NewClient(ann_).RevokeCertificate(context::Background()));
  EXPECT_EQ(json::parse(pebble.CertStatus(serial)).value("Status", ""), "Revoked");
  EXPECT_TRUE(fs::exists(letsencrypt::CertificatePath()));  // files stay
}

}  // namespace
