// http_request: a plugin's only way out, to its declared targets, through
// the outbound limiter.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "codec/base64.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "pluginmgr/internal/state.hpp"
#include "pluginmgr/hostfuncs.hpp"
#include "pluginmgr/internal/log.hpp"
#include "ratelimit/caller_context.hpp"
#include "ratelimit/registry.hpp"

namespace pluginmgr {

namespace {

using nlohmann::json;

// What the plugin asks for.
struct PluginHttpRequest {
  std::string url;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::int64_t timeout_ms = 0;
  bool follow_redirects = false;
  std::int64_t max_redirects = 0;
  std::string rate_key;
  std::int64_t cost = 0;
};

// Reads a member of an expected JSON type; absent and null leave the default.
template <class T>
global::Error Member(const json& doc, const char* key, T& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  try {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return global::Errorf("json: %s must be a string", key);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return global::Errorf("json: %s must be a boolean", key);
    } else {
      if (!it->is_number_integer()) return global::Errorf("json: %s must be an integer", key);
    }
    out = it->get<T>();
  } catch (const std::exception& e) {
    return global::Errorf("json: %s: %s", key, e.what());
  }
  return {};
}

global::Result<PluginHttpRequest> ParseRequest(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return global::Error::New("invalid JSON");
  if (!doc.is_object()) return global::Error::New("json: request must be an object");
  PluginHttpRequest r;
  for (auto err : {Member(doc, "url", r.url), Member(doc, "method", r.method), Member(doc, "timeout_ms", r.timeout_ms),
                   Member(doc, "follow_redirects", r.follow_redirects),
                   Member(doc, "max_redirects", r.max_redirects), Member(doc, "rate_key", r.rate_key),
                   Member(doc, "cost", r.cost)}) {
    if (err) return err;
  }
  if (auto it = doc.find("headers"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return global::Error::New("json: headers must be an object of strings");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return global::Errorf("json: header %s must be a string", k);
      r.headers.emplace_back(k, v.get<std::string>());
    }
  }
  std::string body64;
  if (auto err = Member(doc, "body", body64)) return err;
  if (!body64.empty()) {
    auto raw = codec::Base64Decode(body64, codec::kStdEncoding);
    if (!raw.ok()) return raw.error();
    r.body = std::move(*raw);
  }
  return r;
}

// "content-type" -> "Content-Type".
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string PathOf(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return "";
  return std::string(u->path());
}

bool HTTPScheme(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  std::string s = Upper(std::string(u->scheme()));
  return s == "HTTP" || s == "HTTPS";
}

std::string Answer(int status, const std::string& error) {
  json out = {{"status", status}, {"headers", nullptr}, {"body", nullptr}};
  if (!error.empty()) out["error"] = error;
  return out.dump();
}

std::string LocalTooManyRequests(const ratelimit::LimitError& le) {
  using namespace std::chrono;
  auto secs = duration_cast<seconds>(le.RetryAfter).count();
  if (nanoseconds(seconds(secs)) < le.RetryAfter) ++secs;
  if (secs < 1) secs = 1;
  json out = {{"status", 429},
              {"headers", {{"X-Terminal-Ratelimit", {"local"}}, {"Retry-After", {std::to_string(secs)}}}},
              {"body", nullptr},
              {"error", le.Text()}};
  return out.dump();
}

std::string UpstreamAnswer(const httpclient::HTTPResponse& res, std::string_view body) {
  json headers = json::object();
  for (const auto& [name, value] : res.headers.Entries()) headers[CanonicalHeader(name)].push_back(value);
  json out = {{"status", res.status_code},
              {"headers", std::move(headers)},
              {"body", codec::Base64Encode(body, codec::kStdEncoding)}};
  return out.dump();
}

std::int64_t WriteAnswer(wasm::plugin::Blocks& blocks, const std::string& answer) {
  auto off = blocks.Write(answer);
  if (off.ok()) return static_cast<std::int64_t>(*off);
  auto again = blocks.Write(Answer(500, global::Sprintf("failed to write response: %v", off.error())));
  return again.ok() ? static_cast<std::int64_t>(*again) : 0;
}

// The biggest body read at all; past kMaxPluginResponseBytes the bytes are
// dropped, past this the transfer fails.
constexpr std::uint64_t kMaxTransferBytes = std::uint64_t{1} << 30;

struct Shared {
  std::string plugin_id;
  types::NetworkTargetRuleSet targets;
  HTTPClientProvider provider;
  // The plain clients: one that returns redirects as they are, one that
  // follows them (the hop hook enforces the plugin's redirect limit).
  httpclient::StdHTTPClient no_follow{{.timeout = kDefaultPluginHTTPTimeout, .follow_redirects = false,
                                       .max_response_bytes = kMaxTransferBytes}};
  httpclient::StdHTTPClient follow{{.timeout = kDefaultPluginHTTPTimeout, .follow_redirects = true,
                                    .max_redirects = 64, .max_response_bytes = kMaxTransferBytes}};
};

std::int64_t Serve(const Shared& sh, const wasm::plugin::CallScope& scope, wasm::plugin::Blocks& blocks,
                   std::int64_t arg) {
  auto input = blocks.Read(static_cast<std::uint64_t>(arg));
  if (!input.ok()) return WriteAnswer(blocks, Answer(500, global::Sprintf("failed to read input: %v", input.error())));
  auto req = ParseRequest(*input);
  if (!req.ok()) {
    return WriteAnswer(blocks, Answer(400, global::Sprintf("failed to unmarshal request: %v", req.error())));
  }
  if (sh.targets.Empty()) return WriteAnswer(blocks, Answer(403, "network access disabled"));
  // The targets are matched on the normal form, so that form is what goes
  // out: libcurl and the server never see a path the match did not.
  auto normal = httpclient::NormalizeURL(req->url);
  if (!normal.ok() || !sh.targets.HasMatch(*normal)) {
    return WriteAnswer(blocks, Answer(403, global::Sprintf("URL not allowed: %s", req->url)));
  }
  if (!HTTPScheme(*normal)) {
    return WriteAnswer(blocks, Answer(502, "request failed: unsupported protocol scheme"));
  }

  ratelimit::Caller caller = ratelimit::CallerFrom(scope.ctx).value_or(ratelimit::Caller{.Kind = "plugin"});
  if (caller.PluginID.empty()) caller.PluginID = sh.plugin_id;
  ratelimit::Registry& reg = ratelimit::Default();

  std::optional<httpclient::HTTPClient> provided;
  if (sh.provider) provided = sh.provider();

  httpclient::HTTPRequest out;
  out.method = req->method.empty() ? "GET" : Upper(req->method);
  out.url = *normal;
  out.normalize_url = true;
  out.body = req->body;
  for (const auto& [k, v] : req->headers) out.headers.Set(CanonicalHeader(k), v);
  auto timeout = std::chrono::milliseconds(req->timeout_ms);
  if (timeout.count() < 1) timeout = kDefaultPluginHTTPTimeout;
  if (timeout > kMaxPluginHTTPTimeout) timeout = kMaxPluginHTTPTimeout;
  out.timeout = timeout;
  out.max_response_bytes = kMaxTransferBytes;

  std::string body;
  out.body_sink = [&body](std::string_view chunk) -> global::Error {
    if (body.size() < kMaxPluginResponseBytes) {
      body.append(chunk.substr(0, std::min<std::uint64_t>(chunk.size(), kMaxPluginResponseBytes - body.size())));
    }
    return {};
  };

  // Every hop: within the targets, within the redirect limit (plain client),
  // admitted for its own host; its outcome goes to its own permit.
  const bool plain = !provided.has_value();
  const std::int64_t max_hops = req->max_redirects > 0 ? req->max_redirects : 10;
  std::optional<std::string> refused_url;
  std::optional<ratelimit::LimitError> refusal;
  ratelimit::PermitPtr permit;
  const std::string rate_key = req->rate_key;
  const int cost = static_cast<int>(std::clamp<std::int64_t>(req->cost, 0, 1'000'000));
  out.before_hop = [&](const httpclient::HopStart& hop) -> global::Error {
    if (hop.number > 0 && plain && hop.number >= max_hops) {
      return global::Errorf("max %d redirects followed", max_hops);
    }
    // The first hop too: a provided client's hook may have rewritten the URL.
    if (!sh.targets.HasMatch(hop.url)) {
      refused_url = std::string(hop.url);
      return global::Errorf("URL not allowed: %s", hop.url);
    }
    const std::string host = ratelimit::NormalizeHost(hop.url);
    std::string key = rate_key;
    if (key.empty() && reg.NeedsKey(host)) key = ratelimit::JSONRPCMethod(hop.number == 0 ? req->body : "");
    auto p = reg.Acquire(scope.ctx, {.Host = host, .Path = PathOf(hop.url), .Key = key, .Cost = cost,
                                     .Caller = caller});
    if (!p.ok()) {
      if (const auto* le = p.error().As<ratelimit::LimitError>()) refusal = *le;
      return p.error();
    }
    permit = *p;
    return {};
  };
  out.after_hop = [&](const httpclient::HopEnd& end) {
    ratelimit::Done(permit, {.Status = end.status_code, .Err = end.err, .Header = end.headers, .Latency = end.latency});
    permit.reset();
  };

  global::Result<httpclient::HTTPResponse> res = global::Error::New("not sent");
  if (provided) {
    res = provided->Do(std::move(out));
  } else {
    res = (req->follow_redirects ? sh.follow : sh.no_follow).Send(std::move(out));
  }
  if (!res.ok()) {
    if (refused_url) return WriteAnswer(blocks, Answer(403, global::Sprintf("URL not allowed: %s", *refused_url)));
    if (refusal) return WriteAnswer(blocks, LocalTooManyRequests(*refusal));
    return WriteAnswer(blocks, Answer(502, global::Sprintf("request failed: %v", res.error())));
  }
  return WriteAnswer(blocks, UpstreamAnswer(*res, body));
}

}  // namespace

