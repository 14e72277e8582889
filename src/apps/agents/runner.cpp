// The runner's intake: checks, gates, the rebind, the choice between
// starting, steering and queueing, the release of a run with its follow-up
// run, the queue operations, interrupts and waits.

#include "apps/agents/runner.hpp"

#include <algorithm>
#include <cctype>
#include <thread>

#include "aiproviders/aiproviders.hpp"
#include "aiproviders/usermodels.hpp"
#include "apps/agents/images.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/machines.hpp"
#include "apps/agents/projects.hpp"
#include "concurrency/task.hpp"
#include "concurrency/worker_pool.hpp"
#include "datasrc/builtin/acp/acp.hpp"
#include "global/format.hpp"

namespace agents {

using internal::Log;

namespace {

constexpr std::string_view kModeReadOnly = "read-only";
constexpr std::string_view kModeWorkspaceWrite = "workspace-write";
constexpr std::string_view kModeFull = "danger-full-access";

// Turns running at once: each holds its worker for as long as it lasts,
// waiting on models and people (a confirmation may wait an hour), so there
// are enough that a turn never waits for another to end; a few more may
// wait while workers start.
constexpr std::size_t kMaxTurns = 512;
constexpr std::size_t kTurnQueue = 64;

bool ValidThinking(const std::string& t) {
  if (t.empty()) return true;
  if (t.size() > 32 || t[0] < 'a' || t[0] > 'z') return false;
  return std::all_of(t.begin(), t.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
  });
}

int ModeRank(std::string_view m) {
  if (m == kModeReadOnly) return 0;
  if (m == kModeWorkspaceWrite) return 1;
  return 2;
}

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

std::int64_t CompactionThreshold(std::int64_t context_limit) {
  if (context_limit <= 0) return 120000;
  return context_limit * 80 / 100;
}

std::string ExtEventName(std::string_view name) {
  std::string out(name);
  if (out.size() >= 7 && out.starts_with("agents-")) out.erase(0, 7);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

Runner::Runner(Store& store, agentcore::Registry& registry) : Runner(store, registry, Options{}) {}

Runner::Runner(Store& store, agentcore::Registry& registry, Options opts)
    : store_(store),
      registry_(registry),
      clock_(opts.clock != nullptr ? opts.clock : &clk::Default()),
      turns_(std::make_unique<concurrency::WorkerPool>(kMaxTurns, kTurnQueue)) {
  gate_ = std::make_unique<agentcore::ConfirmationGate>(agentcore::ConfirmationGate::Options{
      .timeout = std::chrono::hours(1),
      .notify =
          [this](const agentcore::ConfirmRequest& req) {
            json::Value fields = json::Value::array();
            for (const auto& f : req.Fields)
              fields.push_back({{"label", f.Label}, {"value", f.Value}, {"code", f.Code}});
            Send(
                req.UserID, "agents-confirm-requested",
                {{"sessionID", req.SessionID}, {"confirmID", req.ConfirmID}, {"title", req.Title}, {"fields", fields}});
          },
      .clock = clock_,
  });
}

Runner::~Runner() {
  turns_->RequestStop();
  {
    std::lock_guard lock(mu_);
    for (auto& [id, h] : runs_) h->cancel();
  }
  {
    std::unique_lock lock(live_mu_);
    // Follow-up runs start while earlier ones end; cancel those as well.
    while (live_ > 0) {
      {
        std::lock_guard l2(mu_);
        for (auto& [id, h] : runs_) h->cancel();
      }
      live_cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  // No turn is left to start another; what is left of the workers returns.
  turns_->Stop();
  std::vector<std::string> sessions;
  {
    std::lock_guard lock(chunk_mu_);
    for (auto& [id, b] : chunk_buf_) sessions.push_back(id);
  }
  for (const auto& s : sessions) FlushChunks(s);
}

global::Error Runner::SendMessage(const context::Context& c, std::uint64_t user, const std::string& session,
                                  const std::string& text, std::uint64_t connection, const std::string& model,
                                  const std::string& thinking) {
  return SendMessageWithOptions(c, user, session, text,
                                SendOptions{.ConnectionID = connection, .Model = model, .Thinking = thinking})
      .second;
}

RunHandlePtr Runner::NewHandle(std::uint64_t user) {
  auto h = std::make_shared<RunHandle>();
  std::tie(h->ctx, h->cancel) = context::WithCancel(context::Background());
  std::tie(h->done, h->closeDone) = context::WithCancel(context::Background());
  h->userID = user;
  return h;
}

RunHandlePtr Runner::Lookup(const std::string& session) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(session);
  return it == runs_.end() ? nullptr : it->second;
}

std::pair<bool, global::Error> Runner::SendMessageWithOptions(const context::Context& c, std::uint64_t user,
                                                              const std::string& session, const std::string& text,
                                                              const SendOptions& o) {
  if (!ValidThinking(o.Thinking))
    return {false, global::Errorf("invalid thinking level %q: %w", o.Thinking, ErrInvalidInput)};
  if (!o.SandboxMode.empty() && o.SandboxMode != kModeReadOnly && o.SandboxMode != kModeWorkspaceWrite &&
      o.SandboxMode != kModeFull)
    return {false, global::Errorf("invalid sandbox mode %q: %w", o.SandboxMode, ErrInvalidInput)};
  if (!o.Approvals.empty() && o.Approvals != "ask" && o.Approvals != "never")
    return {false, global::Errorf("invalid approvals mode %q: %w", o.Approvals, ErrInvalidInput)};
  if ((o.SandboxMode == kModeFull || o.Approvals == "never") && !(AllowYolo && AllowYolo()))
    return {false, global::Errorf("per-run full access / approval-free runs are disabled (exec.allowYolo): %w",
                                  ErrInvalidInput)};
  std::string mode = o.SandboxMode;
  if (DefaultMode && !mode.empty()) {
    std::string def = DefaultMode();
    if (ModeRank(def) < ModeRank(mode)) mode = def;
  }
  auto got = store_.GetSession(c, user, session);
  if (!got.ok()) return {false, got.error()};
  Session s = *got;

  std::unique_lock lock(mu_);
  auto it = runs_.find(session);
  if (it != runs_.end()) {
    RunHandlePtr run = it->second;
    if (!o.Images.empty()) {
      lock.unlock();
      return {false, global::Errorf("images can only be attached when starting a run — the task is already running: %w",
                                    ErrInvalidInput)};
    }
    if (o.Queue) {
      if (run->inbox.PushQueued(text) == 0) {
        lock.unlock();
        return {false, global::Errorf("at most %d messages wait in a task's queue: %w",
                                      static_cast<int>(agentcore::kMaxInboxEntries), ErrInvalidInput)};
      }
      auto q = run->inbox.Queued();
      lock.unlock();
      PushQueue(session, q);
      return {true, {}};
    }
    std::vector<agentcore::Event> ev = {{.SessionID = session,
                                         .Type = std::string(agentcore::kUserMessage),
                                         .Data = json::Dump({{"text", text}, {"queued", true}})}};
    // The chunks streamed so far come first in the log, as they came first in time.
    FlushChunks(session);
    if (auto err = store_.Append(context::Background(), session, ev)) return {false, err};
    run->inbox.PushSteer(text);
    return {true, {}};
  }

  // Start a run.
  RunHandlePtr h = NewHandle(user);
  h->sandboxMode = !mode.empty() ? mode : (DefaultMode ? DefaultMode() : std::string());
  h->autoApprove = o.Approvals == "never";
  runs_[session] = h;
  lock.unlock();

  auto fail = [&](global::Error err) -> std::pair<bool, global::Error> {
    ReleaseFailedStart(session, h);
    return {false, std::move(err)};
  };
  // A callback that throws fails this message, never the caller, and the handle is released.
  try {
    if (auto err = GateRemote(c, s)) return fail(err);
    if (auto err = ApplyRebind(c, s, o)) return fail(err);
    if (auto err = GateACP(s)) return fail(err);
    std::vector<ResolvedImage> images;
    if (auto err = CheckImages(c, s, o, images)) return fail(err);

    // The event keeps the pictures as their data URLs: the history that
    // the next model step reads takes them as a list of strings.
    std::vector<std::string> urls;
    urls.reserve(images.size());
    for (const auto& im : images) urls.push_back(im.DataURL);
    std::vector<agentcore::Event> ev = {{.SessionID = session,
                                         .Type = std::string(agentcore::kUserMessage),
                                         .Data = UserMessageEventData(text, urls, false)}};
    if (auto err = store_.Append(c, session, ev)) return fail(err);

    h->tools = ToolsAtIntake(c, s, o, h->sandboxMode);
    if (ResolvePolicies) {
      h->policies = ResolvePolicies(user, *h->tools);
    } else if (ToolPolicies) {
      for (const auto& [name, word] : ToolPolicies(user)) h->policies[name] = word;
    }
    h->skill = s.SkillID;
    h->params = {.Temperature = o.Temperature, .MaxOutputTokens = o.MaxOutputTokens};
    h->contextBlock = o.ContextBlock;
  } catch (const std::exception& e) {
    return fail(global::Errorf("start run: %s", e.what()));
  }
  if (!Start(s, h)) return fail(global::Errorf("%d tasks are running already; try again later", kMaxTurns));
  return {false, {}};
}

std::vector<agentcore::ToolPtr> Runner::ToolsAtIntake(const context::Context& c, const Session& s,
                                                      const SendOptions& o, const std::string& mode) {
  if (AssembleTools) return AssembleTools(c, s, o, mode);
  std::vector<agentcore::ToolPtr> tools;
  if (ToolSetOverride) {
    if (auto over = ToolSetOverride(c, s)) tools = *over;
    else tools = registry_.List();
  } else {
    tools = registry_.List();
  }
  if (!o.EnabledTools.empty()) {
    std::erase_if(tools, [&](const agentcore::ToolPtr& t) {
      return std::find(o.EnabledTools.begin(), o.EnabledTools.end(), t->Name()) == o.EnabledTools.end();
    });
  }
  return tools;
}

global::Error Runner::GateRemote(const context::Context& c, const Session& s) {
  if (s.WorkspaceID.empty()) return {};
  auto ws = store_.GetWorkspace(c, s.UserID, s.WorkspaceID);
  if (!ws.ok() || ws->MachineID.empty()) return {};
  auto m = store_.GetMachine(c, s.UserID, ws->MachineID);
  if (!m.ok()) return global::Errorf("workspace machine unavailable: %w", ErrInvalidInput);
  auto t = store_.TransportOf(s.UserID, ws->MachineID);
  if (!t) return global::Errorf("machine %q is offline: %w", m->Name, ErrMachineOffline);
  if (auto err = RemoteProbeWait(*t, ".", std::chrono::seconds(4), *clock_))
    return global::Errorf("machine %q is offline: %w (%v)", m->Name, ErrMachineOffline, err);
  return {};
}

global::Error Runner::ApplyRebind(const context::Context& c, Session& s, const SendOptions& o) {
  if (!o.Model.empty() && o.Model != s.Model) {
    if (auto err = store_.SessionModel(c, s.ID, o.Model)) return err;
    s.Model = o.Model;
  }
  if (o.ConnectionID != 0) {
    global::Result<RunConnection> conn = LoadConnection ? LoadConnection(o.ConnectionID)
                                                        : global::Result<RunConnection>(global::errs::kNotFound);
    if (!conn.ok()) return global::Errorf("connection %d: %w", o.ConnectionID, ErrInvalidInput);
    if (conn->UserID != s.UserID)
      return global::Errorf("connection %d is not owned by the session owner: %w", o.ConnectionID, ErrInvalidInput);
    if (o.ConnectionID != s.ConnectionID) {
      if (auto err = store_.SessionConnection(c, s.ID, o.ConnectionID)) return err;
      s.ConnectionID = o.ConnectionID;
    }
  }
  if (!o.Thinking.empty() && o.Thinking != s.ThinkingLevel) {
    if (auto err = store_.SessionThinking(c, s.ID, o.Thinking)) return err;
    s.ThinkingLevel = o.Thinking;
  }
  return {};
}

global::Error Runner::GateACP(const Session& s) {
  if (s.ConnectionID == 0 || !LoadConnection) return {};
  auto conn = LoadConnection(s.ConnectionID);
  if (!conn.ok() || Lower(conn->Service) != "acp") return {};
  bool allowed = ACPOwnerAllowed ? ACPOwnerAllowed(s.UserID) : datasrc::builtin::acp::OwnerAllowed(s.UserID);
  if (!allowed) return datasrc::builtin::acp::ErrAdminOnly;
  if (!s.WorkspaceID.empty()) {
    auto ws = store_.GetWorkspace(context::Background(), s.UserID, s.WorkspaceID);
    if (ws.ok() && !ws->MachineID.empty())
      return global::Errorf(
          "ACP harness sessions cannot run on remote workspaces: the harness executes its tools on the Terminal host, "
          "workspace %q pins machine %q",
          s.WorkspaceID, ws->MachineID);
  }
  return {};
}

global::Error Runner::CheckImages(const context::Context& c, const Session& s, const SendOptions& o,
                                  std::vector<ResolvedImage>& out) {
  std::string service;
  if (s.ConnectionID != 0 && LoadConnection) {
    if (auto conn = LoadConnection(s.ConnectionID); conn.ok()) service = conn->Service;
  }
  if (!o.Images.empty()) {
    if (!ResolveImages) return global::Errorf("image attachments are not supported: %w", ErrInvalidInput);
    auto r = ResolveImages(c, s.UserID, s.WorkspaceID, o.Images);
    if (!r.ok()) return r.error();
    out = *r;
    if (VisionSupport) {
      if (s.ConnectionID == 0) return global::Errorf("session has no AI connection bound: %w", ErrInvalidInput);
      auto [supports, known] = VisionSupport(service, s.Model);
      if (known && !supports)
        return global::Errorf("model %s does not support image input: %w", s.Model, ErrInvalidInput);
    }
    return {};
  }
  if (!VisionSupport) return {};
  auto [supports, known] = VisionSupport(service, s.Model);
  if (!known || supports) return {};
  auto has = store_.SessionHasImageMessages(c, s.ID);
  if (!has.ok()) return has.error();
  if (*has)
    return global::Errorf(
        "model %s does not support image input, but this task's history still contains image attachments — pick a "
        "vision-capable model: %w",
        s.Model, ErrInvalidInput);
  return {};
}

bool Runner::Start(const Session& s, RunHandlePtr h) {
  {
    std::lock_guard lock(live_mu_);
    ++live_;
  }
  // A turn lasts minutes and waits on people and agents; counted in live_,
  // which the runner's end waits for. Its worker's token is the runner's
  // end, which cancels it like any cancelled turn.
  const bool started = turns_->Submit([this, s, h](std::stop_token st) mutable {
    {
      std::stop_callback on_stop(st, [cancel = h->cancel] { cancel(); });
      RunTurn(std::move(s), std::move(h));
    }
    std::lock_guard lock(live_mu_);
    --live_;
    live_cv_.notify_all();
  });
  if (!started) {
    std::lock_guard lock(live_mu_);
    --live_;
    live_cv_.notify_all();
  }
  return started;
}

void Runner::ReleaseFailedStart(const std::string& session, const RunHandlePtr& h) { Release(session, h, true); }

void Runner::Release(const std::string& session, const RunHandlePtr& h, bool failed_start) {
  std::vector<std::string> steer, queued;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(session);
    if (it != runs_.end() && it->second == h) runs_.erase(it);
    steer = h->inbox.DrainSteer();
    queued = h->inbox.DrainQueued();
  }
  if (failed_start) h->closeDone();
  if (!queued.empty()) PushQueue(session, h->inbox.Queued());
  for (const auto& text : queued) {
    if (failed_start) {
      std::vector<agentcore::Event> ev = {{.SessionID = session,
                                           .Type = std::string(agentcore::kUserMessage),
                                           .Data = json::Dump({{"text", text}, {"queued", false}})}};
      (void)store_.Append(context::Background(), session, ev);
    } else {
      AppendEvent(context::Background(), session, agentcore::kUserMessage, {{"text", text}});
    }
  }
  if (steer.empty() && queued.empty()) return;
  RunHandlePtr next = NewHandle(h->userID);
  next->tools = h->tools;
  next->sandboxMode = h->sandboxMode;
  next->autoApprove = h->autoApprove.load();
  next->policies = h->policies;
  bool registered = false;
  {
    std::lock_guard lock(mu_);
    if (!runs_.contains(session)) {
      runs_[session] = next;
      registered = true;
    }
  }
  if (!registered) {
    next->cancel();
    return;
  }
  auto s = store_.SessionByAnyID(context::Background(), session);
  if (!s.ok()) {
    Log().Errorf("follow-up run for %s: %v", session, s.error());
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(session); it != runs_.end() && it->second == next) runs_.erase(it);
    next->cancel();
    next->closeDone();
    return;
  }
  if (!Start(*s, next)) {
    Log().Errorf("follow-up run for %s: %d tasks are running already", session, kMaxTurns);
    ReleaseFailedStart(session, next);
  }
}

void Runner::PushQueue(const std::string& session, const std::vector<agentcore::QueuedMessage>& q) {
  json::Value list = json::Value::array();
  for (const auto& m : q) list.push_back({{"id", m.ID}, {"text", m.Text}});
  UserPush(session, "agents-queue-updated", {{"sessionID", session}, {"queued", list}});
}

std::vector<agentcore::QueuedMessage> Runner::QueuedMessages(std::uint64_t user, const std::string& session) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(session);
  if (it == runs_.end() || it->second->userID != user) return {};
  return it->second->inbox.Queued();
}

