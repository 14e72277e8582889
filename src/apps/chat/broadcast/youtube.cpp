#include "apps/chat/broadcast/youtube.hpp"

#include <openssl/crypto.h>

#include <cctype>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "global/random.hpp"

namespace chat::broadcast {

void YoutubeFlows::DropExpiredLocked(clk::TimePoint now) {
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (now - it->second.created > kYoutubeFlowLife) {
      it = flows_.erase(it);
    } else {
      ++it;
    }
  }
}

global::Result<std::string> YoutubeFlows::New(std::uint64_t user) {
  auto state_hex = global::GenerateRandomHexE(16);
  if (!state_hex.ok()) return state_hex.error();
  const std::string state = std::move(*state_hex);
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  DropExpiredLocked(now);
  // A user who opens the window again and again keeps only the newest few.
  std::size_t mine = 0;
  auto oldest = flows_.end();
  for (auto it = flows_.begin(); it != flows_.end(); ++it) {
    if (it->second.user != user) continue;
    ++mine;
    if (oldest == flows_.end() || it->second.created < oldest->second.created) oldest = it;
  }
  if (mine >= kYoutubeFlowsPerUser && oldest != flows_.end()) flows_.erase(oldest);
  if (flows_.size() >= kYoutubeFlowsMax) return global::Error::New("too many pending connections");
  flows_[state] = {user, now};
  return state;
}

std::optional<std::uint64_t> YoutubeFlows::Take(const std::string& state) {
  const auto now = clock_.Now();
  std::lock_guard lock(mu_);
  // Every pending state is compared in full, so the time taken tells
  // nothing about how much of a guess matched.
  auto found = flows_.end();
  for (auto it = flows_.begin(); it != flows_.end(); ++it) {
    const bool same =
        it->first.size() == state.size() && CRYPTO_memcmp(it->first.data(), state.data(), state.size()) == 0;
    if (same) found = it;
  }
  if (found == flows_.end()) return std::nullopt;
  const Flow f = found->second;
  flows_.erase(found);
  if (now - f.created > kYoutubeFlowLife) return std::nullopt;
  return f.user;
}

std::size_t YoutubeFlows::Pending() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

std::string YoutubeRedirectURI(std::string_view forwarded_proto, std::string_view host) {
  const std::string_view scheme = forwarded_proto == "http" || forwarded_proto == "https" ? forwarded_proto : "https";
  return fmt::format("{}://{}/api/chat/broadcast/youtube/callback", scheme, host);
}

namespace {

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string YoutubeAuthURL(std::string_view auth_base, std::string_view client_id, std::string_view redirect_uri,
                           std::string_view state) {
  std::string base(auth_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Keys in sorted order.
  return base + "/o/oauth2/v2/auth?" +
         FormEncode({{"access_type", "offline"},
                     {"client_id", std::string(client_id)},
                     {"prompt", "consent"},
                     {"redirect_uri", std::string(redirect_uri)},
                     {"response_type", "code"},
                     {"scope", kYoutubeScope},
                     {"state", std::string(state)}});
}

global::Result<TokenAnswer> ParseTokenAnswer(int status, std::string_view body) {
  if (body.size() > kTokenAnswerMax) body = body.substr(0, kTokenAnswerMax);
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return global::Error::New("token response: not a JSON object");
  TokenAnswer a;
  auto text = [&](const char* k) {
    return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
  };
  a.access_token = text("access_token");
  a.refresh_token = text("refresh_token");
  if (status != 200 || a.access_token.empty()) return global::Error::New(fmt::format("token endpoint status {}", status));
  return a;
}

namespace {

std::string EscapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string CloseWindowHTML(bool ok, std::string_view text) {
  nlohmann::json msg{{"source", "terminal-youtube"}, {"ok", ok}};
  if (!text.empty()) msg[ok ? "name" : "error"] = std::string(text);
  // The JSON goes inside a script element: "<" never appears as itself.
  std::string js = msg.dump();
  std::string safe;
  for (char c : js) safe += c == '<' ? std::string("\\u003c") : std::string(1, c);
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>YouTube</title></head><body><script>"
         "(function(){try{if(window.opener){window.opener.postMessage(" +
         safe +
         ",window.location.origin);}}catch(e){}window.close();})();</script><noscript>YouTube " +
         (ok ? std::string("connected") : std::string("failed")) + ": " + EscapeHTML(text) +
         "</noscript></body></html>";
}

}  // namespace chat::broadcast