HostFunction NewHttpHostFunctionFor(std::string plugin_id, types::NetworkTargetRuleSet targets,
                                    HTTPClientProvider provider) {
  auto sh = std::make_shared<Shared>();
  sh->plugin_id = std::move(plugin_id);
  sh->targets = std::move(targets);
  sh->provider = std::move(provider);
  return HostFunction{.name = "http_request",
                      .raw = [sh](const wasm::plugin::CallScope& scope, wasm::plugin::Blocks& blocks,
                                  std::int64_t arg) { return Serve(*sh, scope, blocks, arg); }};
}

void DeclareManifestLimits(const std::string& plugin_id, const std::vector<types::NetworkTargetRule>& targets) {
  for (const auto& t : targets) {
    if (t.Limits.empty() && t.UsageHeaders.empty()) continue;
    auto host = ratelimit::HostFromPattern(t.Pattern);
    if (!host || host->empty()) {
      Log().Warnf("plugin %s: rate limits for unparsable host pattern %q ignored", plugin_id, t.Pattern);
      continue;
    }
    ratelimit::Declaration d{.Host = *host, .Source = "manifest", .Owner = plugin_id,
                             .TradingReserve = t.TradingReserve};
    for (const auto& l : t.Limits) {
      d.Rules.push_back(ratelimit::Rule{.ID = l.ID,
                                        .Label = l.Label,
                                        .Limit = static_cast<int>(std::clamp<std::int64_t>(l.Limit, INT32_MIN, INT32_MAX)),
                                        .WindowMs = l.WindowMs,
                                        .Burst = static_cast<int>(std::clamp<std::int64_t>(l.Burst, INT32_MIN, INT32_MAX)),
                                        .Scope = l.Scope,
                                        .PerKey = l.PerKeyEnabled,
                                        .Weighted = l.CostWeighted,
                                        .Paths = l.Paths});
    }
    for (const auto& h : t.UsageHeaders) {
      std::string prefix = h.Prefix, name = h.Name;
      for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      d.UsageHeaders.push_back({.Prefix = prefix, .Name = name, .Field = h.Field});
    }
    if (auto err = ratelimit::Default().Declare(d)) {
      Log().Warnf("plugin %s: invalid rate limits for %q ignored: %v", plugin_id, t.Pattern, err);
    }
  }
}

void SetSandboxHTTPDumpWriter(DumpBuffer buffer) {
  State& s = CurrentState();
  std::lock_guard lock(s.mu);
  s.dump = std::move(buffer);
}

DumpBuffer GetSandboxHTTPDumpWriter() {
  State& s = CurrentState();
  std::lock_guard lock(s.mu);
  return s.dump;
}

}  // namespace pluginmgr
