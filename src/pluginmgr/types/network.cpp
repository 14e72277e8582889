#include "pluginmgr/types/network.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "global/format.hpp"
#include "httpclient/client.hpp"

namespace pluginmgr::types {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Parts {
  std::string scheme;
  std::string host;
  std::string path;
};

// Both the targets and the URLs asked for are read in their normal form,
// the form the request is sent in, so "/allowed/../secret" or "%2e%2e" is
// judged as the path the server gets.
global::Result<Parts> Split(std::string_view raw) {
  auto normal = httpclient::NormalizeURL(raw);
  if (!normal.ok()) return normal.error();
  std::string_view text = *normal;
  auto u = boost::urls::parse_uri(text);
  if (!u) return global::Error::New(u.error().message());
  if (!u->has_authority() || u->encoded_host().empty()) return global::Error::New("missing host");
  Parts p;
  p.scheme = Lower(u->scheme());
  p.host = Lower(std::string_view(u->encoded_host_and_port()));
  p.path = std::string(u->path());
  return p;
}

// One trailing "/" dropped; an empty path is the root.
std::string NormalPath(std::string path) {
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "/";
  return path;
}

}  // namespace

global::Result<NetworkTargetRuleSet> NewNetworkHostRuleSet(const std::vector<NetworkTargetRule>& rules) {
  NetworkTargetRuleSet set;
  for (const auto& r : rules) {
    if (r.Pattern.empty()) continue;
    auto p = Split(r.Pattern);
    if (!p.ok()) return global::Errorf("invalid pattern %s: %v", r.Pattern, p.error());
    CompiledTarget t{.Scheme = p->scheme, .Host = p->host, .Path = NormalPath(p->path)};
    if (t.Path.size() >= 2 && t.Path.ends_with("/*")) {
      t.Path.resize(t.Path.size() - 2);
      t.IsWildcard = true;
    }
    t.Path = Lower(t.Path);
    set.rules_.push_back(std::move(t));
  }
  return set;
}

bool NetworkTargetRuleSet::HasMatch(std::string_view url) const {
  auto p = Split(url);
  if (!p.ok()) return false;
  const std::string path = NormalPath(p->path);
  for (const auto& r : rules_) {
    if (r.Host != p->host || r.Scheme != p->scheme) continue;
    if (r.IsWildcard ? path.starts_with(r.Path) : path == r.Path) return true;
  }
  return false;
}

}  // namespace pluginmgr::types
