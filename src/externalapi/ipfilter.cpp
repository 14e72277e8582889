// The client address of a request, address patterns, the IP block list and
// the IP-filter link of every endpoint's chain.

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>

#include "conf/config.hpp"
#include "externalapi/auth.hpp"
#include "externalapi/internal/log.hpp"
#include "externalapi/ipfilter.hpp"
#include "externalapi/manager.hpp"
#include "externalapi/settings.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"

namespace externalapi {

namespace {


std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An address as 16 bytes; IPv4 and IPv4-mapped IPv6 addresses both give the
// mapped form so that either matches a network written the other way.
struct Addr {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

bool ParseAddr(std::string_view text, Addr& out) {
  if (text.empty() || text.size() > 64) return false;
  std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out.b = {};
    out.b[10] = out.b[11] = 0xff;
    std::memcpy(out.b.data() + 12, &a4, 4);
    out.v4 = true;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.b.data(), &a6, 16);
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    out.v4 = std::memcmp(out.b.data(), kMapped, 12) == 0;
    return true;
  }
  return false;
}

bool MatchesCIDR(std::string_view address, std::string_view pattern) {
  auto slash = pattern.find('/');
  std::string_view net_text = pattern.substr(0, slash);
  std::string_view bits_text = pattern.substr(slash + 1);
  Addr net;
  if (!ParseAddr(net_text, net)) return false;
  // The prefix length: plain decimal digits within the family's size.
  const bool net_v4 = net_text.find(':') == std::string_view::npos;
  if (bits_text.empty() || bits_text.size() > 3) return false;
  int bits = 0;
  auto [p, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (ec != std::errc() || p != bits_text.data() + bits_text.size()) return false;
  if (bits < 0 || bits > (net_v4 ? 32 : 128)) return false;
  if (net_v4) bits += 96;
  Addr addr;
  if (!ParseAddr(address, addr)) return false;
  // An IPv6 network never holds an IPv4 address, mapped or not.
  if (!net_v4 && addr.v4) return false;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((addr.b[i] & mask) != (net.b[i] & mask)) return false;
  }
  return true;
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

// ---- client address ----

std::string ClientAddress(web::Ctx& c, const ClientAddressOptions& options) {
  std::string peer(c.RemoteAddr());
  if (!MatchesIPList(peer, options.trusted_proxies)) return peer;
  const conf::TextListKey& key = externalapi::kRemoteAddrHeadersKey;
  auto names = conf::Instance(conf::kCoreAppID).Get(0, key);
  if (names.empty()) names.assign(key.fallback.begin(), key.fallback.end());
  for (const auto& name : names) {
    std::string_view v = c.Header(name);
    if (v.empty()) continue;
    if (v.find(',') == std::string_view::npos) return std::string(v);
    // Each proxy appends the address it saw, so only the right end of the
    // list is vouched for; the left end is whatever the client sent. Walk
    // from the right past our own proxies and take the first address they
    // did not vouch for.
    std::vector<std::string_view> hops;
    for (std::size_t start = 0;;) {
      auto comma = v.find(',', start);
      hops.push_back(Trim(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    std::string_view leftmost;
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
      if (it->empty()) continue;
      if (!MatchesIPList(*it, options.trusted_proxies)) return std::string(*it);
      leftmost = *it;
    }
    if (!leftmost.empty()) return std::string(leftmost);
  }
  return peer;
}

std::function<std::string(web::Ctx&)> ClientAddressResolver(ClientAddressOptions options) {
  return [options = std::move(options)](web::Ctx& c) { return ClientAddress(c, options); };
}

// ---- patterns ----

bool MatchesWildcard(std::string_view address, std::string_view pattern) {
  auto a = SplitDots(address);
  auto p = SplitDots(pattern);
  if (a.size() != p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != "*" && p[i] != a[i]) return false;
  }
  return true;
}

bool MatchesIPPattern(std::string_view address, std::string_view pattern) {
  if (pattern.find('*') != std::string_view::npos) return MatchesWildcard(address, pattern);
  if (pattern.find('/') != std::string_view::npos) return MatchesCIDR(address, pattern);
  return address == pattern;
}

bool MatchesIPList(std::string_view address, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    if (MatchesIPPattern(address, p)) return true;
  }
  return false;
}

bool IsIPAllowed(web::Ctx& c, const std::vector<std::string>& patterns) {
  if (patterns.empty()) return true;
  return MatchesIPList(c.ClientIP(), patterns);
}

// ---- block list ----

global::Error IPRules::LoadIPBlocklist() {
  auto rows = manager_.DB().Find<IPBlocklist>({}, {}, {.order = "id"});
  auto list = std::make_shared<std::vector<std::string>>();
  if (rows.ok()) {
    for (const auto& r : *rows) list->push_back(r.Pattern);
  }
  std::unique_lock lock(mu_);
  blocklist_ = std::move(list);
  return {};
}

global::Error IPRules::AddIPToBlocklist(std::string pattern, std::string reason, std::uint64_t created_by) {
  IPBlocklist row;
  row.Pattern = std::move(pattern);
  row.Reason = std::move(reason);
  row.CreatedBy = created_by;
  row.CreatedAt = global::Time::FromSys(manager_.Clock().Now());
  if (auto err = manager_.DB().Insert(row)) return err;
  return LoadIPBlocklist();
}

global::Error IPRules::RemoveIPFromBlocklist(const std::string& pattern) {
  auto n = manager_.DB().DeleteWhere<IPBlocklist>("pattern = ?", {pattern});
  if (!n.ok()) return n.error();
  return LoadIPBlocklist();
}

global::Result<std::vector<IPBlocklist>> IPRules::ListIPBlocklist() const {
  return manager_.DB().Find<IPBlocklist>({}, {}, {.order = "id"});
}

web::Handler IPRules::IPFilterMiddleware() {
  return [this](web::Ctx& c) {
    std::string addr = c.ClientIP();
    const auto* key = c.LocalsAs<std::shared_ptr<const APIKey>>("api_key");
    if (key != nullptr && *key && !(*key)->IPWhitelist.empty()) {
      if (!MatchesIPList(addr, (*key)->IPWhitelist)) {
        std::string msg = global::Sprintf("Client IP %s not in API key whitelist", addr);
        global::ReplyFail(c, Log(), global::kCodeInvalidInput, msg, global::Error::New(msg));
        return;
      }
      c.Next();
      return;
    }
    std::shared_ptr<const std::vector<std::string>> list;
    {
      std::shared_lock lock(mu_);
      list = blocklist_;
    }
    if (MatchesIPList(addr, *list)) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Access denied", global::Errorf("IP %s is blocked", addr));
      return;
    }
    c.Next();
  };
}

}  // namespace externalapi
