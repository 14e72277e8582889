#include "apps/agents/mcp/manager.hpp"

#include <chrono>
#include <set>

#include "apps/agents/internal/log.hpp"
#include "concurrency/worker_pool.hpp"
#include "global/format.hpp"
#include "global/random.hpp"

namespace agents::mcp {

namespace {

using global::Error;
using internal::Log;

constexpr const char* kEmptySchema = R"({"type":"object","properties":{}})";

// Background loads and reconnect supervisors running at once (a supervisor
// may retry for minutes, at most one per user and server, as loads): enough
// that one never waits for another, and room for a few while workers start.
constexpr std::size_t kBackgroundWorkers = 256;
constexpr std::size_t kBackgroundQueue = 64;

std::int64_t UnixMillis(clk::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// "mcp__<server>__<tool>" cut to 200 bytes (never inside a character) and
// made safe.
std::string LocalName(const std::string& server, const std::string& tool) {
  std::string raw = "mcp__" + server + "__" + tool;
  if (raw.size() > kMaxToolName) {
    std::size_t cut = kMaxToolName;
    while (cut > 0 && (static_cast<unsigned char>(raw[cut]) & 0xC0) == 0x80) --cut;
    raw.resize(cut);
  }
  return SanitizeToolName(raw);
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// --- statistics ---

void GenStats::Record(bool failed, const std::string& text, std::int64_t now_ms) {
  std::lock_guard lk(mu_);
  ++s_.calls;
  if (failed) {
    ++s_.errors;
    s_.last_error = text;
  }
  s_.last_call = now_ms;
}

GenStats::Snapshot GenStats::Read() const {
  std::lock_guard lk(mu_);
  return s_;
}

void GenStats::SetConnectError(std::string text) {
  std::lock_guard lk(mu_);
  s_.last_connect_err = std::move(text);
}

// --- the tool ---

std::string McpTool::Description() const { return global::Sprintf("[MCP:%s] %s", s_.server, s_.def.Description); }

std::string McpTool::InputSchema() const { return s_.def.InputSchema.empty() ? kEmptySchema : s_.def.InputSchema; }

global::Result<agentcore::ToolResult> McpTool::Execute(const context::Context& c,
                                                       const agentcore::ToolRequest& req) const {
  json::Value args = json::Value::object();
  if (!req.Args.empty()) {
    auto parsed = json::Parse(req.Args);
    Error err = parsed.ok() ? Error() : parsed.error();
    if (!err && !parsed->is_object()) err = Error::New("arguments are not a JSON object");
    if (err) return agentcore::ToolResult{global::Sprintf("invalid arguments: %v", err), true};
    args = std::move(*parsed);
  }
  const clk::Clock& clock = s_.clock != nullptr ? *s_.clock : clk::Default();
  auto [ctx, cancel] = context::WithTimeout(c, kRequestTimeout);
  auto res = s_.session->CallTool(ctx, s_.def.Name, args);
  cancel();
  const std::int64_t now = UnixMillis(clock.Now());
  if (!res.ok()) {
    if (IsConnClosedError(res.error()) && s_.mark_dead) s_.mark_dead();
    const std::string text = res.error().Text();
    if (s_.stats) s_.stats->Record(true, text, now);
    return agentcore::ToolResult{global::Sprintf("mcp call failed: %s", text), true};
  }
  if (s_.stats) s_.stats->Record(res->IsError, res->Text, now);
  return agentcore::ToolResult{res->Text, res->IsError};
}

// --- status ---

json::Value ServerStatus::ToJSON() const {
  json::Value v{{"name", name},   {"transport", transport}, {"enabled", enabled},       {"policy", policy},
                {"state", state}, {"toolCount", toolCount}, {"loadedAt", loadedAt},     {"calls", calls},
                {"errors", errors}, {"lastCallAt", lastCallAt}};
  if (!lastError.empty()) v["lastError"] = lastError;
  if (!tools.empty()) {
    json::Value list = json::Value::array();
    for (const auto& t : tools) {
      list.push_back({{"name", t.name}, {"policy", t.policy}, {"disabled", t.disabled}, {"pinned", t.pinned}});
    }
    v["tools"] = std::move(list);
  }
  return v;
}

// --- the manager ---

struct ServerManager::Generation {
  ServerConfig cfg;
  std::shared_ptr<ServerSession> session;
  ToolList tools;
  clk::TimePoint loaded_at;
  bool dead = false;
  bool stale = false;
};

struct ServerManager::LoadResult {
  ToolList tools;
  bool loaded = false;
};

ServerManager::ServerManager(SessionFactory factory, const clk::Clock& clock)
    : factory_(std::move(factory)),
      clock_(clock),
      workers_(std::make_unique<concurrency::WorkerPool>(kBackgroundWorkers, kBackgroundQueue)) {
  guard_->self = this;
}

ServerManager::~ServerManager() {
  {
    std::unique_lock lk(guard_->mu);
    guard_->self = nullptr;
  }
  Shutdown();
}

std::function<void()> ServerManager::Hook(const std::shared_ptr<Guard>& g, std::function<void(ServerManager&)> fn) {
  return [weak = std::weak_ptr<Guard>(g), fn = std::move(fn)] {
    auto guard = weak.lock();
    if (!guard) return;
    std::shared_lock lk(guard->mu);
    if (guard->self != nullptr) fn(*guard->self);
  };
}

bool ServerManager::Spawn(std::function<void(std::stop_token)> fn) {
  if (workers_->Submit(std::move(fn))) return true;
  if (!ShutDown()) Log().Errorf("mcp: %d background loads and reconnects are under way already", kBackgroundWorkers);
  return false;
}

std::string ServerManager::KeyOf(std::uint64_t user, const std::string& name) {
  return global::Sprintf("%d:%s", user, name);
}

bool ServerManager::ShutDown() {
  std::lock_guard lk(mu_);
  return closed_;
}

bool ServerManager::Fresh(const Generation* g) const {
  return g != nullptr && !g->dead && !g->stale && clock_.Now() - g->loaded_at < kFreshFor;
}

std::shared_ptr<GenStats> ServerManager::StatsFor(const std::string& key) {
  std::lock_guard lk(mu_);
  auto& s = stats_[key];
  if (!s) s = std::make_shared<GenStats>();
  return s;
}

global::Result<ServerManager::ToolList> ServerManager::ServerTools(const context::Context& ctx,
                                                                   const std::string& key, const ServerConfig& cfg) {
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end() && Fresh(it->second.get())) return it->second->tools;
  }
  auto res = LoadGeneration(ctx, key, cfg);
  if (!res.ok()) return res.error();
  return std::move(res->tools);
}

global::Result<ServerManager::LoadResult> ServerManager::LoadGeneration(const context::Context& ctx,
                                                                        const std::string& key,
                                                                        const ServerConfig& cfg) {
  std::shared_ptr<Generation> prev;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error::New(global::Sprintf("mcp %q: manager shut down", cfg.Name));
    if (auto it = sessions_.find(key); it != sessions_.end()) prev = it->second;
  }
  // Counted, and cut short by the shut-down, so Shutdown can wait for
  // every connection a load makes to be handed over or closed.
  {
    std::lock_guard lk(tasks_mu_);
    ++loads_;
  }
  struct Done {
    ServerManager* m;
    ~Done() {
      std::lock_guard lk(m->tasks_mu_);
      --m->loads_;
      m->tasks_cv_.notify_all();
    }
  } done{this};
  auto [joined, cancel_joined] = context::Join(ctx, background_.first);
  struct CancelOnExit {
    context::CancelFn fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel_joined};
  return LoadGenerationUnder(joined, key, cfg, prev);
}

global::Result<ServerManager::LoadResult> ServerManager::LoadGenerationUnder(const context::Context& ctx,
                                                                             const std::string& key,
                                                                             const ServerConfig& cfg,
                                                                             const std::shared_ptr<Generation>& prev) {
  auto stats = StatsFor(key);
  auto made = factory_(ctx, cfg);
  if (!made.ok()) {
    if (ShutDown()) return Error::New(global::Sprintf("mcp %q: manager shut down", cfg.Name));
    if (!prev) {
      stats->SetConnectError(made.error().Text());
      return global::Errorf("mcp %q: %w", cfg.Name, made.error());
    }
    Log().Warnf("mcp %q reconnect failed \u2014 keeping previous generation: %v", cfg.Name, made.error());
    return LoadResult{prev->tools, false};
  }
  std::shared_ptr<ServerSession> session = std::move(*made);
  const ServerSession* raw = session.get();
  session->SetHooks(Hook(guard_, [key, cfg](ServerManager& m) { m.OnToolsChanged(key, cfg); }),
                    Hook(guard_, [key, raw](ServerManager& m) { m.MarkDead(key, raw); }));
  auto defs = session->ListTools(ctx);
  if (!defs.ok()) {
    session->Close();
    // A load cut short by the shut-down is no connection failure.
    if (ShutDown()) return Error::New(global::Sprintf("mcp %q: manager shut down", cfg.Name));
    if (!prev) {
      stats->SetConnectError(defs.error().Text());
      return global::Errorf("mcp %q list tools: %w", cfg.Name, defs.error());
    }
    return LoadResult{prev->tools, false};
  }
  ToolList tools;
  std::set<std::string> names;
  auto mark_dead = Hook(guard_, [key, raw](ServerManager& m) { m.MarkDead(key, raw); });
  for (auto& def : *defs) {
    std::string name = LocalName(cfg.Name, def.Name);
    if (names.contains(name)) {
      // A clash of safe names: a random suffix, or the count when the
      // random source fails (still unique within this list).
      auto hex = global::GenerateRandomHexE(6);
      name += "-" + (hex.ok() ? *hex : global::Sprintf("%012d", names.size()));
    }
    names.insert(name);
    McpTool::Spec spec{.session = session,
                       .def = def,
                       .name = std::move(name),
                       .server = cfg.Name,
                       .policy = cfg.PolicyFor(def.Name),
                       .pinned = cfg.ToolPolicies.contains(def.Name),
                       .disabled = Contains(cfg.DisabledTools, def.Name),
                       .mark_dead = mark_dead,
                       .stats = stats,
                       .clock = &clock_};
    tools.push_back(std::make_shared<McpTool>(std::move(spec)));
  }
  auto gen = std::make_shared<Generation>(Generation{cfg, session, tools, clock_.Now(), false, false});
  std::shared_ptr<Generation> replaced;
  bool closed = false;
  {
    std::lock_guard lk(mu_);
    closed = closed_;
    if (!closed) {
      auto& slot = sessions_[key];
      replaced = std::move(slot);
      slot = gen;
    }
  }
  if (closed) {
    session->Close();
    return Error::New(global::Sprintf("mcp %q: manager shut down", cfg.Name));
  }
  stats->SetConnectError({});
  if (replaced && replaced->session) replaced->session->Close();
  return LoadResult{std::move(tools), true};
}

void ServerManager::KickLoad(const std::string& key, const ServerConfig& cfg) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || refreshing_[key]) return;
    refreshing_[key] = true;
  }
  const bool spawned = Spawn([this, key, cfg](std::stop_token) {
    auto [ctx, cancel] = context::WithTimeout(background_.first, kRequestTimeout, clock_);
    auto res = LoadGeneration(ctx, key, cfg);
    cancel();
    if (!res.ok()) {
      Log().Warnf("mcp %q background load failed: %v", cfg.Name, res.error());
    } else if (!res->loaded) {
      Log().Warnf("mcp %q background load kept previous generation", cfg.Name);
    }
    std::lock_guard lk(mu_);
    refreshing_.erase(key);
  });
  if (!spawned) {
    std::lock_guard lk(mu_);
    refreshing_.erase(key);
  }
}

