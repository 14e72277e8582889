#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "acpruntime/bridge.hpp"
#include "acpruntime/internal/log.hpp"
#include "acpruntime/runtime.hpp"
#include "acpruntime/turn.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"

namespace acpruntime {

// The live handles of one server, closed together at its shutdown.
struct State {
  std::mutex mu;
  std::set<Handle*> handles;
  std::map<Handle*, std::weak_ptr<Handle>> refs;
  bool subscribed = false;  // to this server's bus
};

global::Installed<State> InstallState() { return global::Install<State>(); }

namespace {

using LiveSet = State;
LiveSet& Live() { return global::SlotOf<State>().Get(); }

}  // namespace

Handle::Handle(Config cfg) : cfg_(std::move(cfg)), clock_(cfg_.Clock != nullptr ? *cfg_.Clock : clk::Default()) {
  if (cfg_.HandshakeTimeout <= clk::Duration::zero()) cfg_.HandshakeTimeout = std::chrono::seconds(30);
  if (cfg_.IdleAfter == clk::Duration::zero()) cfg_.IdleAfter = std::chrono::seconds(900);
  if (cfg_.CancelAckWait <= clk::Duration::zero()) cfg_.CancelAckWait = std::chrono::seconds(10);
}

Handle::~Handle() {
  idle_.Stop();
  ConnPtr c;
  std::shared_ptr<ToolBridge> bridge;
  {
    std::lock_guard lk(mu_);
    c = std::move(conn_);
    bridge = std::move(bridge_);
  }
  if (bridge) bridge->Close();
  if (c) c->Close();
}

void Handle::Discard(const ConnPtr& c, const std::shared_ptr<ToolBridge>& bridge) {
  if (bridge) bridge->ReleaseSessions();
  if (c) c->Close();
}

std::shared_ptr<ToolBridge> Handle::Bridge() const {
  std::lock_guard lk(mu_);
  return bridge_;
}

std::shared_ptr<ActiveTurn> Handle::TurnFor(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = turns_.find(key);
  return it == turns_.end() ? nullptr : it->second;
}

std::shared_ptr<ToolBridge> Handle::EnsureBridge() {
  std::lock_guard lk(mu_);
  if (bridge_ || closed_ || bridge_failed_) return bridge_;
  std::weak_ptr<Handle> weak = weak_from_this();
  auto b = ToolBridge::New([weak](const std::string& key) -> std::shared_ptr<ActiveTurn> {
    auto h = weak.lock();
    return h ? h->TurnFor(key) : nullptr;
  });
  if (!b.ok()) {
    bridge_failed_ = true;
    Log().Warnf("%s sessions run without the Terminal tool mount: %v", cfg_.Name, b.error());
    return nullptr;
  }
  bridge_ = *b;
  return bridge_;
}

void Handle::SyncMount(const std::string& key) {
  if (auto b = Bridge()) b->Sync(key);
}

std::shared_ptr<Handle> NewHandle(Config cfg) {
  std::shared_ptr<Handle> h(new Handle(std::move(cfg)));
  auto& live = Live();
  bool subscribe = false;
  {
    std::lock_guard lk(live.mu);
    live.handles.insert(h.get());
    live.refs[h.get()] = h;
    subscribe = !live.subscribed;
    live.subscribed = true;
  }
  if (subscribe) events::Default().Subscribe<events::Shutdown>([](const events::Shutdown&) { CloseAll(); });
  return h;
}

void CloseAll() {
  std::vector<std::shared_ptr<Handle>> all;
  {
    auto& live = Live();
    std::lock_guard lk(live.mu);
    for (auto& [p, w] : live.refs) {
      if (auto h = w.lock()) all.push_back(std::move(h));
    }
  }
  for (auto& h : all) h->Close();
}

pid_t Handle::AgentPid() const {
  std::lock_guard lk(mu_);
  return conn_ ? conn_->Pid() : 0;
}

global::Result<std::pair<Handle::ConnPtr, std::function<void()>>> Handle::Lease(const context::Context& ctx) {
  std::lock_guard dial(dial_mu_);
  ConnPtr c;
  {
    std::lock_guard lk(mu_);
    if (closed_) return global::Error::New("acp: the coding agent connection was shut down");
    c = conn_;
  }
  if (!c || c->Done()) {
    auto r = Redial(ctx);
    if (!r.ok()) return r.error();
    c = *r;
  }
  {
    std::lock_guard lk(mu_);
    ++leases_;
    idle_.Stop();
  }
  std::weak_ptr<Handle> weak = weak_from_this();
  return std::pair<ConnPtr, std::function<void()>>(c, [weak] {
    if (auto h = weak.lock()) h->ReleaseLease();
  });
}

global::Result<Handle::ConnPtr> Handle::Redial(const context::Context& ctx) {
  std::weak_ptr<Handle> weak = weak_from_this();
  std::vector<acpclient::Option> opts = {
      acpclient::WithOnUpdate([weak](const acpclient::SessionUpdate& u) {
        if (auto h = weak.lock()) h->RouteUpdate(u);
      }),
      acpclient::WithPermissionHandler(
          [weak](const context::Context& c, const acpclient::PermissionRequest& r)
              -> global::Result<acpclient::PermissionOutcome> {
            if (auto h = weak.lock()) return h->RoutePermission(c, r);
            return acpclient::PermissionOutcome{"cancelled", ""};
          }),
      acpclient::WithReadTextFileHandler([weak](const context::Context& c, const std::string& sid,
                                                const std::string& path, std::int64_t line,
                                                std::int64_t limit) -> global::Result<std::string> {
        if (auto h = weak.lock()) return h->RouteReadFile(c, sid, path, line, limit);
        return global::Error::New("acp: no turn host to serve fs/read_text_file");
      }),
      acpclient::WithWriteTextFileHandler([weak](const context::Context& c, const std::string& sid,
                                                 const std::string& path, const std::string& content) {
        if (auto h = weak.lock()) return h->RouteWriteFile(c, sid, path, content);
        return global::Error::New("acp: no turn host to serve fs/write_text_file");
      }),
  };
  auto dialed = cfg_.Dial(opts);
  if (!dialed.ok()) return global::Errorf("failed to start the coding agent %q: %w", cfg_.Name, dialed.error());
  ConnPtr c = *dialed;
  // The handshake, bounded.
  auto [hctx, cancel] = context::WithTimeout(ctx, cfg_.HandshakeTimeout);
  auto init = c->Initialize(hctx, true, true);
  cancel();
  if (!init.ok()) {
    c->Close();
    if (init.error().Is(global::errs::kDeadline) && !ctx.IsDone()) {
      return global::Errorf(
          "the coding agent %q did not answer the ACP handshake within %s \u2014 the command must speak the Agent "
          "Client Protocol on stdio (claude-agent-acp, not claude)",
          cfg_.Name, global::FormatDuration(cfg_.HandshakeTimeout));
    }
    return init.error();
  }
  ConnPtr old;
  std::shared_ptr<ToolBridge> bridge;
  {
    std::lock_guard lk(mu_);
    old = std::move(conn_);
    bridge = bridge_;
    conn_ = c;
    sessions_.clear();
    active_.clear();
    caps_ = *init;
  }
  Discard(old, bridge);
  return c;
}

void Handle::ReleaseLease() {
  std::lock_guard lk(mu_);
  --leases_;
  ArmIdleLocked();
}

void Handle::ArmIdleLocked() {
  if (leases_ > 0 || closed_ || !conn_) return;
  if (cfg_.IdleAfter < clk::Duration::zero()) return;
  if (!caps_.Capabilities.LoadSession && !caps_.Capabilities.Session.Resume) return;
  idle_.Stop();
  std::weak_ptr<Handle> weak = weak_from_this();
  idle_ = clock_.ScheduleAfter(cfg_.IdleAfter, [weak] {
    if (auto h = weak.lock()) h->RecycleIdle();
  });
}

void Handle::RecycleIdle() {
  ConnPtr c;
  std::shared_ptr<ToolBridge> bridge;
  {
    std::lock_guard lk(mu_);
    if (leases_ > 0 || closed_ || !conn_) return;
    c = std::move(conn_);
    bridge = bridge_;
    sessions_.clear();
    active_.clear();
  }
  Log().Debugf("recycling the idle coding agent %q", cfg_.Name);
  Discard(c, bridge);
}

void Handle::Recycle(const ConnPtr& c) {
  std::shared_ptr<ToolBridge> bridge;
  {
    std::lock_guard lk(mu_);
    if (conn_ == c) {
      conn_.reset();
      bridge = bridge_;
      sessions_.clear();
      active_.clear();
    }
  }
  Discard(c, bridge);
}

global::Error Handle::Close() {
  ConnPtr c;
  std::shared_ptr<ToolBridge> bridge;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idle_.Stop();
    c = std::move(conn_);
    bridge = std::move(bridge_);
    sessions_.clear();
    active_.clear();
  }
  if (bridge) bridge->Close();
  // A handle closed after its server's services ended has no set to leave.
  if (LiveSet* live = global::SlotOf<State>().Installed()) {
    std::lock_guard lk(live->mu);
    live->handles.erase(this);
    live->refs.erase(this);
  }
  return c ? c->Close() : global::Error();
}

