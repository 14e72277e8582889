// The data pipes app's routes: configuration and catalogues, blueprints
// (read and written here, always with the signed-in user as owner) and
// instances (through the instance manager, owner checked first).

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "apps/datapipes/app.hpp"
#include "apps/datapipes/framework/nodereg/nodereg.hpp"
#include "apps/datapipes/framework/nodes/control.hpp"
#include "apps/datapipes/framework/nodes/market.hpp"
#include "apps/datapipes/framework/types/datatypes.hpp"
#include "apps/datapipes/internal/log.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "apps/datapipes/manager.hpp"
#include "apps/datapipes/settings.hpp"
#include "apps/datapipes/types/blueprint.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "db/owned.hpp"
#include "db/store.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/blocking.hpp"
#include "web/routes.hpp"
#include "ws/ws.hpp"

namespace datapipes {
namespace {

// The instance list's pages: what a request without a size gets, and the
// most one may ask for.
constexpr std::size_t kDefaultInstancePage = 50;
constexpr std::size_t kMaxInstancePage = 100;

using types::Instance;
using types::PipeBlueprint;

/// Route sentences the tests and the web client rely on.
constexpr std::string_view kInstanceNotFound = "Instance not found";
constexpr std::string_view kPipeNotFound = "Pipe not found";
/// The largest log page a request may ask for.
constexpr int kMaxLogPageSize = 500;
// How long a trigger waits, parked, for room in a full node queue.
constexpr std::chrono::seconds kTriggerWait{10};
constexpr int kDefaultLogPageSize = 20;

struct NameBody {
  std::string Name;
  static void Describe(rec::Record<NameBody>& r) {
    r.Name("datapipes.nameBody");
    r.Field("Name", &NameBody::Name).Json("name");
  }
};

struct IDBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<IDBody>& r) {
    r.Name("datapipes.idBody");
    r.Field("ID", &IDBody::ID).Json("id");
  }
};

struct SwitchBody {
  std::uint64_t ID = 0;
  bool NewState = false;
  static void Describe(rec::Record<SwitchBody>& r) {
    r.Name("datapipes.switchBody");
    r.Field("ID", &SwitchBody::ID).Json("id");
    r.Field("NewState", &SwitchBody::NewState).Json("newState");
  }
};

struct NewInstanceBody {
  std::string Name;
  std::int64_t BlueprintID = 0;
  static void Describe(rec::Record<NewInstanceBody>& r) {
    r.Name("datapipes.newInstanceBody");
    r.Field("Name", &NewInstanceBody::Name).Json("name").Rules("required");
    r.Field("BlueprintID", &NewInstanceBody::BlueprintID).Json("blueprintId").Rules("required");
  }
};

struct LogPageBody {
  std::uint64_t InstanceID = 0;
  int Page = 0;
  int PageSize = 0;
  static void Describe(rec::Record<LogPageBody>& r) {
    r.Name("datapipes.logPageBody");
    r.Field("InstanceID", &LogPageBody::InstanceID).Json("instanceId").Rules("required,gt=0");
    r.Field("Page", &LogPageBody::Page).Json("page");
    r.Field("PageSize", &LogPageBody::PageSize).Json("pageSize");
  }
};

struct LogMarkBody {
  std::uint64_t InstanceID = 0;
  std::uint64_t RecID = 0;
  bool Mark = false;
  static void Describe(rec::Record<LogMarkBody>& r) {
    r.Name("datapipes.logMarkBody");
    r.Field("InstanceID", &LogMarkBody::InstanceID).Json("instanceId");
    r.Field("RecID", &LogMarkBody::RecID).Json("recId");
    r.Field("Mark", &LogMarkBody::Mark).Json("mark");
  }
};

struct TriggerBody {
  std::uint64_t InstanceID = 0;
  std::string NodeID;
  std::string PortName;
  json::Value Data;
  static void Describe(rec::Record<TriggerBody>& r) {
    r.Name("datapipes.triggerBody");
    r.Field("InstanceID", &TriggerBody::InstanceID).Json("instanceId").Rules("required");
    r.Field("NodeID", &TriggerBody::NodeID).Json("nodeId").Rules("required");
    r.Field("PortName", &TriggerBody::PortName).Json("portName");
    r.Field("Data", &TriggerBody::Data).Json("data");
  }
};

struct BlueprintEntry {
  std::int64_t ID = 0;
  std::string Name;
  static void Describe(rec::Record<BlueprintEntry>& r) {
    r.Name("datapipes.blueprintEntry");
    r.Field("ID", &BlueprintEntry::ID).Json("id");
    r.Field("Name", &BlueprintEntry::Name).Json("name");
  }
};