void ServerManager::OnToolsChanged(const std::string& key, const ServerConfig& cfg) {
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) it->second->stale = true;
  }
  KickLoad(key, cfg);
}

void ServerManager::MarkDead(const std::string& key, const ServerSession* session) {
  bool start = false;
  ServerConfig cfg;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end() || it->second->session.get() != session) return;
    it->second->dead = true;
    cfg = it->second->cfg;
    if (!closed_ && !supervising_[key]) {
      supervising_[key] = true;
      start = true;
    }
  }
  Log().Warnf("mcp %q connection lost \u2014 reconnecting in background", cfg.Name);
  if (start && !Spawn([this, key, session, cfg](std::stop_token st) { Supervise(key, session, cfg, st); })) {
    std::lock_guard lk(mu_);
    supervising_.erase(key);
  }
}

void ServerManager::Supervise(const std::string& key, const ServerSession* dead, const ServerConfig& cfg,
                              const std::stop_token& stop) {
  clk::Duration delay = kFirstReconnectDelay;
  bool done = false;
  for (int attempt = 1; attempt <= kReconnectAttempts && !done; ++attempt) {
    {
      std::lock_guard lk(mu_);
      auto it = sessions_.find(key);
      if (closed_ || it == sessions_.end() || it->second->session.get() != dead || !it->second->dead) break;
    }
    if (!clock_.SleepFor(delay, stop) && stop.stop_requested()) break;
    auto [ctx, cancel] = context::WithTimeout(background_.first, kRequestTimeout, clock_);
    auto res = LoadGeneration(ctx, key, cfg);
    cancel();
    if (res.ok() && res->loaded) {
      Log().Infof("mcp %q reconnected after %d attempt(s)", cfg.Name, attempt);
      done = true;
      break;
    }
    if (res.ok()) {
      Log().Warnf("mcp %q reconnect attempt %d/%d failed: %s", cfg.Name, attempt, kReconnectAttempts,
                  "reconnect failed, previous generation kept");
    } else {
      Log().Warnf("mcp %q reconnect attempt %d/%d failed: %v", cfg.Name, attempt, kReconnectAttempts, res.error());
    }
    if (attempt == kReconnectAttempts) {
      Log().Errorf("mcp %q reconnect gave up after %d attempts \u2014 will retry on next use", cfg.Name,
                   kReconnectAttempts);
    }
    delay = std::min<clk::Duration>(delay * 2, kMaxReconnectDelay);
  }
  std::lock_guard lk(mu_);
  supervising_.erase(key);
}