acpclient::InitializeResult Handle::Capabilities() const {
  std::lock_guard lk(mu_);
  return caps_;
}

bool Handle::IsClaude() const {
  std::string name = Capabilities().AgentInfo.Name;
  for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return name.find("claude") != std::string::npos;
}

global::Result<acpclient::InitializeResult> Handle::Info(const context::Context& ctx) {
  auto lease = Lease(ctx);
  if (!lease.ok()) return lease.error();
  auto caps = Capabilities();
  lease->second();
  return caps;
}

global::Result<std::optional<acpclient::SessionModelState>> Handle::Models(const context::Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (models_) return models_;
  }
  auto lease = Lease(ctx);
  if (!lease.ok()) return lease.error();
  auto [c, release] = *lease;
  std::string tmpl = (std::filesystem::temp_directory_path() / "acp-models-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    release();
    return global::Errorf("acp: model probe directory: %w", global::Error::New(std::strerror(errno)));
  }
  struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{tmpl};
  auto setup = c->NewSession(ctx, tmpl, {}, std::nullopt);
  if (!setup.ok()) {
    release();
    return Explain(setup.error());
  }
  {
    std::lock_guard lk(mu_);
    models_ = setup->Models;
  }
  if (Capabilities().Capabilities.Session.Close) (void)c->SessionClose(ctx, setup->SessionID);
  release();
  return setup->Models;
}

