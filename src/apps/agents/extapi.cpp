// The agents' endpoints on the external API, declared in a fixed order.
// The handlers act for the owner of the calling key; where a web route of
// the app does the same work, the handler is that route over the key's
// owner.

#include "apps/agents/extapi.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <charconv>
#include <memory>
#include <span>
#include <string>

#include "agentcore/confirm.hpp"
#include "agentcore/events.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/changes_routes.hpp"
#include "apps/agents/context_files.hpp"
#include "apps/agents/fs_routes.hpp"
#include "apps/agents/durability.hpp"
#include "apps/agents/images.hpp"
#include "apps/agents/internal/body.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/machine_routes.hpp"
#include "apps/agents/mcp_manage.hpp"
#include "apps/agents/plugin_tools.hpp"
#include "apps/agents/browse_scope.hpp"
#include "aiproviders/usermodels.hpp"
#include "datasrc/core/connection.hpp"
#include "datasrc/manager.hpp"
#include "aiproviders/catalog/catalog.hpp"
#include "apps/agents/schedules.hpp"
#include "notifications/types.hpp"
#include "global/rec.hpp"
#include "db/store.hpp"
#include "apps/agents/catalogue.hpp"
#include "apps/agents/mcp/config.hpp"
#include "apps/agents/mcp_routes.hpp"
#include "global/format.hpp"
#include "context/context.hpp"
#include "concurrency/gather.hpp"
#include "datasrc/commands/commands.hpp"
#include "apps/agents/project_routes.hpp"
#include "apps/agents/settings.hpp"
#include "apps/agents/task_routes.hpp"
#include "conf/config.hpp"
#include "apps/agents/triggers.hpp"
#include "externalapi/caller.hpp"
#include "externalapi/endpoints.hpp"
#include "externalapi/manager.hpp"
#include "externalapi/types.hpp"
#include "externalapi/websocket.hpp"
#include "web/websocket.hpp"
#include "global/logging.hpp"
#include "global/package_log.hpp"
#include "global/readjson.hpp"
#include "global/resp.hpp"

namespace agents {

using internal::Log;

namespace {

// A refusal the caller caused and reads as it is: answered, not logged.
void Refuse(web::Ctx& c, int code, std::string_view sentence) {
  c.SendJSON(global::FailBody(code, std::string(sentence)));
}

void Fail(web::Ctx& c, int code, std::string_view sentence, const global::Error& cause = {}) {
  global::ReplyFail(c, Log(), code, sentence, cause);
}

// The request's JSON object; anything else (an empty body included) is
// answered with a bare 400 after a log line naming path and caller.
bool ReadBody(web::Ctx& c, json::Value& out) {
  auto v = json::Parse(c.Body());
  global::Error why;
  if (!v.ok()) {
    why = v.error();
  } else if (!v->is_object()) {
    why = global::Error::New("not a JSON object");
  } else {
    out = std::move(v).value();
    return true;
  }
  Log().Errorf("Failed to parse input sent to %s by %s: %v", std::string(c.Path()), std::string(c.ClientIP()), why);
  c.Status(400);
  c.StopExecution();
  return false;
}

template <class T>
std::optional<T> Decimal(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The settings a key holder reads and writes by name, each of one type.
struct SettingKind {
  std::string_view name;
  const conf::TextKey* text = nullptr;
  const conf::TextListKey* list = nullptr;
  const conf::BoolKey* flag = nullptr;
};

constexpr SettingKind kSettingKinds[] = {
    {"composer.model", &kComposerModel},
    {"composer.connection", &kComposerConnection},
    {"composer.thinking", &kComposerThinking},
    {"composer.sandbox", &kComposerSandbox},
    {"composer.approvals", &kComposerApprovals},
    {"rail.visibleProjects", nullptr, &kRailVisibleProjects},
    {"rail.projectsOrder", nullptr, &kRailProjectsOrder},
    {"notify.serviceID", &kNotifyServiceID},
    {"notify.onCompletion", nullptr, nullptr, &kNotifyOnCompletion},
    {"notify.onNeedsAnswer", nullptr, nullptr, &kNotifyOnNeedsAnswer},
};

const SettingKind* SettingType(std::string_view key) {
  for (const SettingKind& k : kSettingKinds)
    if (key == k.name) return &k;
  return nullptr;
}

// The handlers of the endpoints, over the app's services.
class ExtAPI {
 public:
  explicit ExtAPI(AgentsApp& app) : app_(app) {
    TaskRoutes::Hooks hooks = app.TaskHooks();
    hooks.user = ExtKeyOwner;
    tasks_ = std::make_shared<TaskRoutes>(*app.GetStore(), *app.GetRunner(), app.Machines(), std::move(hooks));
    Runner* runner = app.GetRunner();
    changes_ = std::make_shared<ChangeRoutes>(app.GetStore(), &app.Changes(),
                                              [runner](const std::string& id) { return runner->IsRunning(id); });
    changes_->SetUserOf(ExtKeyOwner);
    machines_ = std::make_shared<MachineRoutes>(app.GetStore(), app.Machines());
    machines_->SetUserOf(ExtKeyOwner);
    projects_ = std::make_shared<ProjectRoutes>(app.GetStore(), app.Machines());
    catalogue_ = std::make_shared<ToolCatalogueRoutes>(app);
    catalogue_->SetUserOf(ExtKeyOwner);
    fs_ = std::make_shared<FsRoutes>(app.GetStore());
    fs_->SetUserOf(ExtKeyOwner);
    triggers_ = std::make_shared<Triggers>(Triggers::Deps{
        .store = app.GetStore(), .runner = [&app] { return app.GetRunner(); }, .user = ExtKeyOwner});
  }

  // GET /agents/sessions/{id}/events: the task's events above "fromSeq",
  // the task routes' page in the key holder's form (a quiet poll is
  // answered from what they keep, on the I/O thread; the reads go to the
  // pool). A first read leaves out the chunks that a finished message
  // holds.
  void Events(web::Ctx& c) { tasks_->KeyEvents(c); }

  // POST /agents/sessions/{id}/messages: starts a run, queues or steers the
  // message, or parks it on the task's trigger.
  void SendMessage(web::Ctx& c) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    const std::string text = json::StringOr(b, "text");
    const std::vector<std::string> images = internal::OptStrings(b, "images").value_or(std::vector<std::string>{});
    if (text.empty() && images.empty()) return Refuse(c, global::kCodeInvalidInput, "text or images required");
    SendOptions o;
    if (auto it = b.find("connectionID"); it != b.end() && it->is_number_unsigned())
      o.ConnectionID = it->get<std::uint64_t>();
    o.Model = json::StringOr(b, "model");
    o.Thinking = json::StringOr(b, "thinking");
    o.Queue = json::ValueOr(b, "queue", false);
    o.SandboxMode = json::StringOr(b, "sandboxMode");
    o.Approvals = json::StringOr(b, "approvals");
    o.Images = images;
    const std::uint64_t uid = ExtKeyOwner(c);
    const std::string id(c.Param("id"));
    TaskRoutes::Hooks hooks = app_.TaskHooks();
    auto [turn, err] = hooks.handle_user_turn ? hooks.handle_user_turn(c.Context(), uid, id, text, o)
                                              : tasks_->DeliverToRunner(c.Context(), uid, id, text, o);
    if (err) {
      if (err.Is(ErrInvalidInput)) return Fail(c, global::kCodeInvalidInput, ValidationMessage(err), err);
      return Fail(c, global::kCodeInternal, "Failed to start the run.", err);
    }
    global::ReplyOK(c, json::Value{{"deferred", turn.deferred},
                                   {"immediate", turn.immediate},
                                   {"ok", true},
                                   {"queued", turn.queued}});
  }

  // PUT /agents/sessions/{id}/queue/{qid}: the body is read before the ID.
  void EditQueued(web::Ctx& c) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    auto qid = QueueID(c);
    if (!qid) return;
    if (!app_.GetRunner()->ReplaceQueued(ExtKeyOwner(c), std::string(c.Param("id")), *qid, json::StringOr(b, "text")))
      return Refuse(c, global::kCodeInvalidInput, "already delivered");
    global::ReplyOK(c);
  }

  void DismissQueued(web::Ctx& c) { tasks_->RemoveQueued(c); }
  void SendQueuedNow(web::Ctx& c) { tasks_->SendQueuedNow(c); }