bool Runner::ReplaceQueued(std::uint64_t user, const std::string& session, std::uint64_t id, const std::string& text) {
  std::vector<agentcore::QueuedMessage> q;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(session);
    if (it == runs_.end() || it->second->userID != user) return false;
    if (!it->second->inbox.ReplaceQueued(id, text)) return false;
    q = it->second->inbox.Queued();
  }
  PushQueue(session, q);
  return true;
}

bool Runner::RemoveQueued(std::uint64_t user, const std::string& session, std::uint64_t id) {
  std::vector<agentcore::QueuedMessage> q;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(session);
    if (it == runs_.end() || it->second->userID != user) return false;
    if (!it->second->inbox.RemoveQueued(id)) return false;
    q = it->second->inbox.Queued();
  }
  PushQueue(session, q);
  return true;
}

std::pair<bool, global::Error> Runner::SteerQueuedNow(const context::Context&, std::uint64_t user,
                                                      const std::string& session, std::uint64_t id) {
  std::vector<agentcore::QueuedMessage> q;
  global::Error failed;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(session);
    if (it == runs_.end() || it->second->userID != user) return {false, {}};
    auto& inbox = it->second->inbox;
    auto [msg, found] = inbox.TakeQueued(id);
    if (!found) return {false, {}};
    std::vector<agentcore::Event> ev = {{.SessionID = session,
                                         .Type = std::string(agentcore::kUserMessage),
                                         .Data = json::Dump({{"text", msg.Text}, {"queued", true}})}};
    FlushChunks(session);
    failed = store_.Append(context::Background(), session, ev);
    if (failed) inbox.PushQueued(msg.Text);
    else inbox.PushSteer(msg.Text);
    q = inbox.Queued();
  }
  PushQueue(session, q);
  if (failed) return {false, failed};
  return {true, {}};
}