void Handle::ReleaseSession(const std::string& key) {
  std::shared_ptr<ToolBridge> bridge;
  {
    std::lock_guard lk(mu_);
    sessions_.erase(key);
    bridge = bridge_;
  }
  if (bridge) bridge->Release(key);
}

global::Result<std::vector<acpclient::McpServer>> Handle::McpServers(const std::string& key) {
  std::vector<acpclient::McpServer> out;
  if (Capabilities().Capabilities.MCP.HTTP) out = cfg_.MCP;
  if (!cfg_.MountTools) return out;
  auto bridge = EnsureBridge();
  if (!bridge) return out;
  auto entry = bridge->ServerFor(key);
  if (!entry.ok()) return entry.error();
  if (*entry) out.push_back(std::move(**entry));
  return out;
}

Handle::Session Handle::Adopt(const std::string& key, const acpclient::SessionSetup& setup) {
  Session s{setup.SessionID, setup.Models, setup.Models ? setup.Models->CurrentModelID : std::string()};
  std::lock_guard lk(mu_);
  sessions_[key] = s;
  if (setup.Models) models_ = setup.Models;
  return s;
}

global::Result<std::pair<Handle::Session, bool>> Handle::EnsureSession(const context::Context& ctx,
                                                                      const ConnPtr& c,
                                                                      const agentcore::CLITurn& turn) {
  if (turn.Restart) ReleaseSession(turn.SessionKey);
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(turn.SessionKey); it != sessions_.end()) {
      return std::pair<Session, bool>(it->second, false);
    }
  }
  if (turn.Workspace.empty()) return global::Error::New("acp: turn carries no workspace (the ACP session cwd is required)");
  auto mcp = McpServers(turn.SessionKey);
  if (!mcp.ok()) return mcp.error();
  const auto& servers = *mcp;
  std::optional<acpclient::Json> meta;
  if (!turn.Context.empty() && IsClaude()) {
    meta = acpclient::Json{{"systemPrompt", acpclient::Json{{"append", turn.Context}}}};
  }
  if (!turn.ResumeID.empty()) {
    auto caps = Capabilities().Capabilities;
    global::Result<acpclient::SessionSetup> restored = global::Error::New("the agent cannot resume sessions");
    if (caps.Session.Resume) {
      restored = c->ResumeSession(ctx, turn.ResumeID, turn.Workspace, servers, meta);
    } else if (caps.LoadSession) {
      restored = c->LoadSession(ctx, turn.ResumeID, turn.Workspace, servers, meta);
    }
    if (restored.ok()) return std::pair<Session, bool>(Adopt(turn.SessionKey, *restored), false);
    Log().Warnf("resuming session %s of %s failed (%v) \u2014 starting a fresh one", turn.ResumeID, turn.SessionKey,
                restored.error());
  }
  auto setup = c->NewSession(ctx, turn.Workspace, servers, meta);
  if (!setup.ok()) return setup.error();
  return std::pair<Session, bool>(Adopt(turn.SessionKey, *setup), true);
}

