#include "letsencrypt/cloudflare.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "global/format.hpp"
#include "global/json.hpp"

namespace letsencrypt {
namespace {

using nlohmann::json;

// Cloudflare's identifiers are hex; anything else must not reach a path.
bool IsID(const std::string& s) {
  return !s.empty() && s.size() <= 64 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

CloudflareDNS::CloudflareDNS(std::string email, std::string api_key, std::string base_url)
    : email_(std::move(email)), api_key_(std::move(api_key)) {
  http_.SetBaseURL(base_url.empty() ? std::string(kCloudflareBaseURL) : std::move(base_url));
  http_.SetBaseClient(httpclient::StdHTTPClient({.timeout = std::chrono::seconds(30),
                                                 .follow_redirects = false,
                                                 .max_response_bytes = 1 << 20}));
}

global::Error CloudflareDNS::Call(const std::string& method, const std::string& path, const json* body,
                                  json& result) {
  httpclient::HTTPRequest req{.method = method, .url = path};
  req.headers.Set("X-Auth-Email", email_);
  req.headers.Set("X-Auth-Key", api_key_);
  req.headers.Set("Content-Type", "application/json");
  if (body) req.body = body->dump();
  auto res = http_.Do(std::move(req));
  if (!res.ok()) return res.error();
  auto doc = json::parse(res->body, nullptr, false);
  if (res->status_code != 200 || !doc.is_object() || ::json::ValueOr(doc, "success", false) != true) {
    std::string detail;
    if (doc.is_object() && doc.contains("errors") && doc["errors"].is_array()) {
      for (const auto& e : doc["errors"]) {
        if (e.is_object()) detail += (detail.empty() ? "" : "; ") + ::json::StringOr(e, "message");
      }
    }
    return global::Errorf("status %s: %s", res->status, detail.empty() ? "request failed" : detail);
  }
  result = ::json::ValueOr(doc, "result", json());
  return {};
}

global::Result<std::string> CloudflareDNS::FindZone(const std::string& fqdn) {
  // Host names only, so the name goes into the query as it is.
  if (fqdn.size() > 255 || !std::all_of(fqdn.begin(), fqdn.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_';
      })) {
    return global::Errorf("cloudflare: %q is not a host name", fqdn);
  }
  std::string name = fqdn;
  while (!name.empty() && name.back() == '.') name.pop_back();
  // Walk up from the record's parent; the top-level label alone is no zone.
  for (auto dot = name.find('.'); dot != std::string::npos; dot = name.find('.')) {
    name = name.substr(dot + 1);
    if (name.find('.') == std::string::npos) break;
    json zones;
    if (auto err = Call("GET", "/zones?name=" + name, nullptr, zones)) {
      return global::Errorf("cloudflare: find zone for %s: %w", fqdn, err);
    }
    if (zones.is_array() && !zones.empty() && zones[0].is_object()) {
      std::string id = ::json::StringOr(zones[0], "id");
      if (!IsID(id)) return global::Errorf("cloudflare: find zone for %s: malformed zone id", fqdn);
      return id;
    }
  }
  return global::Errorf("cloudflare: no zone found for %s", fqdn);
}

global::Error CloudflareDNS::Present(const std::string& domain, const std::string&, const std::string& key_auth) {
  auto rec = acme::DNS01RecordFor(domain, key_auth);
  auto zone = FindZone(rec.fqdn);
  if (!zone.ok()) return zone.error();
  std::string name = rec.fqdn.substr(0, rec.fqdn.size() - 1);
  json body = {{"type", "TXT"}, {"name", name}, {"content", rec.value}, {"ttl", 120}};
  json created;
  if (auto err = Call("POST", "/zones/" + *zone + "/dns_records", &body, created)) {
    return global::Errorf("cloudflare: create TXT record %s: %w", rec.fqdn, err);
  }
  std::string id = created.is_object() ? ::json::StringOr(created, "id") : std::string();
  if (!IsID(id)) return global::Errorf("cloudflare: create TXT record %s: malformed record id", rec.fqdn);
  std::lock_guard lock(mu_);
  records_[rec.fqdn + "|" + rec.value] = {*zone, id};
  return {};
}

global::Error CloudflareDNS::CleanUp(const std::string& domain, const std::string&, const std::string& key_auth) {
  auto rec = acme::DNS01RecordFor(domain, key_auth);
  std::pair<std::string, std::string> ids;
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(rec.fqdn + "|" + rec.value);
    if (it == records_.end()) return {};
    ids = it->second;
    records_.erase(it);
  }
  json ignored;
  if (auto err = Call("DELETE", "/zones/" + ids.first + "/dns_records/" + ids.second, nullptr, ignored)) {
    return global::Errorf("cloudflare: delete TXT record %s: %w", rec.fqdn, err);
  }
  return {};
}

}  // namespace letsencrypt
