#include "scriptproxy/scriptproxy.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "codec/base64.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "scriptproxy/internal/log.hpp"
#include "web/ctx.hpp"

namespace scriptproxy {

using global::Errorf;

namespace {

constexpr auto kDefaultPersistence = std::chrono::hours(24 * 7);
constexpr auto kCleanupInterval = std::chrono::minutes(5);

// The path check: ASCII letters, digits, '/', '_', '.', '-'; at least one.
bool PathCharsOK(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char ch : v) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '/' ||
              ch == '_' || ch == '.' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

// The names of the route's parameters in our router's syntax: ":name",
// ":name<int>" and a trailing "*name" ("*" alone is named "*").
std::vector<std::string> RouteParams(std::string_view path) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(i, end - i);
    if (!seg.empty() && seg.front() == ':') {
      std::string_view name = seg.substr(1);
      if (auto lt = name.find('<'); lt != std::string_view::npos) name = name.substr(0, lt);
      names.emplace_back(name);
    } else if (!seg.empty() && seg.front() == '*') {
      names.emplace_back(seg.size() > 1 ? seg.substr(1) : seg);
    }
    i = end + 1;
  }
  return names;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

Option WithCacheTTL(clk::Duration ttl) {
  return [ttl](ProxyConfig& c) { c.cache_ttl = ttl; };
}
Option WithPersistence(clk::Duration persistence) {
  return [persistence](ProxyConfig& c) { c.persistence = persistence; };
}
Option WithEssential() {
  return [](ProxyConfig& c) { c.essential = true; };
}

ProxyConfig ResolveConfig(const std::vector<Option>& options) {
  ProxyConfig c;
  for (const auto& o : options) o(c);
  if (c.persistence < clk::Duration::zero()) c.persistence = kDefaultPersistence;
  return c;
}

global::Error SanitizePathSegment(std::string_view value) {
  if (value.empty()) return global::Error::New("empty path segment");
  if (value.find("..") != std::string_view::npos) return Errorf("path traversal detected: %s", value);
  if (!PathCharsOK(value)) return Errorf("invalid characters in path segment: %s", value);
  return {};
}

void CachedScript::Describe(rec::Record<CachedScript>& r) {
  r.Field("Content", &CachedScript::Content).Json("content");
  r.Field("ContentType", &CachedScript::ContentType).Json("contentType");
  r.Field("LastFetched", &CachedScript::LastFetched).Json("lastFetched");
}

ScriptProxy::ScriptProxy(std::unique_ptr<kvcache::Cache> cache, const clk::Clock& clock,
                         httpclient::StdHTTPClient client)
    : cache_(std::move(cache)), clock_(clock), client_(std::move(client)) {}

ScriptProxy::~ScriptProxy() {
  if (cache_) (void)cache_->Close();
}

httpclient::StdHTTPClient ScriptProxy::DefaultClient() {
  return httpclient::StdHTTPClient({.timeout = kFetchTimeout,
                                    .follow_redirects = true,
                                    .max_redirects = 10,
                                    .max_response_bytes = kMaxSourceBytes});
}

void ScriptProxy::RegisterProxyHandler(web::RouteGroup& group, std::string_view route_path, std::string source_url,
                                       const std::vector<Option>& options) {
  ProxyConfig config = ResolveConfig(options);
  bool persistence_given = false;
  for (const auto& o : options) {
    ProxyConfig probe;
    o(probe);
    if (probe.persistence >= clk::Duration::zero()) persistence_given = true;
  }
  if (config.essential && persistence_given) {
    Log().Warnf("Script proxy %s: WithEssential overrides WithPersistence — item will never be purged", route_path);
  }
  std::vector<std::string> params = RouteParams(route_path);
  for (const auto& name : params) {
    std::string placeholder = "{" + name + "}";
    if (source_url.find(placeholder) == std::string::npos) {
      Log().Errorf("Script proxy %s: sourceURL %s does not contain placeholder %s", route_path, source_url,
                   placeholder);
      return;
    }
  }
  std::string route(route_path);
  group.Get(route_path, [this, route, source_url, config, params](web::Ctx& c) {
    std::string url = source_url;
    for (const auto& name : params) {
      std::string_view value = c.Param(name);
      if (auto err = SanitizePathSegment(value)) {
        Log().Errorf("Script proxy security violation for %s: %v", route, err);
        c.Status(400);
        return;
      }
      ReplaceAll(url, "{" + name + "}", value);
    }
    auto fetched = Fetch(url, config);
    if (!fetched.ok()) {
      Log().Errorf("Script proxy error for %s: %v", route, fetched.error());
      c.Status(500);
      return;
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(config.cache_ttl).count();
    c.Set("Cache-Control", global::Sprintf("public, max-age=%d", seconds));
    c.Status(200).Send(std::move(fetched->body), fetched->content_type);
  });
  if (params.empty()) {
    Log().Infof("Script proxy endpoint registered: %s → %s", route_path, source_url);
  } else {
    Log().Infof("Dynamic script proxy endpoint registered: %s → %s", route_path, source_url);
  }
}

global::Result<Fetched> ScriptProxy::Fetch(const std::string& url, const ProxyConfig& config) {
  CachedScript copy;
  bool have_copy = false;
  Fetched old;
  if (!cache_->Get(url, copy)) {
    auto raw = codec::Base64Decode(copy.Content, codec::kStdEncoding);
    if (raw.ok()) {
      have_copy = true;
      old = {.body = std::move(raw).value(), .content_type = copy.ContentType};
    }
  }
  if (have_copy && global::Time::FromSys(clock_.Now()).Sub(copy.LastFetched) < config.cache_ttl) return old;

  auto fresh = FetchFromSource(url);
  if (!fresh.ok()) {
    if (!have_copy) return fresh.error();
    Log().Warnf("Script source %s unavailable, serving stale cache: %v", url, fresh.error());
    return old;
  }
  Store(url, *fresh, config);
  return fresh;
}

global::Result<Fetched> ScriptProxy::FetchFromSource(const std::string& url) {
  httpclient::HTTPRequest req;
  req.url = url;
  auto res = client_.Send(std::move(req));
  if (!res.ok()) {
    if (res.error().Is(httpclient::kErrResponseTooLarge)) return Errorf("failed to read body from %s: %w", url, res.error());
    return Errorf("failed to fetch from %s: %w", url, res.error());
  }
  if (res->status_code != 200) return Errorf("unexpected status code %d from %s", res->status_code, url);
  std::string type = res->headers.Get("Content-Type");
  if (type.empty()) type = "application/octet-stream";
  return Fetched{.body = std::move(res->body), .content_type = std::move(type)};
}

void ScriptProxy::Store(const std::string& url, const Fetched& f, const ProxyConfig& config) {
  CachedScript copy{.Content = codec::Base64Encode(f.body, codec::kStdEncoding),
                    .ContentType = f.content_type,
                    .LastFetched = global::Time::FromSys(clock_.Now())};
  clk::Duration ttl = config.essential ? clk::Duration::zero() : config.persistence;
  if (auto err = cache_->Set(url, ttl, copy)) Log().Errorf("Failed to cache script: %v", err);
}

std::string CDNBaseURL() {
  const char* v = std::getenv(kCDNBaseURLVariable);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(kCDNBaseURL);
}

void CacheScripts(web::RouteGroup& api) {
  // Only on a browser's request, never on a timer; a mirror can stand in.
  logging::Infof("outbound: code editor files from %s when a browser first asks for them, then kept (use a mirror: "
                 "set %s)",
                 CDNBaseURL(), kCDNBaseURLVariable);
  GetScriptProxy().RegisterProxyHandler(api, "/assets/external/monaco/*p",
                                        CDNBaseURL() + "/ajax/libs/monaco-editor/0.52.2/min/{p}",
                                        {WithCacheTTL(std::chrono::hours(24 * 30)), WithEssential()});
}

struct State {
  std::atomic<concurrency::Executor*> timers{nullptr};
  std::once_flag once;
  std::unique_ptr<ScriptProxy> proxy;
};

namespace {
State& St() { return global::SlotOf<State>().Get(); }
}  // namespace

ScriptProxy& GetScriptProxy() {
  State& st = St();
  std::call_once(st.once, [&st] {
    if (auto err = files::EnsureAppDir("script_proxy")) Log().Fatalf("%v", err);
    std::string dir = files::AppDataDir("script_proxy");
    auto cache = kvcache::Cache::New(files::JoinPath({dir, "cache.db"}), kCleanupInterval, clk::Default(),
                                     {.executor = st.timers.load()});
    if (!cache.ok()) Log().Fatalf("%v", cache.error());
    Log().Infof("Using script proxy cache DB: %s", dir);
    st.proxy = std::make_unique<ScriptProxy>(std::move(cache).value());
  });
  return *st.proxy;
}

void UseTimers(concurrency::Executor& timers) { St().timers.store(&timers); }

global::Installed<State> InstallState() { return global::Install<State>(); }

}  // namespace scriptproxy