ServerManager::ToolList ServerManager::Collect(
    const std::vector<ServerConfig>& list, const std::function<global::Result<ToolList>(const ServerConfig&)>& tools_of) {
  ToolList out;
  std::set<std::string> seen;
  for (const auto& cfg : list) {
    if (!cfg.Enabled) continue;
    if (auto err = cfg.Validate()) {
      Log().Errorf("mcp server %q config invalid: %v", cfg.Name, err);
      continue;
    }
    auto tools = tools_of(cfg);
    if (!tools.ok()) {
      Log().Errorf("mcp server %q unavailable: %v", cfg.Name, tools.error());
      continue;
    }
    // Across servers the first tool of a local name wins.
    for (auto& t : *tools) {
      if (seen.insert(t->Name()).second) out.push_back(t);
    }
  }
  return out;
}

ServerManager::ToolList ServerManager::UserTools(const context::Context& ctx, std::uint64_t user,
                                                 const std::vector<ServerConfig>& list) {
  return Collect(list, [&](const ServerConfig& cfg) { return ServerTools(ctx, KeyOf(user, cfg.Name), cfg); });
}

ServerManager::ToolList ServerManager::UserToolsSnapshot(std::uint64_t user, const std::vector<ServerConfig>& list) {
  Warm(user, list);
  return Collect(list, [&](const ServerConfig& cfg) -> global::Result<ToolList> {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(KeyOf(user, cfg.Name));
    return it != sessions_.end() ? it->second->tools : ToolList{};
  });
}

