// The package's settings: 13 global definitions of the core app.

#include "conf/config.hpp"
#include "ddns/keys.hpp"
#include "letsencrypt/letsencrypt.hpp"

namespace letsencrypt {
namespace {

constexpr const char* kCategory = "Let's Encrypt";

conf::DependencyRule Is(std::string_view key, json::Value v) {
  return {.Key = "app." + std::string(key), .Value = std::move(v), .Values = {}, .Effect = ""};
}

conf::Setting Def(std::string key, const char* type, json::Value value, int order, std::string label,
                  std::string description) {
  conf::Setting s = conf::Define(std::move(key), type, std::move(value));
  s.Order = order;
  s.Label = std::move(label);
  s.Description = std::move(description);
  s.Category = kCategory;
  s.IncludeInUserSettings = true;
  return s;
}

json::Value Choices(std::initializer_list<std::pair<const char*, const char*>> list) {
  json::Value arr = json::Value::array();
  for (const auto& [v, l] : list) arr.push_back({{"value", v}, {"label", l}});
  return arr;
}

}  // namespace

std::vector<conf::Setting> SettingDefinitions() {
  // Built once: the option maps of the two choice settings.
  static const json::Value kMethodChoices =
      Choices({{"http", "HTTP-01 (requires port 80)"}, {"dns", "DNS-01 (Cloudflare)"}});
  static const json::Value kProviderChoices = Choices({{"cloudflare", "Cloudflare"}});

  const auto enabled = Is(keys::kEnabled.name, true);
  const auto no_ddns = Is(ddns::kIsActive.name, false);
  std::vector<conf::Setting> defs;
  auto add = [&](conf::Setting s, std::vector<conf::DependencyRule> deps = {}, bool advanced = false) {
    s.Advanced = advanced;
    s.Dependencies = std::move(deps);
    defs.push_back(std::move(s));
    return &defs.back();
  };
  add(Def(std::string(keys::kEnabled.name), conf::kTypeBool, keys::kEnabled.fallback, 1, "Enabled",
          "Enable Let's Encrypt SSL certificate management."));
  add(Def(std::string(keys::kEmail.name), conf::kTypeString, "", 2, "Email",
          "Email address for Let's Encrypt account registration and notifications."),
      {enabled});
  add(Def(std::string(keys::kDomains.name), conf::kTypeString, "", 3, "Domain",
          "Domains for the certificate (e.g. example.com,www.example.com)"),
      {enabled, no_ddns});
  add(Def(std::string(keys::kAutoRenew.name), conf::kTypeBool, keys::kAutoRenew.fallback, 4, "Auto Renew",
          "Automatically renew certificate before expiration."),
      {enabled, no_ddns});
  add(Def(std::string(keys::kUseStaging.name), conf::kTypeBool, false, 13, "Use Staging",
          "Use Let's Encrypt staging server for testing (doesn't count against rate limits)."),
      {enabled, no_ddns}, true);
  {
    auto* s = add(Def(std::string(keys::kHTTPPort.name), conf::kTypeInt, keys::kHTTPPort.fallback, 14, "HTTP Port",
                      "The port used for certificate verification. Keep at 80 unless you're using port forwarding "
                      "from your router."),
                  {enabled, Is(keys::kChallengeMethod.name, "http"), no_ddns}, true);
    s->ValidationRules = {{.Rule = "min", .Value = 1, .Message = "The minimum HTTP port must be at least 1."},
                          {.Rule = "max", .Value = 65535, .Message = "The maximum HTTP port must be at most 65535."}};
  }
  add(Def(std::string(keys::kChallengeMethod.name), conf::kTypeString, "http", 15, "Challenge Method",
          "ACME challenge method."),
      {enabled, no_ddns}, true)
      ->Options = {{"choices", kMethodChoices}};
  add(Def(std::string(keys::kDNSProvider.name), conf::kTypeString, "cloudflare", 16, "DNS Provider",
          "DNS provider for DNS-01 challenge."),
      {enabled, no_ddns, Is(keys::kChallengeMethod.name, "dns")}, true)
      ->Options = {{"choices", kProviderChoices}};
  const std::vector<conf::DependencyRule> cloudflare = {enabled, no_ddns, Is(keys::kChallengeMethod.name, "dns"),
                                                        Is(keys::kDNSProvider.name, "cloudflare")};
  add(Def(std::string(keys::kCloudflareEmail.name), conf::kTypeString, "", 99, "Cloudflare Email",
          "Cloudflare account email address."),
      cloudflare, true);
  add(Def(std::string(keys::kCloudflareAPIKey.name), conf::kTypeString, "", 100, "Cloudflare API Key",
          "Cloudflare API key for DNS-01 challenge."),
      cloudflare, true)
      ->Encrypted = true;
  add(Def(std::string(keys::kCertificateExpiry.name), conf::kTypeTime, "0001-01-01T00:00:00Z", 0, "Certificate Expiry",
          "Expiry date of the current certificate."))
      ->HideFromSettingsUI = true;
  add(Def(std::string(keys::kCertificateDomains.name), conf::kTypeStrings, json::Value::array(), 0, "Certificate Domains",
          "Domains covered by the current certificate."))
      ->HideFromSettingsUI = true;
  {
    auto* s = add(Def(std::string(keys::kCertificateOwnerUserID.name), conf::kTypeInt, 0, 0,
                      "Certificate Owner User ID",
                      "User ID of the user who set up the Let's Encrypt certificate (for auto-renewal)."));
    s->HideFromSettingsUI = true;
    s->Confidential = true;
    s->IncludeInUserSettings = false;
  }
  return defs;
}

}  // namespace letsencrypt