  // POST /agents/sessions/{id}/interrupt: an idle task or one of another
  // user is no error of the caller's (code 0).
  void Interrupt(web::Ctx& c) {
    if (!app_.GetRunner()->InterruptAsUser(c.Context(), ExtKeyOwner(c), std::string(c.Param("id"))))
      return Refuse(c, 0, "no active run");
    global::ReplyOK(c, json::Value{{"ok", true}});
  }

  // POST /agents/confirm: allowing here allows this call once, never for good.
  void Confirm(web::Ctx& c) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    const agentcore::Decision decision =
        json::ValueOr(b, "allow", false) ? agentcore::kAllowedOnce : agentcore::kRejected;
    if (!app_.GetRunner()->Gate().Resolve(json::StringOr(b, "confirmID"), ExtKeyOwner(c), decision))
      return Refuse(c, 0, "unknown or already resolved confirmation");
    global::ReplyOK(c);
  }

  void TriggerRunNow(web::Ctx& c) { triggers_->RunNow(c); }
  void TriggerCancel(web::Ctx& c) { triggers_->Cancel(c); }

  // GET /agents/sessions: the owner's tasks, newest change first.
  void ListSessions(web::Ctx& c) {
    auto list = Store().ListSessions(c.Context(), ExtKeyOwner(c), 0, "", "");
    if (!list.ok()) return Fail(c, global::kCodeInternal, "Failed to list sessions.", list.error());
    global::ReplyOK(c, *list);
  }

