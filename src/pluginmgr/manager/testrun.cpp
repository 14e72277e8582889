// Developer test runs of a plugin file that is not installed, and the
// user's saved sandbox entries.

#include <filesystem>
#include <system_error>

#include "fsbrowse/fsbrowse.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "session/session.hpp"
#include "wasm/binary.hpp"
#include "web/routes.hpp"
#include "ws/ws.hpp"

namespace pluginmgr {

namespace fs = std::filesystem;

namespace {

struct MetaRequest {
  std::string Path;
  static void Describe(rec::Record<MetaRequest>& r) {
    r.Name("pluginmgr.testRunMetaRequest");
    r.Field("Path", &MetaRequest::Path).Json("path");
  }
};

struct MetaReply {
  types::PluginInfo Meta;
  std::vector<std::string> Functions;
  static void Describe(rec::Record<MetaReply>& r) {
    r.Name("pluginmgr.testRunMetaReply");
    r.Field("Meta", &MetaReply::Meta).Json("meta");
    r.Field("Functions", &MetaReply::Functions).Json("functions");
  }
};

struct RunPlugin {
  std::string Path;
  std::optional<json::Value> Config;
  static void Describe(rec::Record<RunPlugin>& r) {
    r.Name("pluginmgr.testRunPlugin");
    r.Field("Path", &RunPlugin::Path).Json("path");
    r.Field("Config", &RunPlugin::Config).Json("config");
  }
};

struct RunCommand {
  std::string Name;
  json::Value Params;
  bool ForceRefresh = false;
  static void Describe(rec::Record<RunCommand>& r) {
    r.Name("pluginmgr.testRunCommand");
    r.Field("Name", &RunCommand::Name).Json("name");
    r.Field("Params", &RunCommand::Params).Json("params");
    r.Field("ForceRefresh", &RunCommand::ForceRefresh).Json("forceRefresh");
  }
};

struct RunRequest {
  RunPlugin Plugin;
  RunCommand Command;
  static void Describe(rec::Record<RunRequest>& r) {
    r.Name("pluginmgr.testRunRequest");
    r.Field("Plugin", &RunRequest::Plugin).Json("plugin");
    r.Field("Command", &RunRequest::Command).Json("command");
  }
};

struct RunReply {
  types::Response Resp;
  std::string HTTPLog;
  static void Describe(rec::Record<RunReply>& r) {
    r.Name("pluginmgr.testRunReply");
    r.Field("Resp", &RunReply::Resp).Json("resp");
    r.Field("HTTPLog", &RunReply::HTTPLog).Json("httpLog").OmitEmpty();
  }
};

struct EntryRequest {
  std::string Key;
  std::string Value;
  static void Describe(rec::Record<EntryRequest>& r) {
    r.Name("pluginmgr.sandboxEntryRequest");
    r.Field("Key", &EntryRequest::Key).Json("key").Rules("required");
    r.Field("Value", &EntryRequest::Value).Json("value").Rules("required");
  }
};

struct EntryKeyRequest {
  std::string Key;
  static void Describe(rec::Record<EntryKeyRequest>& r) {
    r.Name("pluginmgr.sandboxEntryKeyRequest");
    r.Field("Key", &EntryKeyRequest::Key).Json("key").Rules("required");
  }
};

/// Removes the staging directory when the run ends.
struct StagedFile {
  std::string file;
  std::string dir;
  ~StagedFile() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

/// The failure of one step: the logged cause and the user's message.
struct RunFailure {
  global::Error cause;
  std::string message;
};

/// The user's message of a step: the step's own error text, without the
/// prefix the logged cause puts in front of it.
std::string Fill(const char* format, const global::Error& err) { return global::Sprintf(format, err.Text()); }

/// Everything a test run creates, closed in reverse order of creation on
/// every way out.
struct RunState {
  std::unique_ptr<PluginLoader> meta_loader;
  std::shared_ptr<instance::SafePlugin> meta_instance;
  std::unique_ptr<PluginLoader> run_loader;
  std::shared_ptr<instance::SafePlugin> run_instance;
  std::unique_ptr<instance::PluginInstance> plugin;
  // The request's: the plugin's code runs on its behalf and stops with it.
  context::Context c;
  ~RunState() {
    const context::Context bg = context::Background();
    if (plugin) (void)plugin->Shutdown();
    if (run_instance && !plugin) run_instance->Close(bg);
    if (run_loader) (void)run_loader->Close(bg);
    if (meta_instance) meta_instance->Close(bg);
    if (meta_loader) (void)meta_loader->Close(bg);
  }
};

// The run proper; on success `reply` is filled.
std::optional<RunFailure> TestRun(AppPluginManager& m, const context::Context& c, const RunRequest& req,
                                  const std::string& path, const DumpBuffer& dump, RunReply& reply) {
  RunState st;
  st.c = c;
  std::vector<PluginLoaderOption> base;
  if (!m.CommonHostFunctions().empty()) base.push_back(WithHostFunctions(m.CommonHostFunctions()));
  if (m.SpecificFsAccess()) {
    base.push_back(WithManifestCallback(
        [fs_access = m.SpecificFsAccess()](const types::PluginInfo& r, wasm::plugin::Manifest& mf) -> global::Error {
          auto paths = fs_access(r);
          if (!paths.ok()) return paths.error();
          if (*paths) {
            for (const auto& [host, guest] : **paths) mf.allowed_paths[host] = guest;
          }
          return {};
        }));
  }
  types::PluginInfo record{.ID = 1, .Path = path, .Enabled = true};

  // Meta step.
  auto meta_loader = NewPluginLoader(base);
  if (!meta_loader.ok()) {
    return RunFailure{global::Errorf("failed to create meta plugin loader: %w", meta_loader.error()),
                      Fill("[ERROR]: Failed to initialize plugin loader: %s", meta_loader.error())};
  }
  st.meta_loader = std::move(*meta_loader);
  auto imports = ImportedHostFunctionNames(path);
  if (!imports.ok()) {
    return RunFailure{global::Errorf("failed to read plugin imports: %w", imports.error()),
                      Fill("[ERROR]: Failed to read plugin imports: %s", imports.error())};
  }
  auto meta_inst = st.meta_loader->InstanceFromPlugin(st.c, "", {}, DummyHostFunctionsFor(*imports), record);
  if (!meta_inst.ok()) {
    return RunFailure{global::Errorf("failed to create plugin instance for meta: %w", meta_inst.error()),
                      Fill("[ERROR]: Failed to create plugin instance: %s", meta_inst.error())};
  }
  st.meta_instance = *meta_inst;
  if (!st.meta_instance->FunctionExists("meta")) {
    return RunFailure{global::Errorf("function '%s' not found in plugin", "meta"),
                      "[ERROR]: Plugin does not export meta"};
  }
  auto [meta_ctx, release_meta] = instance::ComposeCallDeadline(st.c, instance::kDefaultCallTimeout);
  auto out = st.meta_instance->CallWithContext(meta_ctx, "meta", "");
  release_meta();
  if (out.error) {
    return RunFailure{global::Errorf("error calling plugin function '%s': %w", "meta", out.error),
                      Fill("[ERROR]: Failed to call meta: %s", out.error)};
  }
  types::PluginInfo parsed;
  if (auto err = rec::FromJSON(out.output, parsed)) {
    return RunFailure{global::Errorf("failed to unmarshal plugin meta: %w", err), "[ERROR]: Invalid meta response."};
  }
  parsed.ID = 1;
  parsed.Path = path;
  parsed.Enabled = true;
  auto confined = m.ConfinedFsAccess(parsed);
  if (!confined.ok()) {
    return RunFailure{global::Errorf("failed to sanitize fs write access paths: %w", confined.error()),
                      "[ERROR]: Invalid fsWriteAccess paths."};
  }
  parsed.Resources.FsWriteAccess = confined->value_or(FsAccessMap{});

  // Run step: the loader mounts only the sanitised write paths.
  std::vector<PluginLoaderOption> run_opts;
  if (!m.CommonHostFunctions().empty()) run_opts.push_back(WithHostFunctions(m.CommonHostFunctions()));
  run_opts.push_back(WithManifestCallback(
      [paths = parsed.Resources.FsWriteAccess](const types::PluginInfo&, wasm::plugin::Manifest& mf) {
        return MountPaths(paths, mf);
      }));
  auto run_loader = NewPluginLoader(std::move(run_opts));
  if (!run_loader.ok()) {
    return RunFailure{global::Errorf("failed to create plugin loader: %w", run_loader.error()),
                      Fill("[ERROR]: Failed to initialize plugin loader: %s", run_loader.error())};
  }
  st.run_loader = std::move(*run_loader);
  auto fns = m.SpecificHostFuncs()(parsed, SandboxRun{.sandbox = true, .dump = dump});
  if (!fns.ok()) {
    return RunFailure{global::Errorf("failed to get plugin specific host functions: %w", fns.error()),
                      Fill("[ERROR] Failed to setup host functions: %s", fns.error())};
  }
  auto run_inst = st.run_loader->InstanceFromPlugin(st.c, "", {}, *fns, parsed);
  if (!run_inst.ok()) {
    return RunFailure{global::Errorf("failed to create plugin instance: %w", run_inst.error()),
                      Fill("[ERROR]: Failed to create plugin instance: %s", run_inst.error())};
  }
  st.run_instance = *run_inst;
  const std::string init = req.Plugin.Config ? req.Plugin.Config->dump() : std::string("null");
  auto plugin = instance::NewPluginInstance(st.c, st.run_instance, instance::WrapPluginInfo(1, "sandbox", "sandbox", ""),
                                            {instance::WithInitData(init)});
  if (!plugin.ok()) {
    return RunFailure{global::Errorf("failed to create plugin wrapper instance: %w", plugin.error()),
                      Fill("[ERROR]: %s", plugin.error())};
  }
  st.plugin = std::move(*plugin);
  reply.Resp = st.plugin->HandleCommand(
      {.Name = req.Command.Name, .Params = req.Command.Params, .ForceRefresh = req.Command.ForceRefresh});
  return std::nullopt;
}

}  // namespace

void AppPluginManager::RouteTestRunMeta(web::Ctx& c) {
  MetaRequest req;
  if (!global::ReadJSON(c, req, {.skip_validation = true})) return;
  const auto& log = AppLog();
  if (req.Path.empty()) {
    return global::ReplyFail(c, log, global::kCodeInternal, "", global::Error::New("wasm file path cannot be empty"));
  }
  auto staged = StageFromPicker(req.Path);
  if (!staged.ok()) return global::ReplyFail(c, log, global::kCodeInternal, "", staged.error());
  StagedFile guard{staged->first, staged->second};
  auto meta = GetMetaByPath(staged->first, c.Context());
  if (!meta.ok()) return global::ReplyFail(c, log, global::kCodeInternal, "", meta.error());
  // The manifest shows the file as the developer chose it.
  meta->record.Path = fsbrowse::ResolveFullPath(req.Path);
  global::ReplyOK(c, MetaReply{.Meta = std::move(meta->record), .Functions = std::move(meta->functions)});
}

void AppPluginManager::RouteTestRun(web::Ctx& c) {
  // This run's own dump buffer: overlapping runs never see each other's
  // traffic.
  DumpBuffer dump = std::make_shared<std::string>();
  RunRequest req;
  if (!global::ReadJSON(c, req, {.skip_validation = true})) return;
  const auto& log = AppLog();
  if (req.Plugin.Path.empty()) {
    return global::ReplyFail(c, log, global::kCodeInternal, "", global::Error::New("wasm file path cannot be empty"));
  }
  if (req.Command.Name.empty()) {
    return global::ReplyFail(c, log, global::kCodeInternal, "[ERROR]: Missing command name.",
                             global::Error::New("command name cannot be empty"));
  }
  auto staged = StageFromPicker(req.Plugin.Path);
  if (!staged.ok()) {
    return global::ReplyFail(c, log, global::kCodeInternal,
                             Fill("[ERROR]: Failed to create plugin instance: %s", staged.error()),
                             global::Errorf("failed to create plugin instance for meta: %w", staged.error()));
  }
  StagedFile guard{staged->first, staged->second};
  RunReply reply;
  if (auto failure = TestRun(*this, c.Context(), req, staged->first, dump, reply)) {
    return global::ReplyFail(c, log, global::kCodeInternal, failure->message, failure->cause);
  }
  reply.HTTPLog = *dump;
  global::ReplyOK(c, reply);
}

void AppPluginManager::RouteSandboxCreate(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  EntryRequest req;
  if (!global::ReadJSON(c, req)) return;
  {
    std::lock_guard lock(SandboxMutex(uid));
    json::Value entries = Settings().Get(uid, kSandboxEntries);
    if (!entries.is_object()) entries = json::Value::object();
    entries[req.Key] = req.Value;
    if (auto err = Settings().Set(uid, kSandboxEntries, std::move(entries))) {
      global::ReplyFail(c, AppLog(), global::kCodeInternal, "Failed to save preset",
                        global::Errorf("failed to save sandbox entry: %w", err));
      return;
    }
  }
  (void)::ws::UserMsg{.UserIDs = {uid}, .SenderCtx = &c, .Event = "setting-changed"}.Send();
  global::ReplyOK(c, json::Value{{"key", req.Key}});
}

void AppPluginManager::RouteSandboxGet(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  EntryKeyRequest req;
  if (!global::ReadJSON(c, req)) return;
  json::Value entries = Settings().Get(uid, kSandboxEntries);
  if (!entries.is_object() || !entries.contains(req.Key)) {
    global::ReplyFail(c, AppLog(), global::kCodeNotFound, "Preset not found",
                      global::Error::New("preset not found"));
    return;
  }
  const json::Value& v = entries[req.Key];
  if (!v.is_string()) {
    global::ReplyFail(c, AppLog(), global::kCodeInternal, "Invalid preset value",
                      global::Error::New("preset value is not a string"));
    return;
  }
  global::ReplyOK(c, json::Value{{"key", req.Key}, {"value", v}});
}

void AppPluginManager::RouteSandboxRemove(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  EntryKeyRequest req;
  if (!global::ReadJSON(c, req)) return;
  {
    std::lock_guard lock(SandboxMutex(uid));
    json::Value entries = Settings().Get(uid, kSandboxEntries);
    if (!entries.is_object() || !entries.contains(req.Key)) {
      global::ReplyOK(c, json::Value{{"removed", false}});
      return;
    }
    entries.erase(req.Key);
    if (auto err = Settings().Set(uid, kSandboxEntries, std::move(entries))) {
      global::ReplyFail(c, AppLog(), global::kCodeInternal, "Failed to remove preset",
                        global::Errorf("failed to remove sandbox entry: %w", err));
      return;
    }
  }
  (void)::ws::UserMsg{.UserIDs = {uid}, .SenderCtx = &c, .Event = "setting-changed"}.Send();
  global::ReplyOK(c, json::Value{{"removed", true}});
}

global::Error AppPluginManager::MountTestRunRoutes(web::RouteGroup& group, web::RouteGroup& admin) {
  static constexpr web::Route<AppPluginManager> kAdminRoutes[] = {
      {"POST", "/plugins/testrun/meta", &AppPluginManager::RouteTestRunMeta},
      {"POST", "/plugins/testrun", &AppPluginManager::RouteTestRun},
  };
  // Sandbox entries: one user's changes run one at a time, so two saves
  // never overwrite each other's map.
  static constexpr web::Route<AppPluginManager> kRoutes[] = {
      {"POST", "/plugins/sandbox/entry/create", &AppPluginManager::RouteSandboxCreate},
      {"POST", "/plugins/sandbox/entry/get", &AppPluginManager::RouteSandboxGet},
      {"POST", "/plugins/sandbox/entry/remove", &AppPluginManager::RouteSandboxRemove},
  };
  if (auto err = web::Mount(admin, weak_from_this(), kAdminRoutes)) return err;
  return web::Mount(group, weak_from_this(), kRoutes);
}

}  // namespace pluginmgr
