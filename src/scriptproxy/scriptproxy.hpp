#pragma once
// Serves files that live on outside servers (the code editor's files, a
// chart library, an icon set) from our own routes, so a browser loads them
// from this server's origin. Every fetched file is kept in a persistent
// key-value cache, refreshed from its source once it is older than the
// endpoint's freshness period, and served stale while the source cannot be
// reached.
//
//   scriptproxy::GetScriptProxy().RegisterProxyHandler(
//       api, "/assets/external/monaco/*p",
//       scriptproxy::CDNBaseURL() + "/ajax/libs/monaco-editor/0.52.2/min/{p}",
//       {scriptproxy::WithCacheTTL(30 * 24h), scriptproxy::WithEssential()});
//
// Route parameters (`:name` or a trailing `*name`) must each appear in the
// source URL as `{name}`; a request's value replaces the placeholder after
// the value passed the path check (letters, digits, '/', '_', '.', '-', no
// ".."). The router decodes and normalises the path before the check, so a
// percent-encoded value is checked as it will be sent.
//
// The cache key is the resolved source URL: two endpoints with the same
// source share one copy. Copies survive restarts. There is no lock of its
// own: two requests for a missing copy may both fetch it (the later write
// wins).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "clk/clock.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"
#include "global/time.hpp"
#include "httpclient/client.hpp"
#include "kvcache/cache.hpp"
#include "web/app.hpp"

namespace scriptproxy {

/// How one endpoint keeps its copies; fixed at registration.
struct ProxyConfig {
  /// A copy younger than this is served without asking the source.
  clk::Duration cache_ttl = std::chrono::hours(72);
  /// How long the cache keeps a copy at all; negative until defaults apply.
  clk::Duration persistence = clk::Duration(-1);
  /// The copy never expires from the cache.
  bool essential = false;
};

using Option = std::function<void(ProxyConfig&)>;
Option WithCacheTTL(clk::Duration ttl);
Option WithPersistence(clk::Duration persistence);
Option WithEssential();

/// The defaults (72 hours fresh, kept 7 days, not essential) with `options`
/// applied in order.
ProxyConfig ResolveConfig(const std::vector<Option>& options);

/// The path check of one parameter value: "empty path segment", "path
/// traversal detected: %s", "invalid characters in path segment: %s".
global::Error SanitizePathSegment(std::string_view value);

/// A cached file, stored as JSON under its source URL.
struct CachedScript {
  std::string Content;  // base64 of the bytes
  std::string ContentType;
  global::Time LastFetched;

  static void Describe(rec::Record<CachedScript>& r);
};

/// A file as served: its bytes and content type.
struct Fetched {
  std::string body;
  std::string content_type;
};

/// The largest source body taken; a larger one is a failed fetch.
inline constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{32} << 20;
/// Overall time limit of one fetch from a source.
inline constexpr std::chrono::seconds kFetchTimeout{30};

class ScriptProxy {
 public:
  ScriptProxy(std::unique_ptr<kvcache::Cache> cache, const clk::Clock& clock = clk::Default(),
              httpclient::StdHTTPClient client = DefaultClient());
  ~ScriptProxy();
  ScriptProxy(const ScriptProxy&) = delete;
  ScriptProxy& operator=(const ScriptProxy&) = delete;

  /// Registers GET `route_path` on `group`, answering with the file at
  /// `source_url` (placeholders replaced). A source URL that lacks the
  /// placeholder of one of the route's parameters is logged and nothing is
  /// registered.
  void RegisterProxyHandler(web::RouteGroup& group, std::string_view route_path, std::string source_url,
                            const std::vector<Option>& options = {});

  /// The file at `url`: a fresh copy, else the source's answer (stored),
  /// else a stale copy; the source's failure when there is no copy.
  global::Result<Fetched> Fetch(const std::string& url, const ProxyConfig& config);

  /// 30 s per request, redirects followed (at most 10), bodies capped at
  /// kMaxSourceBytes.
  static httpclient::StdHTTPClient DefaultClient();

 private:
  global::Result<Fetched> FetchFromSource(const std::string& url);
  void Store(const std::string& url, const Fetched& f, const ProxyConfig& config);

  std::unique_ptr<kvcache::Cache> cache_;
  const clk::Clock& clock_;
  httpclient::StdHTTPClient client_;
};

/// The process's proxy: made on the first call (its cache in
/// <appdata.basedir>/script_proxy/cache.db, cleaned every 5 minutes, on the
/// timers given to UseTimers if any). A cache that cannot be opened is
/// fatal.
ScriptProxy& GetScriptProxy();
/// The executor that the process's proxy runs its cache cleanup on (the
/// server's shared timers; it must outlive the proxy's state). Start-up,
/// before the first GetScriptProxy; later calls do not move a made proxy.
void UseTimers(concurrency::Executor& timers);

/// The public CDN that the code editor's files come from; the environment
/// variable KVT_TERMINAL_CDN_BASE_URL replaces it (tests point it at a
/// loopback server).
std::string CDNBaseURL();
inline constexpr std::string_view kCDNBaseURL = "https://cdnjs.cloudflare.com";
inline constexpr const char* kCDNBaseURLVariable = "KVT_TERMINAL_CDN_BASE_URL";

/// Registers the code editor's files on the signed-in /api group:
/// GET /assets/external/monaco/*p from the CDN's copy of version 0.52.2,
/// fresh for 30 days and never purged.
void CacheScripts(web::RouteGroup& api);

/// Process-wide state: the proxy made by GetScriptProxy.
struct State;
global::Installed<State> InstallState();

}  // namespace scriptproxy