  // POST /agents/sessions/{id}/delete: nothing is deleted while the task,
  // or with "deleteChildren" any task below it, is running.
  void Delete(web::Ctx& c) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    const std::uint64_t uid = ExtKeyOwner(c);
    const std::string id(c.Param("id"));
    const bool children = json::ValueOr(b, "deleteChildren", false);
    std::vector<std::string> ids{id};
    if (children) {
      auto below = Store().SessionDescendantIDs(c.Context(), uid, id);
      if (!below.ok()) return ReplyStoreErr(c, below.error(), "Failed to delete the task.");
      ids.insert(ids.end(), below->begin(), below->end());
    }
    for (const std::string& each : ids)
      if (auto err = GuardRunningTask(&tasks_->Runs(), each)) return ReplyStoreErr(c, err, "Session not found.");
    if (auto err = Store().SoftDeleteSession(c.Context(), uid, id, children))
      return ReplyStoreErr(c, err, "Task not found.");
    const TaskRoutes::Hooks hooks = app_.TaskHooks();
    if (hooks.purge_schedules_for) hooks.purge_schedules_for(ids);
    for (const std::string& each : ids) app_.Changes().ForgetSession(each);
    global::ReplyOK(c);
  }

  // POST /agents/sessions/{id}/rename: the title as given, empty included.
  void Rename(web::Ctx& c) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    if (auto err = Store().SessionTitle(c.Context(), ExtKeyOwner(c), std::string(c.Param("id")),
                                        json::StringOr(b, "title")))
      return ReplyStoreErr(c, err, "Task not found.");
    global::ReplyOK(c);
  }

  // POST /agents/sessions/{id}/fork: a missing or unreadable body copies
  // the whole conversation.
  void Fork(web::Ctx& c) {
    const std::string id(c.Param("id"));
    if (auto err = GuardRunningTask(&tasks_->Runs(), id)) return ReplyStoreErr(c, err, "Task not found.");
    auto made = Store().ForkSession(c.Context(), ExtKeyOwner(c), id, LenientFromSeq(c).value_or(0));
    if (!made.ok()) return ReplyStoreErr(c, made.error(), "Task not found.");
    global::ReplyOK(c, ToJSON(*made));
  }

  // POST /agents/sessions/{id}/rewind: a cut deletes events, so it needs a
  // readable body that says where; without one nothing is touched.
  void Rewind(web::Ctx& c) {
    const std::string id(c.Param("id"));
    auto from = LenientFromSeq(c);
    if (!from) return Refuse(c, global::kCodeInvalidInput, "fromSeq is required");
    if (auto err = GuardRunningTask(&tasks_->Runs(), id)) return ReplyStoreErr(c, err, "Task not found.");
    auto cut = Store().RewindSession(c.Context(), ExtKeyOwner(c), id, *from);
    if (!cut.ok()) return ReplyStoreErr(c, cut.error(), "Task not found.");
    global::ReplyOK(c, ToJSON(*cut));
  }

  void Changes(web::Ctx& c) { changes_->List(c); }
  void ChangeContent(web::Ctx& c) { changes_->Content(c); }
  void ChangeDiff(web::Ctx& c) { changes_->Diff(c); }
  void ChangeRevert(web::Ctx& c) { changes_->Revert(c); }
  void ChangeRestore(web::Ctx& c) { changes_->Restore(c); }

  // GET /agents/context-files: the instruction files a run in the
  // workspace would load, with their contents; a workspace that is not
  // the owner's has none.
  void ContextFiles(web::Ctx& c) {
    const std::uint64_t uid = ExtKeyOwner(c);
    const std::string ws(c.Query("workspaceID"));
    json::Value out = json::Value::array();
    auto list = ResolveContext(c.Context(), Store(), uid, ws, "");
    if (!list.ok()) {
      if (list.error().Is(global::errs::kNotFound)) return global::ReplyOK(c, out);
      return ReplyStoreErr(c, list.error(), "Workspace not found.");
    }
    for (const std::string& path : ContextScopeFilter(c.Context(), Store(), uid, ws)(*list))
      out.push_back(ToJSON(ReadWorkspaceContextFile(c.Context(), Store(), uid, ws, path)));
    global::ReplyOK(c, out);
  }

  // GET /agents/ai-connections: the owner's AI connections by label.
  void AiConnections(web::Ctx& c) {
    auto list = AIConnectionsOf(ExtKeyOwner(c));
    if (!list.ok()) return Fail(c, global::kCodeInternal, "Failed to list connections.", list.error());
    json::Value out = json::Value::array();
    for (const datasrc::core::Connection& k : *list)
      out.push_back(json::Value{{"id", k.ID}, {"label", k.Label}, {"service", k.Service}});
    global::ReplyOK(c, out);
  }

  // GET /agents/user-models: the owner's own model entries ("service"
  // filters), by model name.
  void UserModels(web::Ctx& c) {
    auto rows = aiproviders::ListUserModels(ExtKeyOwner(c), std::string(c.Query("service")));
    if (!rows.ok()) return Fail(c, global::kCodeInternal, "Failed to list user models.", rows.error());
    json::Value out = json::Value::array();
    for (const aiproviders::AIUserModel& m : *rows) out.push_back(UserModelWire(m));
    global::ReplyOK(c, out);
  }

  // POST /agents/user-models: an entry of the service of one of the
  // owner's AI connections; every connection of that service shares it.
  void SaveUserModel(web::Ctx& c) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    const std::uint64_t uid = ExtKeyOwner(c);
    const std::string model = json::StringOr(b, "model");
    if (model.empty()) return Refuse(c, global::kCodeInvalidInput, "model is required");
    std::uint64_t conn_id = 0;
    if (auto it = b.find("connectionID"); it != b.end() && it->is_number_unsigned()) conn_id = it->get<std::uint64_t>();
    auto conn = db::MainDB().First<datasrc::core::Connection>("id = ? AND user_id = ? AND category = ?", {conn_id, uid, "ai"});
    if (!conn.ok()) return ReplyStoreErr(c, conn.error(), "Connection not found.");
    std::vector<std::string> given = internal::OptStrings(b, "reasoningLevels").value_or(std::vector<std::string>{});
    auto levels = aiproviders::ParseReasoningLevels(given);
    if (!levels.ok()) return Refuse(c, global::kCodeInvalidInput, levels.error().Text());
    auto def = aiproviders::NormalizeDefaultLevel(json::StringOr(b, "defaultReasoningLevel"), *levels);
    if (!def.ok()) return Refuse(c, global::kCodeInvalidInput, def.error().Text());
    auto limit = [&](const char* key) -> std::optional<std::int64_t> {
      auto it = b.find(key);
      if (it == b.end() || !it->is_number_integer()) return std::nullopt;
      return aiproviders::PositiveOrNil(it->get<std::int64_t>());
    };
    auto saved = aiproviders::UpsertUserModel(uid, conn->Service, model, json::StringOr(b, "displayName"),
                                              json::ValueOr(b, "supportsReasoning", false), limit("contextWindow"),
                                              limit("maxOutputTokens"), *levels, *def);
    if (!saved.ok()) return Fail(c, global::kCodeInternal, "Failed to save user model.", saved.error());
    global::ReplyOK(c, UserModelWire(*saved));
  }

  // DELETE /agents/user-models/{id}: only an entry of the owner's.
  void DeleteUserModel(web::Ctx& c) {
    if (aiproviders::DeleteUserModel(ExtKeyOwner(c), std::string(c.Param("id"))))
      return Refuse(c, global::kCodeInvalidInput, "Failed to delete user model.");
    global::ReplyOK(c, json::Value{{"ok", true}});
  }

  // GET /agents/projects: the owner's projects in name order, each with
  // its workspaces (never their machines: the list stays one query per
  // project).
  void ListProjects(web::Ctx& c) {
    const std::uint64_t uid = ExtKeyOwner(c);
    auto list = Store().ListProjects(c.Context(), uid);
    if (!list.ok()) return ReplyStoreErr(c, list.error(), "Failed to list projects.");
    json::Value out = json::Value::array();
    for (const AgentProject& p : *list) {
      auto spaces = Store().ListWorkspaces(c.Context(), uid, p.ID);
      if (!spaces.ok()) return ReplyStoreErr(c, spaces.error(), "Failed to list workspaces.");
      json::Value ws = json::Value::array();
      for (const AgentWorkspace& w : *spaces) ws.push_back(json::Value{{"id", w.ID}, {"name", w.Name}, {"path", w.Path}});
      out.push_back(ProjectView(p, std::move(ws)));
    }
    global::ReplyOK(c, out);
  }

  // POST /agents/projects: a named project without roots.
  void CreateProject(web::Ctx& c) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    auto p = Store().CreateProject(c.Context(), ExtKeyOwner(c), json::StringOr(b, "name"), {}, {});
    if (!p.ok()) return ReplyStoreErr(c, p.error(), "Failed to create project.");
    global::ReplyOK(c, ProjectView(*p, json::Value::array()));
  }

  // PUT /agents/projects/{id}: a new name and/or roots; every root must lie
  // in the owner's browse scope, or nothing changes.
  void UpdateProject(web::Ctx& c) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    const std::uint64_t uid = ExtKeyOwner(c);
    ProjectUpdate u;
    u.Name = internal::Opt<std::string>(b, "name");
    u.Roots = internal::OptStrings(b, "roots");
    if (u.Roots)
      for (const std::string& root : *u.Roots)
        if (ValidateRootsScope(uid, {root}))
          return Refuse(c, 0, "root " + root + " is outside the allowed filesystem scope");
    auto p = Store().UpdateProject(c.Context(), uid, std::string(c.Param("id")), u);
    if (!p.ok()) return ReplyStoreErr(c, p.error(), "Project not found.");
    global::ReplyOK(c, ProjectView(*p, json::Value(nullptr)));
  }

  // DELETE /agents/projects/{id}: the project's tasks are detached, or
  // with "deleteTasks" soft-deleted; a missing body keeps them.
  void DeleteProject(web::Ctx& c) {
    bool tasks = false;
    if (auto v = json::Parse(c.Body()); v.ok() && v->is_object()) tasks = json::ValueOr(*v, "deleteTasks", false);
    if (auto err = Store().DeleteProject(c.Context(), ExtKeyOwner(c), std::string(c.Param("id")), tasks))
      return ReplyStoreErr(c, err, "Project not found.");
    global::ReplyOK(c, json::Value{{"ok", true}});
  }

  // POST /agents/projects/{id}/workspaces: the target passes the browse
  // scope, or the machine's checks, before anything is stored.
  void CreateWorkspace(web::Ctx& c) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    const std::uint64_t uid = ExtKeyOwner(c);
    const std::string path = json::StringOr(b, "path"), machine = json::StringOr(b, "machineId");
    if (auto err = ValidateWorkspaceTarget(c.Context(), Store(), uid, machine, path)) return Refuse(c, 0, err.Text());
    auto w = Store().CreateWorkspace(c.Context(), uid, std::string(c.Param("id")), json::StringOr(b, "name"), path,
                                     machine);
    if (!w.ok()) return ReplyStoreErr(c, w.error(), "Project not found.");
    global::ReplyOK(c, WorkspaceView(c, uid, *w));
  }

  // PUT /agents/workspaces/{id}: a new path is checked on the machine it
  // will be on; a machine change alone is the store's to check.
  void UpdateWorkspace(web::Ctx& c) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    const std::uint64_t uid = ExtKeyOwner(c);
    const std::string id(c.Param("id"));
    WorkspaceUpdate u;
    u.Name = internal::Opt<std::string>(b, "name");
    u.Path = internal::Opt<std::string>(b, "path");
    u.MachineID = internal::Opt<std::string>(b, "machineId");
    if (u.Path) {
      std::string machine;
      if (u.MachineID) machine = *u.MachineID;
      else if (auto w = Store().GetWorkspace(c.Context(), uid, id); w.ok()) machine = w->MachineID;
      if (auto err = ValidateWorkspaceTarget(c.Context(), Store(), uid, machine, *u.Path))
        return Refuse(c, 0, err.Text());
    }
    auto w = Store().UpdateWorkspace(c.Context(), uid, id, u);
    if (!w.ok()) return ReplyStoreErr(c, w.error(), "Workspace not found.");
    global::ReplyOK(c, WorkspaceView(c, uid, *w));
  }

  // DELETE /agents/workspaces/{id}
  void DeleteWorkspace(web::Ctx& c) {
    if (auto err = Store().DeleteWorkspace(c.Context(), ExtKeyOwner(c), std::string(c.Param("id"))))
      return ReplyStoreErr(c, err, "Workspace not found.");
    global::ReplyOK(c, json::Value{{"ok", true}});
  }

  // POST /agents/fs/list: directories inside the owner's browse scope,
  // with absolute paths.
  void FsList(web::Ctx& c) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    fs_->List(c);
  }

  // POST /agents/fs/files: the file index of a workspace on the server. A
  // workspace on a machine is refused: its path names nothing here.
  void FsFiles(web::Ctx& c) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    auto ws = Store().GetWorkspace(c.Context(), ExtKeyOwner(c), json::StringOr(b, "workspaceID"));
    if (ws.ok() && !ws->MachineID.empty())
      return Refuse(c, global::kCodeInvalidInput, "The workspace is on a machine; its files are listed there.");
    fs_->Files(c);
  }

  // POST /agents/sessions: a new idle task of the owner, or a follow-up
  // parked on one of the owner's tasks.
  void CreateSession(web::Ctx& c) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    tasks_->CreateSession(c);
  }

  // GET /agents/sessions/{id}/draft: a draft that cannot be read is empty.
  void GetDraft(web::Ctx& c) {
    auto d = Store().GetDraftWithImages(c.Context(), ExtKeyOwner(c), std::string(c.Param("id")));
    if (!d.ok()) {
      Log().Warnf("draft read: %v", d.error());
      return global::ReplyOK(c, json::Value{{"draft", ""}, {"draftImages", nullptr}});
    }
    json::Value images = json::Value::array();
    for (const std::string& i : d->second) images.push_back(i);
    global::ReplyOK(c, json::Value{{"draft", d->first}, {"draftImages", std::move(images)}});
  }

  // PUT /agents/sessions/{id}/draft: without "images" the stored ones stay.
  void SaveDraft(web::Ctx& c) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    tasks_->SaveDraft(c);
  }

  // The machines: anyone lists and reads their own; only administrators
  // add, change or remove them, refused before the body is read.
  void ListMachines(web::Ctx& c) { machines_->List(c); }
  void MachineStatus(web::Ctx& c) { machines_->Status(c); }
  void CreateMachine(web::Ctx& c) {
    if (!Manages(c)) return;
    json::Value b;
    if (!ReadBody(c, b)) return;
    machines_->Create(c);
  }
  void UpdateMachine(web::Ctx& c) {
    if (!Manages(c)) return;
    json::Value b;
    if (!ReadBody(c, b)) return;
    machines_->Update(c);
  }
  void DeleteMachine(web::Ctx& c) {
    if (Manages(c)) machines_->Delete(c);
  }
  // POST /agents/machines/{id}/test: no connection is made for a key holder.
  void TestMachine(web::Ctx& c) {
    if (!Manages(c)) return;
    auto m = Store().GetMachine(c.Context(), ExtKeyOwner(c), std::string(c.Param("id")));
    if (!m.ok()) return ReplyStoreErr(c, m.error(), "Machine not found.");
    global::ReplyOK(c, json::Value{{"status", "not_implemented"}});
  }

  // GET /agents/mcp/servers/status: the owner's servers as the manager
  // sees them now (nothing is loaded for the asking) and whether the owner
  // may change them.
  void McpStatus(web::Ctx& c) {
    const std::uint64_t uid = ExtKeyOwner(c);
    const auto list = mcp::LoadUserConfigs(conf::Instance(kAppID), uid);
    json::Value servers = json::Value::array();
    if (const auto& mgr = app_.MCP())
      for (const auto& s : mgr->Status(uid, list)) servers.push_back(s.ToJSON());
    global::ReplyOK(c, json::Value{{"canManage", ExtapiCanManage(uid)}, {"servers", std::move(servers)}});
  }

  // GET /agents/mcp/servers: the stored list with its values, for an
  // editor that sends it back whole; null when there is none.
  void McpConfigs(web::Ctx& c) {
    const auto list = mcp::LoadUserConfigs(conf::Instance(kAppID), ExtKeyOwner(c));
    json::Value out(nullptr);
    if (!list.empty())
      if (auto v = json::Parse(mcp::EncodeServerConfigs(list)); v.ok()) out = std::move(v).value();
    global::ReplyOK(c, out);
  }

  // PUT /agents/mcp/servers: the whole list, validated before it is stored;
  // changed and removed servers reconnect at their next use.
  void McpSaveConfigs(web::Ctx& c) {
    if (!ManagesMCP(c)) return;
    auto parsed = json::Parse(c.Body());
    if (!parsed.ok() || !parsed->is_array()) {
      Log().Errorf("Failed to parse input sent to %s by %s: %v", std::string(c.Path()), std::string(c.ClientIP()),
                   global::Error::New("not a JSON array"));
      c.Status(400);
      c.StopExecution();
      return;
    }
    const std::uint64_t uid = ExtKeyOwner(c);
    conf::Config& cfg = conf::Instance(kAppID);
    auto next = mcp::ParseServerConfigs(c.Body());
    // The decoder's text may quote headers and environment values: the log
    // gets the shape of the failure only.
    if (!next.ok())
      return Fail(c, global::kCodeInvalidInput, "Invalid MCP server config.",
                  global::Error::New("server list does not decode"));
    const std::vector<mcp::ServerConfig> old = mcp::LoadUserConfigs(cfg, uid);
    if (auto err = mcp::SaveUserConfigs(cfg, uid, *next))
      return Fail(c, global::kCodeInvalidInput, "Invalid MCP server config.", err);
    if (const auto& mgr = app_.MCP()) {
      std::set<std::string> kept;
      for (const auto& s : *next) {
        kept.insert(s.Name);
        mgr->Invalidate(uid, s.Name);
      }
      for (const auto& s : old)
        if (kept.count(s.Name) == 0) mgr->Invalidate(uid, s.Name);
    }
    global::ReplyOK(c);
  }

  // POST /agents/mcp/servers/restart: the server named exactly so.
  void McpRestart(web::Ctx& c) {
    if (!ManagesMCP(c)) return;
    json::Value b;
    if (!ReadBody(c, b)) return;
    const std::uint64_t uid = ExtKeyOwner(c);
    const std::string name = json::StringOr(b, "name");
    const auto list = mcp::LoadUserConfigs(conf::Instance(kAppID), uid);
    const auto it = std::find_if(list.begin(), list.end(), [&](const mcp::ServerConfig& s) { return s.Name == name; });
    const auto& mgr = app_.MCP();
    if (it == list.end() || !mgr) return Refuse(c, global::kCodeNotFound, global::Sprintf("MCP server %q not found.", name));
    auto [ctx, cancel] = context::WithTimeout(c.Context(), kMCPRestartTimeout);
    auto [status, err] = mgr->Restart(ctx, uid, *it);
    cancel();
    if (err) return Fail(c, global::kCodeInternal, global::Sprintf("Restarting MCP server %q failed.", name), err);
    global::ReplyOK(c, status.ToJSON());
  }

  // GET /agents/tools: the owner's tool catalogue with effective policies.
  void Tools(web::Ctx& c) { catalogue_->Tools(c); }

  // PUT /agents/tools/policy, /agents/tools/group-policy: one pin of the
  // owner's per-tool or per-source policy list, set or cleared.
  void SetToolPolicy(web::Ctx& c) { SetPolicy(c, kToolsPolicies, "tool", "Tool name is required.", "Failed to save the tool policy."); }
  void SetGroupPolicy(web::Ctx& c) {
    SetPolicy(c, kToolsGroupPolicies, "source", "Source is required.", "Failed to save the group policy.");
  }

  // PUT /agents/tools/enabled: a switched-off tool is listed once, last.
  void SetToolEnabled(web::Ctx& c) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    const std::string tool = Trimmed(json::StringOr(b, "tool"));
    if (tool.empty()) return Refuse(c, 0, "Tool name is required.");
    const std::uint64_t uid = ExtKeyOwner(c);
    conf::Config& cfg = conf::Instance(kAppID);
    std::vector<std::string> off;
    for (std::string& t : cfg.Get(uid, kToolsDisabled))
      if (t != tool) off.push_back(std::move(t));
    if (!json::ValueOr(b, "enabled", false)) off.push_back(tool);
    if (auto err = cfg.Set(uid, kToolsDisabled, std::move(off))) return Fail(c, 0, "Failed to save the tool switch.", err);
    global::ReplyOK(c, true);
  }

  // GET /agents/ui: the owner's free-form preference bucket.
  void GetUIPrefs(web::Ctx& c) {
    json::Value bucket = conf::Instance(kAppID).Get(ExtKeyOwner(c), kMobileUI);
    if (!bucket.is_object()) bucket = json::Value::object();
    global::ReplyOK(c, json::Value{{"values", std::move(bucket)}});
  }

  // POST /agents/ui: the sent keys are merged into the bucket, which stays
  // within its bounds.
  void SaveUIPrefs(web::Ctx& c) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    auto it = b.find("values");
    if (it == b.end() || it->is_null()) return Refuse(c, global::kCodeInvalidInput, "values is required");
    if (!it->is_object()) return Refuse(c, global::kCodeInvalidInput, "values must be an object");
    const std::uint64_t uid = ExtKeyOwner(c);
    conf::Config& cfg = conf::Instance(kAppID);
    json::Value bucket = cfg.Get(uid, kMobileUI);
    if (!bucket.is_object()) bucket = json::Value::object();
    for (auto& [k, v] : it->items()) bucket[k] = v;
    if (bucket.size() > kUIBucketKeys || json::Dump(bucket).size() > kUIBucketBytes)
      return Refuse(c, global::kCodeInvalidInput, "UI preferences are too large.");
    if (auto err = cfg.Set(uid, kMobileUI, bucket))
      return global::ReplyFail(c, logging::PackageLogger<"brimel_agents">(), global::kCodeInternal,
                               "Failed to save UI preferences.", err);
    global::ReplyOK(c, json::Value{{"values", std::move(bucket)}});
  }

  // GET /agents/models: every model of the owner's AI connections, the
  // connections by label; a connection whose source fails, or has not
  // answered within kModelListDeadline, adds none. The connections are
  // asked all at once on the commands' dispatch pool while the request
  // parks.
  void ListModels(web::Ctx& c) {
    const std::uint64_t uid = ExtKeyOwner(c);
    auto conns = AIConnectionsOf(uid);
    if (!conns.ok()) return ReplyStoreErr(c, conns.error(), "Failed to list connections.");
    json::Value out = json::Value::array();
    auto ds = datasrc::Manager();
    if (!ds) return global::ReplyOK(c, out);
    std::vector<std::uint64_t> ids;
    for (const datasrc::core::Connection& k : *conns) ids.push_back(k.ID);
    auto [ctx, cancel] = context::WithTimeout(c.Context(), kModelListDeadline);
    auto answers = concurrency::Gather<datasrc::Response>(
        ctx, datasrc::commands::DispatchPool(), ids.size(),
        [ds, uid, ids](const context::Context& each, std::size_t i) {
          return ds->RequestFor(each, uid, ids[i], {.Name = "getModels"});
        });
    cancel();
    for (std::size_t i = 0; i < conns->size(); ++i) {
      const datasrc::core::Connection& k = (*conns)[i];
      if (!answers[i]) {
        Log().Warnf("Model list of connection %d for user %d: no answer in time", k.ID, uid);
        continue;
      }
      datasrc::Response& r = *answers[i];
      if (!r.Result || !r.Data.is_object() || !r.Data.contains("models") || !r.Data["models"].is_array()) continue;
      aiproviders::catalog::GetModelsResponse list;
      if (rec::FromJSONValue(r.Data, list)) continue;
      for (const auto& m : aiproviders::EnrichGetModels(uid, k.Service, std::move(list.Models))) {
        json::Value row{{"value", std::to_string(k.ID) + ":" + m.Name},
                        {"label", m.DisplayName},
                        {"model", m.Name},
                        {"connectionId", k.ID},
                        {"connectionLabel", k.Label},
                        {"service", k.Service}};
        if (m.SupportsReasoning) row["supportsReasoning"] = *m.SupportsReasoning;
        if (auto vision = aiproviders::catalog::SupportsVision(k.Service, m.Name)) row["supportsVision"] = *vision;
        row["contextWindow"] = m.ContextWindow.value_or(0);
        row["maxOutputTokens"] = m.MaxOutputTokens.value_or(0);
        json::Value levels(nullptr);
        if (!m.ReasoningLevels.empty()) levels = m.ReasoningLevels;
        row["reasoningLevels"] = std::move(levels);
        if (!m.DefaultReasoningLevel.empty()) row["defaultReasoningLevel"] = m.DefaultReasoningLevel;
        out.push_back(std::move(row));
      }
    }
    global::ReplyOK(c, out);
  }

  // GET /agents/settings/{key}: one of the composer and notification
  // settings of SettingType.
  void GetUserSetting(web::Ctx& c) {
    const std::string key(c.Param("key"));
    const SettingKind* kind = SettingType(key);
    if (kind == nullptr) return Refuse(c, global::kCodeInvalidInput, "unknown setting");
    const std::uint64_t uid = ExtKeyOwner(c);
    conf::Config& cfg = conf::Instance(kAppID);
    json::Value value;
    if (kind->flag) value = cfg.Get(uid, *kind->flag);
    else if (kind->list) value = cfg.Get(uid, *kind->list);  // an empty list, never null
    else value = cfg.Get(uid, *kind->text);
    global::ReplyOK(c, json::Value{{"key", key}, {"value", std::move(value)}});
  }

  // POST /agents/settings/{key}: the value must have the setting's type;
  // a notification service must be one of the owner's.
  void SetUserSetting(web::Ctx& c) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    const std::string key(c.Param("key"));
    const SettingKind* kind = SettingType(key);
    if (kind == nullptr) return Refuse(c, global::kCodeInvalidInput, "unknown setting");
    const std::uint64_t uid = ExtKeyOwner(c);
    const json::Value value = b.contains("value") ? b["value"] : json::Value(nullptr);
    if (kind->text == &kNotifyServiceID) {
      if (!value.is_string()) return Refuse(c, global::kCodeInvalidInput, "value must be a string");
      const std::string id = Trimmed(value.get<std::string>());
      if (!id.empty()) {
        auto n = Decimal<std::uint64_t>(id);
        if (!n) return Refuse(c, global::kCodeInvalidInput, "serviceID must be a service id");
        auto count = db::MainDB().Count<notifications::ServiceConnection>("id = ? AND user_id = ?", {*n, uid});
        if (!count.ok() || *count == 0) return Refuse(c, global::kCodeInvalidInput, "unknown notification service");
      }
    }
    conf::Config& cfg = conf::Instance(kAppID);
    global::Error err;
    json::Value reply;
    if (kind->flag) {
      if (!value.is_boolean()) return Refuse(c, global::kCodeInvalidInput, "value must be a boolean");
      err = cfg.Set(uid, *kind->flag, value.get<bool>());
      reply = value;
    } else if (kind->list) {
      std::vector<std::string> list;
      if (!value.is_null()) {
        if (!value.is_array()) return Refuse(c, global::kCodeInvalidInput, "value must be a string array");
        for (const json::Value& e : value) {
          if (!e.is_string()) return Refuse(c, global::kCodeInvalidInput, "value must be a string array");
          list.push_back(e.get<std::string>());
        }
      }
      err = cfg.Set(uid, *kind->list, list);
      reply = value;
    } else {
      if (!value.is_string()) return Refuse(c, global::kCodeInvalidInput, "value must be a string");
      err = cfg.Set(uid, *kind->text, value.get<std::string>());
      reply = value;
    }
    if (err)
      return global::ReplyFail(c, logging::PackageLogger<"brimel_agents">(), global::kCodeInternal,
                               "Failed to save setting.", err);
    global::ReplyOK(c, json::Value{{"key", key}, {"value", std::move(reply)}});
  }

  // GET /agents/notification-services: what the owner may pick for agent
  // alerts; no configuration or secret leaves the server.
  void ListNotificationServices(web::Ctx& c) {
    auto rows = db::MainDB().Find<notifications::ServiceConnection>("user_id = ?", {ExtKeyOwner(c)},
                                                                     {.order = "\"id\" ASC"});
    if (!rows.ok())
      return global::ReplyFail(c, logging::PackageLogger<"brimel_agents">(), global::kCodeInternal,
                               "Failed to list notification services.", rows.error());
    json::Value out = json::Value::array();
    for (const auto& n : *rows)
      out.push_back(json::Value{{"id", n.ID}, {"label", n.Label}, {"type", n.Type}, {"enabled", n.Enabled}});
    global::ReplyOK(c, out);
  }

  // POST /agents/sessions/{id}/schedule: a cron schedule of one of the
  // owner's tasks.
  void Schedule(web::Ctx& c) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    const std::string cron = Trimmed(json::StringOr(b, "cron")), prompt = Trimmed(json::StringOr(b, "prompt"));
    if (cron.empty() || prompt.empty()) return Refuse(c, global::kCodeInvalidInput, "cron and prompt are required");
    if (prompt.size() > kSchedulePromptMax) return Refuse(c, global::kCodeInvalidInput, "prompt is too long");
    auto sched = app_.GetSchedules();
    if (!sched) return Fail(c, global::kCodeInternal, "Failed to schedule.", global::Error::New("no schedules"));
    auto row = sched->ScheduleRun(c.Context(), ExtKeyOwner(c), std::string(c.Param("id")), cron, prompt);
    if (!row.ok()) return Fail(c, global::kCodeInternal, "Failed to schedule.", row.error());
    c.SendJSON(global::OkBody(*row));
  }

  // DELETE /agents/sessions/{id}/schedule
  void Unschedule(web::Ctx& c) {
    auto sched = app_.GetSchedules();
    global::Error err = sched ? sched->UnscheduleRun(c.Context(), ExtKeyOwner(c), std::string(c.Param("id")))
                              : global::Error::New("no schedules");
    if (err) return Fail(c, global::kCodeInternal, "Failed to unschedule.", err);
    global::ReplyOK(c);
  }

  // GET /agents/schedules: the owner's schedules, newest first.
  void ListSchedules(web::Ctx& c) {
    auto sched = app_.GetSchedules();
    if (!sched) return Fail(c, global::kCodeInternal, "Failed to list schedules.", global::Error::New("no schedules"));
    auto rows = sched->ListSchedules(c.Context(), ExtKeyOwner(c));
    if (!rows.ok()) return Fail(c, global::kCodeInternal, "Failed to list schedules.", rows.error());
    c.SendJSON(global::OkBody(*rows));
  }

  // GET /agents/exec/info: never fails; a workspace on one of the owner's
  // machines reports that machine.
  void ExecInfo(web::Ctx& c) { tasks_->ExecInfo(c); }

 private:
  agents::Store& Store() const { return *app_.GetStore(); }


  static global::Result<std::vector<datasrc::core::Connection>> AIConnectionsOf(std::uint64_t uid) {
    return db::MainDB().Find<datasrc::core::Connection>("user_id = ? AND category = ?", {uid, "ai"},
                                                  {.order = "\"label\" ASC, \"id\" ASC"});
  }

  // Every key always present: limits 0 when absent, levels split at commas
  // (null when there are none).
  static json::Value UserModelWire(const aiproviders::AIUserModel& m) {
    json::Value levels(nullptr);
    if (!m.ReasoningLevels.empty()) {
      levels = json::Value::array();
      std::string_view rest = m.ReasoningLevels;
      for (;;) {
        const auto comma = rest.find(',');
        levels.push_back(std::string(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    return json::Value{{"id", m.ID},
                       {"service", m.Service},
                       {"model", m.Model},
                       {"displayName", m.DisplayName},
                       {"supportsReasoning", m.SupportsReasoning},
                       {"contextWindow", m.ContextWindow.value_or(0)},
                       {"maxOutputTokens", m.MaxOutputTokens.value_or(0)},
                       {"reasoningLevels", std::move(levels)},
                       {"defaultReasoningLevel", m.DefaultReasoningLevel}};
  }

  // {"id", "name", "roots", "workspaces"}: roots null when there are none
  // or they do not read as a list.
  static json::Value ProjectView(const AgentProject& p, json::Value workspaces) {
    json::Value roots(nullptr);
    if (auto r = json::Parse(p.Roots); r.ok() && r->is_array() && !r->empty()) roots = std::move(r).value();
    return json::Value{{"id", p.ID}, {"name", p.Name}, {"roots", std::move(roots)}, {"workspaces", std::move(workspaces)}};
  }

  // {"id", "name", "path"} and, on a machine that is found, "machine" with
  // its live status.
  json::Value WorkspaceView(web::Ctx& c, std::uint64_t uid, const AgentWorkspace& w) const {
    json::Value v{{"id", w.ID}, {"name", w.Name}, {"path", w.Path}};
    if (!w.MachineID.empty())
      if (auto m = projects_->MachineSummary(c.Context(), uid, w.MachineID)) v["machine"] = std::move(*m);
    return v;
  }

  static std::string Trimmed(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return "";
    return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
  }

  static void SetPolicy(web::Ctx& c, const conf::TextListKey& key, const char* name_key, std::string_view missing,
                        std::string_view failed) {
    json::Value b;
    if (!ReadBody(c, b)) return;
    const std::string name = Trimmed(json::StringOr(b, name_key));
    if (name.empty()) return Refuse(c, 0, missing);
    auto policy = NormalizePolicyToken(json::StringOr(b, "policy"));
    if (!policy) return Refuse(c, 0, "Invalid policy \u2014 use auto, ask, deny or empty to clear.");
    const std::uint64_t uid = ExtKeyOwner(c);
    conf::Config& cfg = conf::Instance(kAppID);
    if (auto err = cfg.Set(uid, key, SetStringListEntry(cfg.Get(uid, key), name, *policy)))
      return Fail(c, 0, failed, err);
    global::ReplyOK(c, true);
  }

  static bool ManagesMCP(web::Ctx& c) {
    if (ExtapiCanManage(ExtKeyOwner(c))) return true;
    Fail(c, global::kCodeAdminRequired, "Managing MCP servers requires an admin role.");
    return false;
  }

  static bool Manages(web::Ctx& c) {
    if (ExtapiCanManage(ExtKeyOwner(c))) return true;
    Fail(c, global::kCodeAdminRequired, "Managing machines requires an admin role.");
    return false;
  }

  // "fromSeq" of a body that is a JSON object with that integer member;
  // none for anything else.
  static std::optional<std::int64_t> LenientFromSeq(web::Ctx& c) {
    auto v = json::Parse(c.Body());
    if (!v.ok() || !v->is_object()) return std::nullopt;
    auto it = v->find("fromSeq");
    if (it == v->end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  }

  // The path's "qid" as a number; otherwise answered here.
  static std::optional<std::uint64_t> QueueID(web::Ctx& c) {
    auto qid = Decimal<std::uint64_t>(c.Param("qid"));
    if (!qid) Refuse(c, global::kCodeInvalidInput, "invalid queue id");
    return qid;
  }

  AgentsApp& app_;
  std::shared_ptr<TaskRoutes> tasks_;
  std::shared_ptr<Triggers> triggers_;
  std::shared_ptr<ChangeRoutes> changes_;
  std::shared_ptr<FsRoutes> fs_;
  std::shared_ptr<ProjectRoutes> projects_;
  std::shared_ptr<ToolCatalogueRoutes> catalogue_;
  std::shared_ptr<MachineRoutes> machines_;
};

// The gateway always puts the verified key there; without one nothing is
// done for anybody.
void RequireKeyOwner(web::Ctx& c) {
  if (ExtKeyOwner(c) == 0) return Fail(c, global::kCodeInternal, "Internal error.");
  c.Next();
}
constexpr web::Guard kOwned[] = {RequireKeyOwner};

constexpr const char* kRead = "agents.read";
constexpr const char* kWrite = "agents.write";

// The declaration order is part of what key holders see listed.
constexpr externalapi::Endpoint<ExtAPI> kRows[] = {
    {.method = "GET",
     .path = "/agents/sessions",
     .scope = kRead,
     .description = "List agent tasks",
     .handler = &ExtAPI::ListSessions},
    {.method = "GET",
     .path = "/agents/sessions/{id}/events",
     .scope = kRead,
     .description = "Read agent task events",
     .handler = &ExtAPI::Events,
     .options = {.quick = true}},
    {.method = "GET",
     .path = "/agents/sessions/{id}/draft",
     .scope = kRead,
     .description = "Read an agent task's composer draft",
     .handler = &ExtAPI::GetDraft},
    {.method = "PUT",
     .path = "/agents/sessions/{id}/draft",
     .scope = kWrite,
     .description = "Save an agent task's composer draft",
     .handler = &ExtAPI::SaveDraft},
    {.method = "PUT",
     .path = "/agents/sessions/{id}/queue/{qid}",
     .scope = kWrite,
     .description = "Edit a queued (held) message",
     .handler = &ExtAPI::EditQueued},
    {.method = "DELETE",
     .path = "/agents/sessions/{id}/queue/{qid}",
     .scope = kWrite,
     .description = "Dismiss a queued (held) message",
     .handler = &ExtAPI::DismissQueued},
    {.method = "POST",
     .path = "/agents/sessions/{id}/queue/{qid}/send",
     .scope = kWrite,
     .description = "Deliver a queued message to the active run now",
     .handler = &ExtAPI::SendQueuedNow},
    {.method = "POST",
     .path = "/agents/sessions/{id}/messages",
     .scope = kWrite,
     .description = "Send a message to an agent task",
     .handler = &ExtAPI::SendMessage},
    {.method = "POST",
     .path = "/agents/sessions/{id}/interrupt",
     .scope = kWrite,
     .description = "Interrupt an agent task run",
     .handler = &ExtAPI::Interrupt},
    {.method = "POST",
     .path = "/agents/confirm",
     .scope = kWrite,
     .description = "Answer an agent approval request",
     .handler = &ExtAPI::Confirm},
    {.method = "POST",
     .path = "/agents/sessions",
     .scope = kWrite,
     .description = "Create an agent task",
     .handler = &ExtAPI::CreateSession},
    {.method = "POST",
     .path = "/agents/sessions/{id}/trigger/run-now",
     .scope = kWrite,
     .description = "Run a parked related task now",
     .handler = &ExtAPI::TriggerRunNow},
    {.method = "POST",
     .path = "/agents/sessions/{id}/trigger/cancel",
     .scope = kWrite,
     .description = "Cancel a parked related task",
     .handler = &ExtAPI::TriggerCancel},
    {.method = "POST",
     .path = "/agents/sessions/{id}/delete",
     .scope = kWrite,
     .description = "Delete an agent task (soft delete, purged after 30 days)",
     .handler = &ExtAPI::Delete},
    {.method = "POST",
     .path = "/agents/sessions/{id}/rename",
     .scope = kWrite,
     .description = "Rename an agent task",
     .handler = &ExtAPI::Rename},
    {.method = "POST",
     .path = "/agents/sessions/{id}/fork",
     .scope = kWrite,
     .description = "Fork an agent task",
     .handler = &ExtAPI::Fork},
    {.method = "POST",
     .path = "/agents/sessions/{id}/rewind",
     .scope = kWrite,
     .description = "Rewind an agent task's conversation",
     .handler = &ExtAPI::Rewind},
    {.method = "GET",
     .path = "/agents/context-files",
     .scope = kRead,
     .description = "Resolved task context files with content",
     .handler = &ExtAPI::ContextFiles},
    {.method = "GET",
     .path = "/agents/sessions/{id}/changes",
     .scope = kRead,
     .description = "List an agent task's file changes",
     .handler = &ExtAPI::Changes},
    {.method = "GET",
     .path = "/agents/sessions/{id}/changes/content",
     .scope = kRead,
     .description = "Read one recorded file snapshot",
     .handler = &ExtAPI::ChangeContent},
    {.method = "GET",
     .path = "/agents/sessions/{id}/changes/{changeID}/diff",
     .scope = kRead,
     .description = "Unified diff and structured hunks for one change",
     .handler = &ExtAPI::ChangeDiff},
    {.method = "POST",
     .path = "/agents/sessions/{id}/changes/{changeID}/revert",
     .scope = kWrite,
     .description = "Revert one recorded file change",
     .handler = &ExtAPI::ChangeRevert},
    {.method = "POST",
     .path = "/agents/sessions/{id}/changes/restore",
     .scope = kWrite,
     .description = "Restore the workspace to a prompt boundary",
     .handler = &ExtAPI::ChangeRestore},
    {.method = "GET",
     .path = "/agents/ai-connections",
     .scope = kRead,
     .description = "List the user's AI connections",
     .handler = &ExtAPI::AiConnections},
    {.method = "GET",
     .path = "/agents/user-models",
     .scope = kRead,
     .description = "List the user's custom AI models",
     .handler = &ExtAPI::UserModels},
    {.method = "POST",
     .path = "/agents/user-models",
     .scope = kWrite,
     .description = "Create or update a custom AI model",
     .handler = &ExtAPI::SaveUserModel},
    {.method = "DELETE",
     .path = "/agents/user-models/{id}",
     .scope = kWrite,
     .description = "Delete a custom AI model",
     .handler = &ExtAPI::DeleteUserModel},
    {.method = "GET",
     .path = "/agents/projects",
     .scope = kRead,
     .description = "List agent projects with workspaces",
     .handler = &ExtAPI::ListProjects},
    {.method = "POST",
     .path = "/agents/projects",
     .scope = kWrite,
     .description = "Create an agent project",
     .handler = &ExtAPI::CreateProject},
    {.method = "PUT",
     .path = "/agents/projects/{id}",
     .scope = kWrite,
     .description = "Rename an agent project",
     .handler = &ExtAPI::UpdateProject},
    {.method = "DELETE",
     .path = "/agents/projects/{id}",
     .scope = kWrite,
     .description = "Delete an agent project",
     .handler = &ExtAPI::DeleteProject},
    {.method = "POST",
     .path = "/agents/projects/{id}/workspaces",
     .scope = kWrite,
     .description = "Add an agent workspace",
     .handler = &ExtAPI::CreateWorkspace},
    {.method = "PUT",
     .path = "/agents/workspaces/{id}",
     .scope = kWrite,
     .description = "Update an agent workspace",
     .handler = &ExtAPI::UpdateWorkspace},
    {.method = "DELETE",
     .path = "/agents/workspaces/{id}",
     .scope = kWrite,
     .description = "Remove an agent workspace",
     .handler = &ExtAPI::DeleteWorkspace},
    {.method = "POST",
     .path = "/agents/fs/list",
     .scope = kRead,
     .description = "List directories inside the fsBrowse scope",
     .handler = &ExtAPI::FsList},
    {.method = "POST",
     .path = "/agents/fs/files",
     .scope = kRead,
     .description = "Index a workspace's files for the @-mention picker",
     .handler = &ExtAPI::FsFiles},
    {.method = "GET",
     .path = "/agents/mcp/servers/status",
     .scope = kRead,
     .description = "MCP server status rows for the management screen",
     .handler = &ExtAPI::McpStatus},
    {.method = "GET",
     .path = "/agents/mcp/servers",
     .scope = kRead,
     .description = "List the user's MCP server configs",
     .handler = &ExtAPI::McpConfigs},
    {.method = "PUT",
     .path = "/agents/mcp/servers",
     .scope = kWrite,
     .description = "Replace the user's MCP server configs",
     .handler = &ExtAPI::McpSaveConfigs},
    {.method = "POST",
     .path = "/agents/mcp/servers/restart",
     .scope = kWrite,
     .description = "Force-reconnect one MCP server",
     .handler = &ExtAPI::McpRestart},
    {.method = "GET",
     .path = "/agents/tools",
     .scope = kRead,
     .description = "Agent tools inventory (effective policy per row)",
     .handler = &ExtAPI::Tools},
    {.method = "PUT",
     .path = "/agents/tools/policy",
     .scope = kWrite,
     .description = "Set or clear one agent tool's policy pin",
     .handler = &ExtAPI::SetToolPolicy},
    {.method = "PUT",
     .path = "/agents/tools/group-policy",
     .scope = kWrite,
     .description = "Set or clear one source's default tool policy",
     .handler = &ExtAPI::SetGroupPolicy},
    {.method = "PUT",
     .path = "/agents/tools/enabled",
     .scope = kWrite,
     .description = "Enable or disable one agent tool",
     .handler = &ExtAPI::SetToolEnabled},
    {.method = "GET",
     .path = "/agents/exec/info",
     .scope = kRead,
     .description = "Exec capability snapshot (backend, default sandbox mode, yolo opt-in)",
     .handler = &ExtAPI::ExecInfo},
    {.method = "GET",
     .path = "/agents/ui",
     .scope = kRead,
     .description = "Read the mobile UI preference bucket",
     .handler = &ExtAPI::GetUIPrefs},
    {.method = "POST",
     .path = "/agents/ui",
     .scope = kWrite,
     .description = "Update the mobile UI preference bucket",
     .handler = &ExtAPI::SaveUIPrefs},
    {.method = "GET",
     .path = "/agents/models",
     .scope = kRead,
     .description = "List available AI models across connections",
     .handler = &ExtAPI::ListModels},
    {.method = "GET",
     .path = "/agents/settings/{key}",
     .scope = kRead,
     .description = "Read a whitelisted user setting",
     .handler = &ExtAPI::GetUserSetting},
    {.method = "POST",
     .path = "/agents/settings/{key}",
     .scope = kWrite,
     .description = "Update a whitelisted user setting",
     .handler = &ExtAPI::SetUserSetting},
    {.method = "GET",
     .path = "/agents/notification-services",
     .scope = kRead,
     .description = "List the user's notification services",
     .handler = &ExtAPI::ListNotificationServices},
    {.method = "POST",
     .path = "/agents/sessions/{id}/schedule",
     .scope = kWrite,
     .description = "Schedule recurring runs for an agent task",
     .handler = &ExtAPI::Schedule},
    {.method = "DELETE",
     .path = "/agents/sessions/{id}/schedule",
     .scope = kWrite,
     .description = "Remove an agent task schedule",
     .handler = &ExtAPI::Unschedule},
    {.method = "GET",
     .path = "/agents/schedules",
     .scope = kRead,
     .description = "List agent task schedules",
     .handler = &ExtAPI::ListSchedules},
};

// Declared after the rows above.
constexpr externalapi::Endpoint<ExtAPI> kMachineRows[] = {
    {.method = "GET",
     .path = "/agents/machines",
     .scope = kRead,
     .description = "List the user's machines",
     .handler = &ExtAPI::ListMachines},
    {.method = "GET",
     .path = "/agents/machines/{id}/status",
     .scope = kRead,
     .description = "One machine's stored row summary",
     .handler = &ExtAPI::MachineStatus},
    {.method = "POST",
     .path = "/agents/machines",
     .scope = kWrite,
     .description = "Create a machine",
     .handler = &ExtAPI::CreateMachine},
    {.method = "PUT",
     .path = "/agents/machines/{id}",
     .scope = kWrite,
     .description = "Update a machine",
     .handler = &ExtAPI::UpdateMachine},
    {.method = "DELETE",
     .path = "/agents/machines/{id}",
     .scope = kWrite,
     .description = "Delete a machine",
     .handler = &ExtAPI::DeleteMachine},
    {.method = "POST",
     .path = "/agents/machines/{id}/test",
     .scope = kWrite,
     .description = "Test a machine's SSH connectivity",
     .handler = &ExtAPI::TestMachine},
};

// Every request row first checks that the gateway put the key's owner there.
constexpr externalapi::EndpointTable kTable{
    .app_id = kAppID, .app_scope = "agents", .limit = {.rps = kExtRate, .burst = kExtBurst}, .guards = kOwned};
// The live feed: its connect callback checks the owner itself.
constexpr externalapi::EndpointTable kFeedTable{.app_id = kAppID, .app_scope = "agents"};

}  // namespace

std::optional<std::string> NormalizePolicyToken(std::string_view text) {
  std::string t;
  const auto b = text.find_first_not_of(" \t\r\n");
  if (b != std::string_view::npos) t = std::string(text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1));
  for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (t.empty() || t == "auto" || t == "ask" || t == "deny") return t;
  return std::nullopt;
}

std::vector<std::string> SetStringListEntry(const std::vector<std::string>& list, const std::string& key,
                                            const std::string& value) {
  std::vector<std::string> out;
  bool placed = false;
  for (const std::string& e : list) {
    const auto eq = e.find('=');
    if ((eq == std::string::npos ? e : e.substr(0, eq)) != key) {
      out.push_back(e);
      continue;
    }
    if (!placed && !value.empty()) out.push_back(key + "=" + value);
    placed = true;
  }
  if (!placed && !value.empty()) out.push_back(key + "=" + value);
  return out;
}

std::uint64_t ExtKeyOwner(web::Ctx& c) {
  const externalapi::APIKey* key = externalapi::RequestKey(c);
  return key != nullptr ? key->UserID : 0;
}

global::Error FeedHub::Connect(externalapi::WSConnection& c) {
  externalapi::Manager* m = externalapi::GetManager();
  if (m == nullptr) return global::Error::New("extapi manager not initialized");
  const std::uint64_t owner = c.APIKey.UserID;
  if (owner == 0) return global::Errorf("api key %d has no owner", c.APIKey.ID);
  // The registry holds the connection already; the hub keeps it alive the
  // same way while a frame is written.
  std::shared_ptr<externalapi::WSConnection> shared;
  for (auto& each : m->Sockets().ConnectionsOf(c.APIKey.ID))
    if (each.get() == &c) shared = each;
  if (!shared) return global::Error::New("connection is not registered");
  {
    std::unique_lock lock(c.Mu);
    c.Metadata["userID"] = owner;
  }
  // In the hub before the hello is queued, under the write lock: an event
  // fanned out meanwhile waits for that lock, so it follows the hello and
  // none is missed once the client has read it.
  std::lock_guard lock(c.WriteMu);
  Add(owner, shared);
  if (!c.RawConn || !c.RawConn->Send(json::Dump(json::Value{{"type", "hello"}}), web::WsType::kText)) {
    Remove(owner, &c);
    return global::Error::New("write hello: connection closed");
  }
  return {};
}

void FeedHub::Disconnect(externalapi::WSConnection& c) {
  std::uint64_t owner = 0;
  {
    std::shared_lock lock(c.Mu);
    if (auto it = c.Metadata.find("userID"); it != c.Metadata.end())
      if (const auto* v = std::any_cast<std::uint64_t>(&it->second)) owner = *v;
  }
  if (owner != 0) Remove(owner, &c);
}

void FeedHub::Add(std::uint64_t user, std::shared_ptr<externalapi::WSConnection> conn) {
  std::unique_lock lock(mu_);
  conns_[user].push_back(std::move(conn));
}

void FeedHub::Remove(std::uint64_t user, const externalapi::WSConnection* conn) {
  std::unique_lock lock(mu_);
  auto it = conns_.find(user);
  if (it == conns_.end()) return;
  std::erase_if(it->second, [conn](const auto& c) { return c.get() == conn; });
  if (it->second.empty()) conns_.erase(it);
}

std::size_t FeedHub::Count(std::uint64_t user) const {
  std::shared_lock lock(mu_);
  auto it = conns_.find(user);
  return it == conns_.end() ? 0 : it->second.size();
}

void FeedHub::Drop(std::uint64_t user, const std::shared_ptr<externalapi::WSConnection>& conn) {
  Remove(user, conn.get());
  conn->Close();
  if (conn->RawConn) conn->RawConn->Close(web::kWsCloseGoingAway);
}

void FeedHub::Fanout(std::uint64_t user, const std::string& event, const json::Value& payload) {
  json::Value frame = payload.is_object() ? payload : json::Value::object();
  frame["type"] = event;
  std::string text;
  try {
    text = json::Dump(frame);
  } catch (const std::exception& e) {
    Log().Errorf("extapi ws: marshal %s: %v", event, std::string(e.what()));
    return;
  }
  std::vector<std::shared_ptr<externalapi::WSConnection>> list;
  {
    std::shared_lock lock(mu_);
    auto it = conns_.find(user);
    if (it == conns_.end()) return;
    list = it->second;
  }
  for (const auto& conn : list) {
    bool sent = false;
    {
      std::lock_guard lock(conn->WriteMu);
      // Only queued here: the socket's own writer sends it, and a reader
      // that lets its queue fill, or takes one frame in no sooner than
      // kFeedWriteDeadline, is closed by the socket layer.
      sent = !conn->IsClosed() && conn->RawConn && conn->RawConn->Send(text, web::WsType::kText);
    }
    if (!sent) Drop(user, conn);
  }
}

namespace {

// What the app's external slots share: the feed's members.
struct ExtState {
  std::shared_ptr<FeedHub> hub = std::make_shared<FeedHub>();
};

constexpr externalapi::Socket<FeedHub> kFeedSocket{
    .max_connections_per_key = kFeedConnsPerKey,
    .max_subscriptions_per_conn = 1,
    .messages = {.rps = 20, .burst = 40},
    .ping_interval = std::chrono::seconds(30),
    .pong_timeout = std::chrono::seconds(10),
    .write_timeout = kFeedWriteDeadline,
    .on_connect = &FeedHub::Connect,
    // The feed only speaks: what a client sends is ignored.
    .on_disconnect = &FeedHub::Disconnect,
};
constexpr externalapi::Endpoint<FeedHub> kFeed[] = {
    {.method = "WS",
     .path = "/ws",
     .scope = "agents.read",
     .description =
         "Agents live push \xe2\x80\x94 run, session, stream, tool, confirmation and desktop-notification events",
     .limit = {.rps = 10, .burst = 20},
     .socket = &kFeedSocket},
};

}  // namespace

void InstallExternalAPI(SetupSlots& slots) {
  auto state = std::make_shared<ExtState>();
  // Every push of a run to the owner's browsers, and the tools' desktop
  // notifications, also go to the owner's feed connections.
  slots.ext_push = [state](AgentsApp& app, const SetupGroups&) -> global::Error {
    std::weak_ptr<FeedHub> weak = state->hub;
    auto fan = [weak](std::uint64_t user, const std::string& event, const json::Value& data) {
      if (auto hub = weak.lock()) hub->Fanout(user, event, data);
    };
    if (Runner* r = app.GetRunner()) r->ExtPush = fan;
    app.DesktopNotifications()->SetSink(fan);
    return {};
  };
  slots.ext_api = [state](AgentsApp& app, const SetupGroups&) -> global::Error {
    // Without the gateway (tests of the bare services) no key can call in.
    if (externalapi::FindManager() == nullptr) return {};
    if (app.GetRunner() == nullptr) return global::Error::New("no run engine");
    // The endpoints live as long as the process's gateway does.
    auto api = std::make_shared<ExtAPI>(app);
    if (auto err = externalapi::Mount(kTable, api, kRows)) return err;
    if (auto err = externalapi::Mount(kTable, api, kMachineRows)) return err;
    return externalapi::Mount(kFeedTable, state->hub, kFeed);
  };
}

}  // namespace agents