struct BlueprintList {
  std::int64_t LastOpened = 0;
  std::vector<BlueprintEntry> List;
  static void Describe(rec::Record<BlueprintList>& r) {
    r.Name("datapipes.blueprintList");
    r.Field("LastOpened", &BlueprintList::LastOpened).Json("lastOpened");
    r.Field("List", &BlueprintList::List).Json("list");
  }
};

void Event(web::Ctx& c, std::uint64_t uid, std::string_view event) {
  (void)ws::UserMsg{.UserIDs = {uid}, .SenderCtx = &c, .Event = std::string(event)}.Send();
}

// The user's blueprints; each route names a missing one in its own words.
db::Owned<PipeBlueprint> Blueprints(const db::DB& h, std::uint64_t uid) {
  return db::Owned<PipeBlueprint>(h, uid, {.missing = "Blueprint not found"});
}

// The user's blueprint `id`, or none (also when it cannot be read).
std::optional<PipeBlueprint> OwnBlueprint(const db::DB& h, std::int64_t id, std::uint64_t uid) {
  if (id <= 0) return std::nullopt;
  auto bp = Blueprints(h, uid).Load(static_cast<std::uint64_t>(id));
  if (!bp.ok()) return std::nullopt;
  return std::move(bp).value();
}

// Whether the signed-in user owns instance `id`; otherwise answers 1018
// "Instance not found", exactly as for a missing one.
bool OwnInstance(web::Ctx& c, std::uint64_t id) {
  auto inst = GetManager().Lookup(id);
  if (!inst.ok() || inst->owner != session::GetUserID(c)) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, kInstanceNotFound);
    return false;
  }
  return true;
}

// "Editor_<name>_<yyyy-mm-dd>_<hh-mm-ss>" in local time.
std::string TestRunName(const std::string& blueprint) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  return "Editor_" + blueprint + "_" + stamp;
}

}  // namespace

void DataPipesApp::Config(web::Ctx& c) {
  conf::Config& cfg = *cfg_.load();
  const std::string plugins = (std::filesystem::path(data_dir_) / cfg.Get(0, kPluginsDirname)).string() + "/";
  global::ReplyOK(c, json::Value{{"paths", {{"plugins", plugins}, {"pluginFsAccessRoot", cfg.Get(0, kPluginsFsRoot) + "/"}}},
                                 {"plugins", {{"templatePath", cfg.Get(0, kTemplatePath)}}}});
}

void DataPipesApp::Types(web::Ctx& c) {
  std::vector<types::DataTypeDefinition> out;
  for (const auto& [name, def] : types::Registry()) out.push_back(def);
  global::ReplyOK(c, out);
}

void DataPipesApp::Nodes(web::Ctx& c) { global::ReplyOK(c, nodereg::Default().All()); }

void DataPipesApp::GetBlueprint(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  std::int64_t id = 0;
  const std::string_view text = c.Param("id");
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Invalid pipe ID");
    return;
  }
  auto bp = OwnBlueprint(db::MainDB().WithContext(c.Context()), id, uid);
  if (!bp) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, kPipeNotFound);
    return;
  }
  (void)cfg_.load()->Set(uid, kEditorLastOpened, id);
  global::ReplyOK(c, *bp);
}

void DataPipesApp::SaveBlueprint(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  auto body = types::ParseBlueprint(c.Body());
  if (!body.ok()) {
    Log().Errorf("Failed to parse input sent to %s: %v", std::string(c.Path()), body.error());
    c.Status(400);
    c.StopExecution();
    return;
  }
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto stored = OwnBlueprint(h, body->ID, uid);
  if (!stored) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Data pipe not found");
    return;
  }
  body->UserID = uid;
  if (auto checked = body->Validate(); checked.err || checked.fields) {
    Log().Errorf("Blueprint validation failed: %v", checked.err ? checked.err : global::Error::New("invalid fields"));
    json::Value fields = json::Value::object();
    if (checked.fields) {
      for (const auto& [field, messages] : *checked.fields) fields[field] = messages;
    } else {
      fields["_error"] = json::Value::array({checked.err.Text()});
    }
    c.SendJSON(global::FailBody(global::kCodeInvalidInput, fields));
    return;
  }
  bool fully_valid = true;
  if (body->Nodes) {
    for (auto& node : *body->Nodes) {
      const nodereg::NodeDef* def = nodereg::Default().Find(node.Data.NodeType);
      if (def == nullptr) {
        global::ReplyFail(c, Log(), global::kCodeInvalidInput,
                          global::Sprintf("Unknown node type: %s", node.Data.NodeType));
        return;
      }
      if (nodes::UsesConnection(node.Data.NodeType)) {
        // A node may name only the owner's connections.
        if (auto err = nodes::CheckConnectionOwner(h, node.Data.Config, uid)) {
          Log().Errorf("Node %s of type %s: %v", node.Id, node.Data.NodeType, err);
          fully_valid = false;
        }
      }
      if (!def->Validator) continue;
      json::Value config = node.Data.Config;
      types::ParseResult checked = def->Validator(config);
      if (checked.err || checked.fields) {
        Log().Errorf("Failed to parse %s config: %v", node.Data.NodeType,
                     checked.err ? checked.err : global::Error::New("invalid fields"));
        fully_valid = false;
      }
    }
  }
  PipeBlueprint row = std::move(*stored);
  row.Canvas = body->Canvas;
  row.Nodes = std::move(body->Nodes);
  row.Connections = std::move(body->Connections);
  row.IsFullyValid = fully_valid;
  row.Updated = global::Time::Now().UTC();
  if (auto err = h.Save(row)) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save data pipe", err);
    return;
  }
  Event(c, uid, "blueprint-updated");
  global::ReplyOK(c);
}