void ServerManager::Warm(std::uint64_t user, const std::vector<ServerConfig>& list) {
  for (const auto& cfg : list) {
    if (!cfg.Enabled || cfg.Validate()) continue;
    const std::string key = KeyOf(user, cfg.Name);
    bool needed = false;
    {
      std::lock_guard lk(mu_);
      auto it = sessions_.find(key);
      const bool fresh = it != sessions_.end() && Fresh(it->second.get());
      needed = !fresh && !refreshing_[key] && !supervising_[key];
    }
    if (needed) KickLoad(key, cfg);
  }
}

ServerStatus ServerManager::StatusFor(std::uint64_t user, const ServerConfig& cfg) {
  ServerStatus st{.name = cfg.Name, .transport = cfg.Transport, .enabled = cfg.Enabled, .policy = cfg.Policy};
  const std::string key = KeyOf(user, cfg.Name);
  std::shared_ptr<Generation> gen;
  bool refreshing = false;
  std::shared_ptr<GenStats> stats;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) gen = it->second;
    refreshing = refreshing_.contains(key) && refreshing_[key];
    if (auto it = stats_.find(key); it != stats_.end()) stats = it->second;
  }
  GenStats::Snapshot snap = stats ? stats->Read() : GenStats::Snapshot{};
  st.calls = snap.calls;
  st.errors = snap.errors;
  st.lastCallAt = snap.last_call;
  st.lastError = snap.last_error;
  bool dead = false, stale = false;
  if (gen) {
    std::lock_guard lk(mu_);
    dead = gen->dead;
    stale = gen->stale;
  }
  if (!cfg.Enabled) {
    st.state = "disabled";
  } else if (gen && dead) {
    st.state = "dead";
  } else if (gen && stale) {
    st.state = "stale";
  } else if (gen) {
    st.state = "connected";
  } else if (!snap.last_connect_err.empty()) {
    st.state = "error";
    st.lastError = snap.last_connect_err;
  } else if (refreshing) {
    st.state = "connecting";
  } else {
    st.state = "idle";
  }
  if (gen) {
    st.toolCount = static_cast<std::int64_t>(gen->tools.size());
    st.loadedAt = UnixMillis(gen->loaded_at);
    for (const auto& t : gen->tools) {
      st.tools.push_back({t->RemoteName(), t->DefaultPolicy(), t->ToolDisabled(),
                          cfg.ToolPolicies.contains(t->RemoteName())});
    }
  }
  return st;
}

