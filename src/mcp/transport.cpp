#include <algorithm>
#include <cctype>

#include "externalapi/auth.hpp"
#include "externalapi/manager.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/random.hpp"
#include "mcp/internal/log.hpp"
#include "mcp/internal/transport.hpp"
#include "web/blocking.hpp"
#include "web/host.hpp"

namespace mcp {
namespace {

constexpr const char* kSessionHeader = "Mcp-Session-Id";
constexpr const char* kVersionHeader = "MCP-Protocol-Version";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The host part of a Host header: "[::1]:8080" gives "::1", "a.b:80" "a.b";
// empty when the header is not a host with an optional numeric port.
std::string_view HostName(std::string_view host) {
  std::string_view name = host;
  std::string_view rest;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return {};
    name = host.substr(1, close - 1);
    rest = host.substr(close + 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    rest = host.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.size() < 2 || rest.front() != ':') return {};
    if (!std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  }
  return name;
}

void SendJSON(web::Ctx& c, int status, const json::Value& body) {
  c.Status(status).Send(json::Dump(body), "application/json");
}

void SendBusy(web::Ctx& c) { c.Status(503).SendString("Service Unavailable: the server is busy"); }

json::Value InitializeResult(const std::string& version) {
  return json::Value{{"protocolVersion", version},
                     {"capabilities",
                      {{"tools", {{"listChanged", true}}},
                       {"resources", {{"listChanged", true}}},
                       {"prompts", {{"listChanged", true}}},
                       {"logging", json::Value::object()}}},
                     {"serverInfo", {{"name", kServerName}, {"title", kServerTitle}, {"version", kServerVersion}}}};
}

}  // namespace

namespace internal {

std::shared_ptr<KeySource> GatewayKeys() {
  auto keys = std::make_shared<KeySource>();
  keys->by_token = [](std::string_view token) -> global::Result<externalapi::APIKey> {
    auto* m = externalapi::GetManager();
    if (m == nullptr) return global::Error::New("external API gateway is not running");
    auto k = m->Keys().LookupAPIKey(token);
    if (!k.ok()) return k.error();
    return externalapi::APIKey(**k);
  };
  keys->cached = [](std::string_view token) -> std::shared_ptr<const externalapi::APIKey> {
    auto* m = externalapi::GetManager();
    return m == nullptr ? nullptr : m->Keys().CachedAPIKey(token);
  };
  keys->by_id = [](std::uint64_t id) -> global::Result<externalapi::APIKey> {
    auto* m = externalapi::GetManager();
    if (m == nullptr) return global::Error::New("external API gateway is not running");
    return m->Keys().GetAPIKeyByID(id);
  };
  keys->touch = [](std::uint64_t id) {
    if (auto* m = externalapi::GetManager()) m->Keys().StartLastUsedUpdate(id);
  };
  return keys;
}

}  // namespace internal

Transport::Transport(const Manager& manager, EndpointOptions options)
    : manager_(manager), options_(std::move(options)) {}

const clk::Clock& Transport::Clock() const { return options_.clock ? *options_.clock : clk::Default(); }

std::size_t Transport::SessionCount() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

global::Result<std::shared_ptr<const externalapi::APIKey>> Transport::Authenticate(web::Ctx& c) const {
  std::string_view header = c.Header("Authorization");
  if (header.empty()) return global::Error::New("missing Authorization header");
  if (header.size() <= 7 || Lower(header.substr(0, 6)) != "bearer" || header[6] != ' ') {
    return global::Error::New("invalid Authorization header format, expected Bearer token");
  }
  std::string token(Trim(header.substr(7)));
  // A key held in memory is checked here; one that must be read comes from
  // the worker pool.
  std::shared_ptr<const externalapi::APIKey> key;
  if (options_.keys->cached) key = options_.keys->cached(token);
  if (!key) {
    global::Result<externalapi::APIKey> found = kBusy;
    if (!web::RunBlocking(c, [&] { found = options_.keys->by_token(token); })) return kBusy;
    if (!found.ok()) {
      if (found.error().Is(global::errs::kNotFound)) return global::Error::New("invalid API key");
      return global::Errorf("failed to look up API key: %w", found.error());
    }
    key = std::make_shared<const externalapi::APIKey>(std::move(found).value());
  }
  if (!key->Enabled) return global::Error::New("API key is disabled");
  if (key->Source != "mcp") return global::Error::New("API key is not valid for MCP");
  if (key->ExpiresAt && global::Time::FromSys(Clock().Now()).After(*key->ExpiresAt)) {
    return global::Error::New("API key has expired");
  }
  if (!externalapi::IsIPAllowed(c, key->IPWhitelist)) {
    return global::Error::New("client IP not in API key whitelist");
  }
  return key;
}

bool Transport::OriginAllowed(web::Ctx& c) const {
  std::string_view origin = c.Header("Origin");
  if (origin.empty()) return true;  // not a browser, or a same-origin request
  std::string own = std::string(c.IsTLS() ? "https://" : "http://") + Lower(c.Host());
  if (Lower(origin) == own) return true;
  return std::any_of(options_.trusted_origins.begin(), options_.trusted_origins.end(),
                     [&](const std::string& t) { return Lower(t) == Lower(origin); });
}

bool Transport::Expired(Session& s, clk::TimePoint now) const {
  return s.in_flight.load() == 0 && now - s.LastActive() >= options_.idle_timeout;
}

std::shared_ptr<Transport::Session> Transport::Find(std::string_view id) {
  std::shared_ptr<Session> s;
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    s = it->second;
  }
  if (Expired(*s, Clock().Now())) {
    std::lock_guard lock(mu_);
    sessions_.erase(s->id);
    return nullptr;
  }
  return s;
}