void DataPipesApp::CreateBlueprint(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  NameBody body;
  if (!global::ReadJSON(c, body)) return;
  PipeBlueprint bp;
  bp.Name = body.Name;
  bp.UserID = uid;
  bp.Created = global::Time::Now().UTC();
  const db::DB h = db::MainDB().WithContext(c.Context());
  const std::int64_t cap = cfg_.load()->Get(0, kMaxBlueprintsPerUser);
  // One create at a time, so that two at once cannot both pass the count.
  static std::mutex create_mu;
  std::lock_guard create(create_mu);
  if (auto n = h.Count<PipeBlueprint>("user_id = ?", {uid}); !n.ok() || *n >= cap) {
    if (!n.ok()) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create flow", n.error());
    } else {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, global::Sprintf("Blueprint limit reached (%d).", cap));
    }
    return;
  }
  if (auto err = h.Insert(bp)) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create flow", err);
    return;
  }
  (void)cfg_.load()->Set(uid, kEditorLastOpened, bp.ID);
  Event(c, uid, "blueprint-created");
  global::ReplyOK(c);
}

void DataPipesApp::DeleteBlueprint(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  bool read = false;
  auto bp = Blueprints(db::MainDB().WithContext(c.Context()), uid)
                .Delete(body.ID, [&](const db::DB&, const PipeBlueprint&) -> global::Error {
                  read = true;
                  return {};
                });
  // One that is not the user's, or cannot be read, is not found.
  if (!bp.ok() && !read) return global::ReplyFail(c, Log(), global::kCodeNotFound, "Blueprint not found");
  if (!bp.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete blueprint", bp.error());
  Event(c, uid, "blueprint-deleted");
  global::ReplyOK(c);
}

void DataPipesApp::ListBlueprints(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  auto rows = db::MainDB().WithContext(c.Context()).Find<PipeBlueprint>("user_id = ?", {uid},
                                                                          {.order = "name ASC, id ASC"});
  if (!rows.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch flows", rows.error());
    return;
  }
  BlueprintList out{.LastOpened = cfg_.load()->Get(uid, kEditorLastOpened)};
  for (const auto& bp : *rows) out.List.push_back(BlueprintEntry{.ID = bp.ID, .Name = bp.Name});
  global::ReplyOK(c, out);
}

void DataPipesApp::RunBlueprint(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  auto bp = OwnBlueprint(db::MainDB().WithContext(c.Context()), static_cast<std::int64_t>(body.ID), uid);
  if (!bp) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, kPipeNotFound);
    return;
  }
  Manager& m = GetManager();
  auto inst = m.CreateInstance(TestRunName(bp->Name), uid, *bp, cfg_.load()->Get(0, kMaxInstancesPerUser));
  if (!inst.ok()) {
    global::ReplyError(c, Log(), inst.error());
    return;
  }
  (void)m.SetSelfDestructOnStop(inst->ID, true);
  inst->SelfDestructOnStop = true;
  (void)cfg_.load()->Set(uid, kEditorInstanceID, static_cast<std::int64_t>(inst->ID));
  global::ReplyOK(c, *inst);
}