std::vector<ServerStatus> ServerManager::Status(std::uint64_t user, const std::vector<ServerConfig>& list) {
  std::vector<ServerStatus> out;
  out.reserve(list.size());
  for (const auto& cfg : list) out.push_back(StatusFor(user, cfg));
  return out;
}

std::pair<ServerStatus, Error> ServerManager::Restart(const context::Context& ctx, std::uint64_t user,
                                                      const ServerConfig& cfg) {
  Invalidate(user, cfg.Name);
  auto res = LoadGeneration(ctx, KeyOf(user, cfg.Name), cfg);
  return {StatusFor(user, cfg), res.ok() ? Error() : res.error()};
}

void ServerManager::Invalidate(std::uint64_t user, const std::string& name) {
  std::shared_ptr<Generation> gen;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(KeyOf(user, name));
    if (it == sessions_.end()) return;
    gen = std::move(it->second);
    sessions_.erase(it);
  }
  if (gen->session) gen->session->Close();
}

void ServerManager::Shutdown() {
  std::map<std::string, std::shared_ptr<Generation>> gone;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    gone.swap(sessions_);
  }
  workers_->RequestStop();
  background_.second();
  for (auto& [key, gen] : gone) {
    if (gen->session) gen->session->Close();
  }
  // Loads under way see the cancelled context or the closed manager and
  // close what they made; a closing stdio server gets its grace, then is
  // killed, so this wait is bounded. No server process, and no worker,
  // outlives the return.
  workers_->Stop();
  std::unique_lock lk(tasks_mu_);
  tasks_cv_.wait(lk, [&] { return loads_ == 0; });
}

}  // namespace agents::mcp