void Transport::SweepExpired() {
  auto now = Clock().Now();
  std::vector<std::shared_ptr<Session>> all;
  {
    std::shared_lock lock(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) {
    if (!Expired(*s, now)) continue;
    std::lock_guard lock(mu_);
    sessions_.erase(s->id);
  }
}

void Transport::Serve(web::Ctx& c) {
  // A page on another site must not reach a local server through the
  // browser (DNS rebinding): loopback connections must name a loopback
  // host, and browsers must come from this server's own or a trusted origin.
  if (web::IsLoopbackHost(c.RemoteAddr()) && !web::IsLoopbackHost(HostName(c.Host()))) {
    c.Status(403).SendString("Forbidden: invalid Host header");
    return;
  }
  if (!OriginAllowed(c)) {
    c.Status(403).SendString("Forbidden: invalid Origin header");
    return;
  }
  std::string_view method = c.Method();
  if (method == "GET") {
    c.Set("Allow", "POST, DELETE");
    c.Status(405).SendString("Method Not Allowed");
    return;
  }
  if (method != "POST" && method != "DELETE") {
    c.Set("Allow", "POST, DELETE");
    c.Status(405).SendString("Method Not Allowed");
    return;
  }
  std::string_view id = c.Header(kSessionHeader);
  if (id.empty()) {
    if (method == "DELETE") {
      c.Status(400).SendString("Bad Request: missing session ID");
      return;
    }
    // Opening reads which apps the key's owner has switched on.
    if (!web::RunBlocking(c, [&] { Open(c); })) SendBusy(c);
    return;
  }
  auto session = Find(id);
  if (!session) {
    c.Status(404).SendString("session not found");
    return;
  }
  // The key is checked again on every request, so a key disabled, expired,
  // deleted or refused for this address stops working at once.
  auto key = Authenticate(c);
  if (key.ok() && (*key)->ID != session->key_id) key = global::Error::New("API key does not own this session");
  if (!key.ok() && key.error().Is(kBusy)) {
    SendBusy(c);
    return;
  }
  if (!key.ok()) {
    Log().Warnf("Authentication failed: %v", key.error());
    c.Status(403).SendString(key.error().Text());
    return;
  }
  if (method == "DELETE") {
    End(c, session);
    return;
  }
  std::string_view version = c.Header(kVersionHeader);
  if (!version.empty()) {
    const auto& versions = SupportedProtocolVersions();
    if (std::find(versions.begin(), versions.end(), version) == versions.end()) {
      c.Status(400).SendString(global::Sprintf("Bad Request: unsupported protocol version %q", version));
      return;
    }
  }
  ++session->in_flight;
  // The key record read for this request decides the scope checks.
  struct Done {
    Transport* t;
    Session* s;
    ~Done() {
      // Stamped before the count drops, so a sweep that sees no request in
      // flight also sees this one's time.
      s->Stamp(t->Clock().Now());
      --s->in_flight;
    }
  } done{this, session.get()};

  auto doc = json::Parse(c.Body());
  if (!doc.ok()) {
    SendJSON(c, 400, ErrorBody(nullptr, kParseError, "Parse error"));
    return;
  }
  const json::Value& body = *doc;
  // A batch's calls each take their own turn on the pool (those that may
  // block), and a batch is bounded, so one request cannot hold a worker
  // for long.
  if (body.is_array() && (body.empty() || body.size() > options_.max_batch)) {
    std::string why = body.empty() ? "Invalid Request: empty batch"
                                   : global::Sprintf("Invalid Request: a batch holds at most %d messages",
                                                     options_.max_batch);
    SendJSON(c, 400, ErrorBody(nullptr, kInvalidRequest, why));
    return;
  }
  BlockingRunner blocking = [&c](const std::function<void()>& work) { return web::RunBlocking(c, work); };
  auto answer = [&](const json::Value& msg) -> std::optional<json::Value> {
    Message m = ReadMessage(msg);
    switch (m.kind) {
      case Message::Kind::kInvalid: return ErrorBody(m.id, kInvalidRequest, "Invalid Request");
      case Message::Kind::kIgnored:
      case Message::Kind::kNotification: return std::nullopt;
      case Message::Kind::kRequest: break;
    }
    if (m.method == "initialize") return ErrorBody(m.id, kInvalidRequest, "session is already initialized");
    return session->server->Answer(c.Context(), m, **key, blocking);
  };
  if (body.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& msg : body) {
      if (auto a = answer(msg)) out.push_back(std::move(*a));
    }
    if (out.empty()) {
      c.Status(202).SendString("");
      return;
    }
    SendJSON(c, 200, out);
    return;
  }
  auto a = answer(body);
  if (!a) {
    c.Status(202).SendString("");
    return;
  }
  SendJSON(c, 200, *a);
}