void DataPipesApp::ListInstances(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  // A page of the user's instances by ID: "page" from 1, "pageSize" up to
  // kMaxInstancePage (absent or 0: kDefaultInstancePage).
  auto number = [&](std::string_view key) -> std::size_t {
    std::size_t v = 0;
    const std::string_view text = c.Query(key);
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && p == text.data() + text.size() ? v : 0;
  };
  const std::size_t page = std::max<std::size_t>(number("page"), 1);
  std::size_t size = number("pageSize");
  if (size == 0) size = kDefaultInstancePage;
  size = std::min(size, kMaxInstancePage);
  const std::size_t offset = page - 1 > SIZE_MAX / size ? SIZE_MAX : (page - 1) * size;
  global::ReplyOK(c, GetManager().ListInstances(uid, offset, size));
}

void DataPipesApp::CreateInstance(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  NewInstanceBody body;
  if (!global::ReadJSON(c, body)) return;
  auto bp = OwnBlueprint(db::MainDB().WithContext(c.Context()), body.BlueprintID, uid);
  if (!bp) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Blueprint not found");
    return;
  }
  auto inst = GetManager().CreateInstance(body.Name, uid, *bp, cfg_.load()->Get(0, kMaxInstancesPerUser));
  if (!inst.ok()) {
    global::ReplyError(c, Log(), inst.error());
    return;
  }
  global::ReplyOK(c, *inst);
}

namespace {
// Runs a manager operation on the user's own instance named by the body.
template <class Op>
void OnOwnInstance(web::Ctx& c, Op op) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  if (!OwnInstance(c, body.ID)) return;
  if (auto err = op(GetManager(), body.ID)) {
    global::ReplyError(c, Log(), err);
    return;
  }
  global::ReplyOK(c);
}
}  // namespace

void DataPipesApp::StartInstance(web::Ctx& c) {
  OnOwnInstance(c, [](Manager& m, std::uint64_t id) { return m.StartInstance(id); });
}

void DataPipesApp::StopInstance(web::Ctx& c) {
  OnOwnInstance(c, [](Manager& m, std::uint64_t id) { return m.StopInstance(id); });
}

void DataPipesApp::DeleteInstance(web::Ctx& c) {
  OnOwnInstance(c, [](Manager& m, std::uint64_t id) { return m.DeleteInstance(id); });
}

void DataPipesApp::InstanceLogs(web::Ctx& c) {
  LogPageBody body;
  if (!global::ReadJSON(c, body)) return;
  if (!OwnInstance(c, body.InstanceID)) return;
  const int size = body.PageSize <= 0 ? kDefaultLogPageSize : std::min(body.PageSize, kMaxLogPageSize);
  auto page = logging::Store().GetLogs(body.InstanceID, body.Page, size);
  if (!page.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch instance logs", page.error());
    return;
  }
  global::ReplyOK(c, *page);
}

void DataPipesApp::MarkInstanceLog(web::Ctx& c) {
  LogMarkBody body;
  if (!global::ReadJSON(c, body)) return;
  if (!OwnInstance(c, body.InstanceID)) return;
  if (auto err = logging::Store().MarkLogRecord(body.InstanceID, body.RecID, body.Mark)) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch instance logs", err);
    return;
  }
  global::ReplyOK(c);
}

namespace {
template <class Set>
void Switch(web::Ctx& c, Set set) {
  SwitchBody body;
  if (!global::ReadJSON(c, body)) return;
  if (!OwnInstance(c, body.ID)) return;
  Manager& m = GetManager();
  (void)set(m, body.ID, body.NewState);  // a failed save is not reported
  auto inst = m.GetInstance(body.ID);
  if (inst.ok()) {
    (void)ws::UserMsg{.UserIDs = {inst->UserID}, .Event = std::string(kEventInstanceStateChanged),
                      .RawData = json::Raw{rec::ToJSON(*inst)}}
        .Send();
  }
  global::ReplyOK(c);
}
}  // namespace

void DataPipesApp::SetAutoStart(web::Ctx& c) {
  Switch(c, [](Manager& m, std::uint64_t id, bool on) { return m.SetAutoStart(id, on); });
}

void DataPipesApp::SetSelfDestruct(web::Ctx& c) {
  Switch(c, [](Manager& m, std::uint64_t id, bool on) { return m.SetSelfDestructOnStop(id, on); });
}