bool Runner::Interrupt(const std::string& session) {
  RunHandlePtr h = Lookup(session);
  if (!h) return false;
  h->cancel();
  return true;
}

bool Runner::InterruptAsUser(const context::Context& c, std::uint64_t user, const std::string& session) {
  auto owner = store_.SessionUserID(c, session);
  if (!owner.ok() || *owner != user) return false;
  return Interrupt(session);
}

bool Runner::WaitForRunEnd(const context::Context& c, std::uint64_t user, const std::string& session) {
  RunHandlePtr h = Lookup(session);
  if (!h || h->userID != user) return false;
  auto [both, cancel] = context::Join(c, h->done);
  // Parks the caller's task when it has one instead of holding its thread.
  concurrency::WaitUntil(both, clock_->Now() + std::chrono::hours(24 * 365 * 10), *clock_);
  cancel();
  return h->done.IsDone();
}

bool Runner::IsRunning(const std::string& session) { return Lookup(session) != nullptr; }

bool Runner::SetAutoApprove(const std::string& session, bool on) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(session);
  if (it == runs_.end()) return false;
  it->second->autoApprove.store(on);
  return true;
}

global::Result<std::int64_t> Runner::ContextUsed(const context::Context& c, const std::string& session) {
  auto last = store_.LastEventOfType(c, session, agentcore::kAssistantMessage);
  if (!last.ok()) return last.error();
  if (!last->has_value()) return std::int64_t{0};
  auto v = json::Parse((*last)->Data);
  if (!v.ok() || !v->is_object() || !(*v)["usage"].is_object()) return std::int64_t{0};
  const auto& u = (*v)["usage"];
  return u.value("inputTokens", std::int64_t{0}) + u.value("outputTokens", std::int64_t{0});
}