void Handle::ApplyModel(const context::Context& ctx, const ConnPtr& c, const std::string& key,
                        const std::string& requested) {
  std::string model = requested;
  const std::string prefix = ModelPrefix();
  if (model.rfind(prefix, 0) == 0) model.erase(0, prefix.size());
  std::string config_id, sid;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end() || model.empty() || model == it->second.curModel) return;
    if (!it->second.models || !it->second.models->Has(model)) return;
    config_id = it->second.models->ConfigID;
    sid = it->second.acpID;
  }
  global::Error err = config_id.empty() ? c->SetSessionModel(ctx, sid, model)
                                        : c->SetSessionConfigOption(ctx, sid, config_id, model).error();
  if (err) {
    Log().Warnf("selecting model %q for %s failed: %v", model, cfg_.Name, err);
    return;
  }
  std::lock_guard lk(mu_);
  if (auto it = sessions_.find(key); it != sessions_.end()) it->second.curModel = model;
}

global::Error Handle::Explain(const global::Error& err) const {
  if (!err || !err.Is(acpclient::ErrAuthRequired)) return err;
  std::string advice = "sign in as the OS user Terminal runs under, or put an API key into the connection's environment variables";
  for (const auto& m : Capabilities().AuthMethods) {
    if (!m.Description.empty()) {
      advice = global::Sprintf("%s (%s: %s)", advice, m.Name, m.Description);
      break;
    }
  }
  return global::Errorf("the coding agent %q is not signed in \u2014 %s: %w", cfg_.Name, advice, err);
}

global::Result<std::shared_ptr<agentcore::CLIRuntime>> New(const agentcore::CLIConfig& config) {
  auto it = config.find("__acp");
  if (it == config.end() || !it->second.has_value()) {
    return global::Error::New("acp: no connection handle in the connection configuration");
  }
  const auto* h = std::any_cast<std::shared_ptr<Handle>>(&it->second);
  if (h == nullptr || !*h) {
    return global::Errorf("acp: unexpected handle type %s in the connection configuration",
                          global::Demangle(it->second.type().name()));
  }
  return std::shared_ptr<agentcore::CLIRuntime>(std::make_shared<Runtime>(*h));
}

void Register() { agentcore::EnsureCLIRuntime("acp", New); }

}  // namespace acpruntime