void Transport::Open(web::Ctx& c) {
  auto key = Authenticate(c);
  if (!key.ok()) {
    Log().Warnf("Authentication failed: %v", key.error());
    c.Status(400).SendString("no server available");
    return;
  }
  auto doc = json::Parse(c.Body());
  if (!doc.ok()) {
    SendJSON(c, 400, ErrorBody(nullptr, kParseError, "Parse error"));
    return;
  }
  const json::Value& msg = *doc;
  if (!msg.is_object() || json::StringOr(msg, "method") != "initialize" || !msg.contains("id")) {
    c.Status(400).SendString("Bad Request: missing session ID");
    return;
  }
  SweepExpired();
  auto server = std::make_shared<SessionServer>();
  manager_.FillSessionServer(*server, (*key)->UserID);
  Log().Debugf("Created session server for user %d", (*key)->UserID);
  if (options_.keys->touch) options_.keys->touch((*key)->ID);

  auto session = std::make_shared<Session>();
  auto id = global::GenerateRandomHexE(16);
  if (!id.ok()) {
    Log().Errorf("Failed to make a session ID: %v", id.error());
    c.Status(500).SendString("Internal Server Error");
    return;
  }
  session->id = std::move(id).value();
  session->key_id = (*key)->ID;
  session->server = std::move(server);
  session->Stamp(Clock().Now());
  if (!Admit(session)) {
    Log().Warnf("Refused a session for key %d: %d sessions are open", (*key)->ID, SessionCount());
    c.Status(503).SendString("Service Unavailable: too many sessions");
    return;
  }
  c.Set(kSessionHeader, session->id);
  SendJSON(c, 200,
           json::Value{{"jsonrpc", "2.0"},
                       {"id", msg["id"]},
                       {"result", InitializeResult(NegotiateVersion(msg.contains("params") ? msg["params"]
                                                                                           : json::Value()))}});
}

bool Transport::Admit(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mu_);
  if (sessions_.size() >= options_.max_sessions) return false;
  // The key's least recently used idle session makes room for the new one.
  std::size_t held = 0;
  std::shared_ptr<Session> oldest;
  clk::TimePoint oldest_at{};
  for (auto& [id, s] : sessions_) {
    if (s->key_id != session->key_id) continue;
    ++held;
    const clk::TimePoint at = s->LastActive();
    if (s->in_flight.load() == 0 && (!oldest || at < oldest_at)) {
      oldest = s;
      oldest_at = at;
    }
  }
  if (held >= options_.max_sessions_per_key) {
    if (!oldest) return false;
    Log().Debugf("Ending session %s of key %d to make room", oldest->id, session->key_id);
    sessions_.erase(oldest->id);
  }
  sessions_[session->id] = session;
  return true;
}

void Transport::End(web::Ctx& c, const std::shared_ptr<Session>& session) {
  {
    std::lock_guard lock(mu_);
    sessions_.erase(session->id);
  }
  c.Status(204).SendString("");
}

}  // namespace mcp