json::Value Runner::ContextInfo(const context::Context& c, const Session& s) {
  auto used = ContextUsed(c, s.ID);
  return {{"used", used.ok() ? *used : std::int64_t{0}}, {"limit", ContextLimitFor(s)}};
}

std::int64_t Runner::ContextLimitFor(const Session& s) {
  if (s.Model.empty() || s.ConnectionID == 0 || !LoadConnection) return 0;
  auto conn = LoadConnection(s.ConnectionID);
  if (!conn.ok() || conn->UserID != s.UserID) return 0;
  if (UserContextWindow) return UserContextWindow(s.UserID, conn->Service, s.Model);
  auto list = aiproviders::ListUserModels(s.UserID, conn->Service);
  if (!list.ok()) return 0;
  for (const auto& m : *list)
    if (m.Model == s.Model && m.ContextWindow) return *m.ContextWindow;
  return 0;
}

global::Result<std::pair<llm::ModelPtr, std::string>> Runner::DefaultModelFor(const Session& s) {
  ModelSources src;
  if (LoadConnection) {
    src.connection = [this](std::uint64_t id) -> global::Result<ModelConnection> {
      auto conn = LoadConnection(id);
      if (!conn.ok()) return conn.error();
      return ModelConnection{.UserID = conn->UserID, .Service = conn->Service, .Configuration = conn->Config};
    };
  } else {
    src.connection = [](std::uint64_t) -> global::Result<ModelConnection> {
      return global::Error::New("data source manager is not initialized");
    };
  }
  src.build = [](const std::string& service, const std::string& model, const json::Value& config) {
    return aiproviders::NewLanguageModel(service, model, config);
  };
  auto got = agents::ModelFor(src, s);
  if (!got.ok()) return got.error();
  return std::make_pair(got->model, got->provider);
}

}  // namespace agents