void DataPipesApp::TriggerInstance(web::Ctx& c) {
  TriggerBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::string port = body.PortName.empty() ? "trigger" : body.PortName;
  Manager& m = GetManager();
  const std::uint64_t id = body.InstanceID;
  auto inst = m.Lookup(id);
  if (!inst.ok()) {
    global::ReplyError(c, Log(), inst.error());
    return;
  }
  if (inst->owner != session::GetUserID(c)) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "You don't have access to this instance");
    return;
  }
  if (port == "trigger") {
    // A full node queue parks this request, not its worker, until the
    // pipe takes the signal, the client goes or the wait runs out.
    auto [wait, cancel] = context::WithTimeout(c.Context(), kTriggerWait);
    if (auto err = m.TriggerControl(id, *inst, body.NodeID, body.Data, wait)) {
      global::ReplyError(c, Log(), err);
      return;
    }
    global::ReplyOK(c);
    return;
  }
  if (port == "confirmed" || port == "rejected") {
    // The waiting node's answer is its own code: it runs where it may
    // block, and a refused hand-off takes nothing out of the registry.
    bool found = false;
    bool ran = web::RunBlocking(c, [&] {
      auto pending = PendingConfirmations().Take(Confirmations::Key(id, body.NodeID));
      found = pending.has_value();
      if (found) (*pending)(port);
    });
    if (!ran) {
      c.StopWithStatus(503);
      return;
    }
    if (!found) {
      global::ReplyFail(c, Log(), global::kCodeNotFound, "No pending confirmation found");
      return;
    }
    global::ReplyOK(c);
    return;
  }
  json::Value data = body.Data.is_object() ? body.Data : json::Value::object();
  auto [wait, cancel] = context::WithTimeout(c.Context(), kTriggerWait);
  if (auto err = m.InjectSignal(id, body.NodeID, port, Value::FromJSON(data), wait)) {
    global::ReplyError(c, Log(), err);
    return;
  }
  global::ReplyOK(c);
}

void DataPipesApp::GetPluginNodeMeta(web::Ctx& c) {
  const json::Value body = json::Value::parse(c.Body(), nullptr, false);
  const std::string plugin_id = json::StringOr(body, "pluginId", "");
  // The description is asked on behalf of the request: its end (or the
  // call's own deadline) stops the plugin.
  auto [ctx, cancel] = context::WithCancel(c.Context());
  if (!pm_) {
    cancel();
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to get plugin instance",
                      global::Error::New("plugin manager not initialized"));
    return;
  }
  auto inst = pm_->GetPluginInstanceWrappedWithRecipe(ctx, plugin_id, pluginmgr::types::NewRecipeContext("node_meta"),
                                                      {});
  if (!inst.ok()) {
    cancel();
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to get plugin instance", inst.error());
    return;
  }
  const pluginmgr::types::Response r = (*inst)->HandleCommand(ctx, {.Name = "get_node_meta"});
  (void)(*inst)->Shutdown();
  cancel();
  if (!r.Result) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to get plugin node metadata: " + r.Error,
                      global::Error::New(r.Error));
    return;
  }
  global::ReplyOK(c, r.Data);
}

global::Error DataPipesApp::RegisterRoutes(web::RouteGroup& api) {
  static constexpr web::Route<DataPipesApp> kRoutes[] = {
      {"GET", "/config", &DataPipesApp::Config},
      {"GET", "/types", &DataPipesApp::Types},
      {"GET", "/nodes", &DataPipesApp::Nodes},
      {"GET", "/blueprint/get/{id:int64}", &DataPipesApp::GetBlueprint},
      {"POST", "/blueprint/save", &DataPipesApp::SaveBlueprint, {.max_body = types::kMaxBlueprintBytes}},
      {"POST", "/blueprint/create", &DataPipesApp::CreateBlueprint},
      {"POST", "/blueprint/delete", &DataPipesApp::DeleteBlueprint},
      {"GET", "/blueprint/list", &DataPipesApp::ListBlueprints},
      {"POST", "/blueprint/run", &DataPipesApp::RunBlueprint},
      {"GET", "/instance/list", &DataPipesApp::ListInstances},
      {"POST", "/instance/create", &DataPipesApp::CreateInstance},
      {"POST", "/instance/start", &DataPipesApp::StartInstance},
      {"POST", "/instance/stop", &DataPipesApp::StopInstance},
      {"POST", "/instance/delete", &DataPipesApp::DeleteInstance},
      {"POST", "/instance/logs", &DataPipesApp::InstanceLogs},
      {"POST", "/instance/logs/mark", &DataPipesApp::MarkInstanceLog},
      {"POST", "/instance/autoStart", &DataPipesApp::SetAutoStart},
      {"POST", "/instance/selfDestruct", &DataPipesApp::SetSelfDestruct},
      // Quick: the instance comes from memory, and a full node queue parks
      // the request instead of holding the I/O thread.
      {"POST", "/instance/trigger", &DataPipesApp::TriggerInstance, web::kQuick},
      {"POST", "/plugin/nodemeta", &DataPipesApp::GetPluginNodeMeta},
  };
  return web::Mount(api, *this, kRoutes);
}

}  // namespace datapipes
