#pragma once
// DNS-01 through Cloudflare's v4 API with an account e-mail and global API
// key: the zone is found by walking up the record's name, the TXT record is
// created for the challenge and deleted afterwards. The key lives in this
// object only and goes out in the X-Auth-Key header of its own requests.

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "httpclient/client.hpp"
#include "letsencrypt/acme.hpp"

namespace letsencrypt {

/// Cloudflare's API root; tests point the provider elsewhere.
inline constexpr std::string_view kCloudflareBaseURL = "https://api.cloudflare.com/client/v4";

class CloudflareDNS final : public acme::DNSProvider {
 public:
  /// `base_url` empty: kCloudflareBaseURL.
  CloudflareDNS(std::string email, std::string api_key, std::string base_url = "");

  /// Errors: "cloudflare: find zone for %s: %v", "cloudflare: no zone found
  /// for %s", "cloudflare: create TXT record %s: %v".
  global::Error Present(const std::string& domain, const std::string& token, const std::string& key_auth) override;
  /// Deletes the record Present made ("cloudflare: delete TXT record %s: %v").
  global::Error CleanUp(const std::string& domain, const std::string& token, const std::string& key_auth) override;

 private:
  global::Result<std::string> FindZone(const std::string& fqdn);
  // The API's envelope: HTTP 200 with "success": true, else the error list.
  global::Error Call(const std::string& method, const std::string& path, const nlohmann::json* body,
                     nlohmann::json& result);

  std::string email_;
  std::string api_key_;
  httpclient::HTTPClient http_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> records_;  // fqdn|value -> zone, record
};

}  // namespace letsencrypt
