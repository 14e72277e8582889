// Installing, updating and removing plugins: the manifest read, the
// preparation and its confirmation, the update with eviction, the removal,
// the capability delta and the install routes.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "db/store.hpp"
#include "events/bus.hpp"
#include "files/confined.hpp"
#include "files/files.hpp"
#include "fsbrowse/fsbrowse.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/random.hpp"
#include "global/readjson.hpp"
#include "global/validate.hpp"
#include "pluginmgr/artifacts/artifacts.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "session/session.hpp"
#include "wasm/binary.hpp"
#include "web/routes.hpp"
#include "ws/ws.hpp"

namespace pluginmgr {

namespace fs = std::filesystem;

namespace {

/// The largest plugin file read or staged.
constexpr std::uint64_t kMaxPluginFileBytes = std::uint64_t{256} << 20;
/// Prepared installs kept per user; the oldest goes first.
constexpr std::size_t kMaxPendingPerUser = 8;
constexpr std::size_t kMaxPending = 256;
constexpr const char* kStagingDir = ".staging";

constexpr const char* kMetaFailed = "Failed to load meta data from plugin. Make sure the plugin isn't corrupted.";

global::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return global::Errorf("open %s: %s", path, std::strerror(errno));
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
  if (size > kMaxPluginFileBytes) return global::Errorf("%s: file too large", path);
  in.seekg(0);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  if (!in) return global::Errorf("read %s: %s", path, std::strerror(errno));
  return bytes;
}

void RemoveDirQuietly(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

void PreparedInstall::Describe(rec::Record<PreparedInstall>& r) {
  r.Name("pluginmgr.PreparedInstall");
  r.Field("NewPlugin", &PreparedInstall::NewPlugin).Json("newPlugin");
  r.Field("OldPlugin", &PreparedInstall::OldPlugin).Json("oldPlugin").OmitEmpty();
}

void CapabilityDelta::Describe(rec::Record<CapabilityDelta>& r) {
  r.Name("pluginmgr.CapabilityDelta");
  r.Field("AddedNetworkTargets", &CapabilityDelta::AddedNetworkTargets).Json("addedNetworkTargets").OmitEmpty();
  r.Field("AddedFsWritePaths", &CapabilityDelta::AddedFsWritePaths).Json("addedFsWritePaths").OmitEmpty();
  r.Field("AddedSecretGrants", &CapabilityDelta::AddedSecretGrants).Json("addedSecretGrants").OmitEmpty();
  r.Field("AddedMarketData", &CapabilityDelta::AddedMarketData).Json("addedMarketData").OmitEmpty();
}

bool CapabilityDelta::IsEmpty() const {
  return AddedNetworkTargets.empty() && AddedFsWritePaths.empty() && AddedSecretGrants.empty() && !AddedMarketData;
}

CapabilityDelta ComputeCapabilityDelta(const types::ResourceAccess& installed, const types::ResourceAccess& next) {
  CapabilityDelta d;
  std::set<std::string> patterns;
  for (const auto& t : installed.AllowedNetworkTargets) patterns.insert(t.Pattern);
  for (const auto& t : next.AllowedNetworkTargets) {
    if (!patterns.count(t.Pattern)) d.AddedNetworkTargets.push_back(t);
  }
  std::set<std::string> guests;
  for (const auto& [host, guest] : installed.FsWriteAccess) guests.insert(guest);
  for (const auto& [host, guest] : next.FsWriteAccess) {
    if (!guests.count(guest)) d.AddedFsWritePaths.push_back(guest);
  }
  d.AddedMarketData = next.MarketData && !installed.MarketData;
  std::set<std::string> grants;
  for (const auto& g : installed.SecretGrants) grants.insert(global::Sprintf("%d:%s", g.ConnectionID, g.Field));
  for (const auto& g : next.SecretGrants) {
    std::string key = global::Sprintf("%d:%s", g.ConnectionID, g.Field);
    if (!grants.count(key)) d.AddedSecretGrants.push_back(std::move(key));
  }
  return d;
}

// ---- the manifest ----

global::Result<PluginMeta> AppPluginManager::GetMetaByPath(const std::string& path, const context::Context& c) const {
  auto loader = NewPluginLoader();
  if (!loader.ok()) return global::Errorf("failed to create plugin loader: %w", loader.error());
  // Closing needs no caller: it goes on after a hang-up.
  const context::Context bg = context::Background();
  types::PluginInfo transient{.ID = 1, .Path = path, .Enabled = true};
  auto imports = ImportedHostFunctionNames(path);
  if (!imports.ok()) {
    (void)(*loader)->Close(bg);
    return global::Errorf("failed to read plugin imports: %w", imports.error());
  }
  auto safe = (*loader)->InstanceFromPlugin(c, "", {}, DummyHostFunctionsFor(*imports), transient);
  if (!safe.ok()) {
    (void)(*loader)->Close(bg);
    return global::Errorf("failed to create plugin instance: %w", safe.error());
  }
  struct Closer {
    std::shared_ptr<instance::SafePlugin> inst;
    PluginLoader* loader;
    context::Context c;
    ~Closer() {
      inst->Close(c);
      (void)loader->Close(c);
    }
  } closer{*safe, loader->get(), bg};

  if (!(*safe)->FunctionExists("meta")) return global::Errorf("function '%s' not found in plugin", "meta");
  auto [call_ctx, release] = instance::ComposeCallDeadline(c, instance::kDefaultCallTimeout);
  auto out = (*safe)->CallWithContext(call_ctx, "meta", "");
  release();
  if (out.error) return global::Errorf("error calling plugin function '%s': %w", "meta", out.error);
  PluginMeta meta;
  if (auto err = rec::FromJSON(out.output, meta.record)) {
    return global::Errorf("failed to unmarshal plugin meta: %w", err);
  }
  auto confined = ConfinedFsAccess(meta.record);
  if (!confined.ok()) return global::Errorf("failed to sanitize fs write access paths: %w", confined.error());
  meta.record.Resources.FsWriteAccess = confined->value_or(FsAccessMap{});
  auto bytes = ReadWhole(path);
  if (!bytes.ok()) return global::Errorf("failed to read plugin exports: %w", bytes.error());
  auto surface = wasm::ReadSurface(*bytes);
  if (!surface.ok()) return global::Errorf("failed to read plugin exports: %w", surface.error());
  for (const auto& e : surface->exports) {
    if (e.kind == wasm::ExternKind::kFunction) meta.functions.push_back(e.name);
  }
  return meta;
}

global::Result<PreparedInstall> AppPluginManager::PrepareInstallFromPath(const std::string& path,
                                                                         const std::string& install_source,
                                                                         const std::string& source_repo_url,
                                                                         const context::Context& c) const {
  auto fail = [](int code, const char* message, global::Error cause) {
    return global::NewExtError(code, std::move(cause), message).ToError();
  };
  auto meta = GetMetaByPath(path, c);
  if (!meta.ok()) {
    return fail(global::kCodeInvalidInput, kMetaFailed, global::Errorf("failed to get plugin metadata: %w", meta.error()));
  }
  types::PluginInfo& record = meta->record;
  if (record.AppID != app_id_) {
    return fail(global::kCodeInvalidInput, "This plugin can't be installed because it is not compatible with this app.",
                global::Errorf("plugin reports non-matching appid '%s'", record.AppID));
  }
  auto spec = std::find_if(specs_.begin(), specs_.end(),
                           [&](const PluginSpec& s) { return s.Category == record.Category; });
  if (spec == specs_.end()) {
    return fail(global::kCodeInvalidInput, "This plugin can't be installed because its category is not supported.",
                global::Errorf("no spec found for category %s", record.Category));
  }
  for (const auto& fn : spec->ExportedFunctions) {
    if (std::find(meta->functions.begin(), meta->functions.end(), fn.Name) == meta->functions.end()) {
      return fail(global::kCodeInvalidInput,
                  "This plugin can't be installed because it is missing one or more required functions.",
                  global::Errorf("plugin is missing function %s", fn.Name));
    }
  }
  record.Path = path;
  record.InstallSource = install_source;
  record.SourceRepoURL = source_repo_url;
  PreparedInstall out{.NewPlugin = record};
  auto existing = GetPluginInfo(record.PluginID);
  if (existing.ok()) {
    out.OldPlugin = std::move(*existing);
  } else if (!existing.error().Is(global::errs::kNotFound)) {
    return fail(global::kCodeInternal, "Failed to check for existing plugin.",
                global::Errorf("failed to query for existing plugin: %w", existing.error()));
  }
  return out;
}

global::Result<bool> AppPluginManager::ApplyInstall(types::PluginInfo record) {
  if (auto err = CheckPluginID(record.PluginID)) return err;
  auto h = db::MainDB();
  if (!h) return global::Errorf("failed to query for existing plugin: %w", global::Error::New("main database not open"));
  std::lock_guard install_lock(InstallMutex());
  auto existing = h.First<types::PluginInfo>("plugin_id = ?", {record.PluginID});
  if (!existing.ok() && !existing.error().Is(global::errs::kNotFound)) {
    return global::Errorf("failed to query for existing plugin: %w", existing.error());
  }
  const std::string dirname = cfg_->Get(0, kDirname);
  const std::string dir = files::AppDataDir(app_id_, {dirname, record.PluginID});
  if (auto err = files::EnsureAppDir(app_id_, {dirname, record.PluginID})) {
    return global::Errorf("failed to create plugin directory: %w", err);
  }
  const std::string dest = (fs::path(dir) / fs::path(record.Path).filename()).string();
  auto copy = [&]() -> global::Error {
    std::error_code ec;
    if (fs::weakly_canonical(record.Path, ec) == fs::weakly_canonical(dest, ec)) return {};
    fs::copy_file(record.Path, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return global::Error::New(ec.message());
    fs::permissions(dest, fs::status(record.Path, ec).permissions(), ec);
    return {};
  };
  if (!existing.ok()) {
    if (auto err = copy()) return global::Errorf("failed to copy plugin file: %w", err);
    record.ID = 0;
    record.Path = dest;
    record.Enabled = true;
    if (auto err = h.Insert(record)) return global::Errorf("failed to save plugin info to database: %w", err);
    events::Default().Publish(events::PluginInstalled{
        .ID = record.ID, .PluginID = record.PluginID, .AppID = record.AppID, .Category = record.Category});
    return true;
  }
  if (auto err = copy()) return global::Errorf("failed to copy new plugin file: %w", err);
  record.ID = existing->ID;
  record.Enabled = existing->Enabled;
  record.Path = dest;
  if (auto err = h.Save(record)) return global::Errorf("failed to save plugin info to database: %w", err);
  if (!existing->Path.empty() && existing->Path != dest) {
    std::error_code ec;
    fs::remove(existing->Path, ec);
    if (ec) {
      global::NewExtError(global::kCodeInternal,
                          global::Errorf("failed to remove old plugin file: %w", global::Error::New(ec.message())),
                          "Failed to remove old plugin file.")
          .LogTo(app_log_);
    }
  }
  if (loader_) loader_->Remove(record.PluginID);
  events::Default().Publish(events::PluginUpdated{
      .ID = record.ID, .PluginID = record.PluginID, .AppID = record.AppID, .Category = record.Category});
  return false;
}

// ---- prepared installs ----

void AppPluginManager::RememberPrepared(std::uint64_t user_id, const std::string& path,
                                        const std::string& install_source, const std::string& source_repo_url,
                                        const std::string& cleanup_dir) {
  std::vector<std::string> dropped;
  {
    std::lock_guard lock(pending_mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->user_id == user_id && it->path == path) {
        if (it->cleanup_dir != cleanup_dir) dropped.push_back(it->cleanup_dir);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    const auto mine = std::count_if(pending_.begin(), pending_.end(),
                                    [&](const Pending& p) { return p.user_id == user_id; });
    if (static_cast<std::size_t>(mine) >= kMaxPendingPerUser) {
      auto oldest = std::find_if(pending_.begin(), pending_.end(),
                                 [&](const Pending& p) { return p.user_id == user_id; });
      dropped.push_back(oldest->cleanup_dir);
      pending_.erase(oldest);
    }
    if (pending_.size() >= kMaxPending) {
      dropped.push_back(pending_.front().cleanup_dir);
      pending_.erase(pending_.begin());
    }
    pending_.push_back({.user_id = user_id,
                        .path = path,
                        .install_source = install_source,
                        .source_repo_url = source_repo_url,
                        .cleanup_dir = cleanup_dir});
  }
  for (const auto& d : dropped) RemoveDirQuietly(d);
}

std::optional<AppPluginManager::Pending> AppPluginManager::FindPrepared(std::uint64_t user_id,
                                                                        const std::string& path) {
  std::lock_guard lock(pending_mu_);
  for (const auto& p : pending_) {
    if (p.user_id == user_id && p.path == path) return p;
  }
  return std::nullopt;
}

void AppPluginManager::ForgetPrepared(std::uint64_t user_id, const std::string& path) {
  std::string dir;
  {
    std::lock_guard lock(pending_mu_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->user_id == user_id && it->path == path) {
        dir = it->cleanup_dir;
        pending_.erase(it);
        break;
      }
    }
  }
  RemoveDirQuietly(dir);
}

global::Result<std::pair<std::string, std::string>> AppPluginManager::StageFromPicker(
    const std::string& browse) const {
  auto src = fsbrowse::OpenInPicker(browse, O_RDONLY | O_CLOEXEC);
  if (!src.ok()) return global::Errorf("failed to open plugin file: %w", src.error());
  std::string name = fs::path(browse).filename().string();
  if (name.empty() || name == "." || name == "..") name = "plugin.wasm";
  auto token = global::GenerateRandomHexE(12);
  if (!token.ok()) return token.error();
  const std::string dirname = cfg_->Get(0, kDirname);
  if (auto err = files::EnsureAppDir(app_id_, {dirname, kStagingDir, *token})) {
    return global::Errorf("failed to create staging directory: %w", err);
  }
  const std::string dir = files::AppDataDir(app_id_, {dirname, kStagingDir, *token});
  const std::string dest = (fs::path(dir) / name).string();
  files::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (out.Get() < 0) {
    RemoveDirQuietly(dir);
    return global::Errorf("failed to stage plugin file: %s", std::strerror(errno));
  }
  char buf[1 << 16];
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(src->Get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      RemoveDirQuietly(dir);
      return global::Errorf("failed to read plugin file: %s", std::strerror(errno));
    }
    total += static_cast<std::uint64_t>(n);
    if (total > kMaxPluginFileBytes) {
      RemoveDirQuietly(dir);
      return global::Error::New("plugin file is too large");
    }
    if (::write(out.Get(), buf, static_cast<std::size_t>(n)) != n) {
      RemoveDirQuietly(dir);
      return global::Errorf("failed to stage plugin file: %s", std::strerror(errno));
    }
  }
  return std::make_pair(dest, dir);
}

// ---- routes ----

namespace {

struct InstallRequest {
  std::string Path;
  static void Describe(rec::Record<InstallRequest>& r) {
    r.Name("pluginmgr.installRequest");
    r.Field("Path", &InstallRequest::Path).Json("path");
  }
};

struct DeleteRequest {
  std::string PluginID;
  static void Describe(rec::Record<DeleteRequest>& r) {
    r.Name("pluginmgr.deleteRequest");
    r.Field("PluginID", &DeleteRequest::PluginID).Json("pluginId");
  }
};

void Push(web::Ctx& c, const char* event, json::Value data = nullptr) {
  const std::uint64_t uid = session::GetUserID(c);
  if (uid == 0) return;
  (void)::ws::UserMsg{.UserIDs = {uid}, .SenderCtx = &c, .Event = event, .Data = std::move(data)}.Send();
}

/// Whether `dir` lies strictly below `root` once both are resolved.
bool StrictlyBelow(const std::string& root, const std::string& dir) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path d = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  auto rel = d.lexically_relative(r);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

}  // namespace

void AppPluginManager::RouteInstall(web::Ctx& c) {
  InstallRequest req;
  if (!global::ReadJSON(c, req, {.skip_validation = true})) return;
  auto staged = StageFromPicker(req.Path);
  if (!staged.ok()) {
    global::ReplyFail(c, AppLog(), global::kCodeInvalidInput, kMetaFailed,
                      global::Errorf("failed to get plugin metadata: %w", staged.error()));
    return;
  }
  auto prepared = PrepareInstallFromPath(staged->first, "local", "", c.Context());
  if (!prepared.ok()) {
    std::error_code ec;
    fs::remove_all(staged->second, ec);
    global::ReplyWith(global::ToExtError(prepared.error()).LogTo(AppLog()), c);
    return;
  }
  RememberPrepared(session::GetUserID(c), staged->first, "local", "", staged->second);
  global::ReplyOK(c, *prepared);
}

void AppPluginManager::RouteInstallConfirm(web::Ctx& c) {
  types::PluginInfo record;
  if (!global::ReadJSON(c, record)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto pending = FindPrepared(uid, record.Path);
  if (!pending) {
    global::ReplyFail(c, AppLog(), global::kCodeInvalidInput, kMetaFailed,
                      global::Errorf("path '%s' was not prepared for this user", record.Path));
    return;
  }
  // A data artifact runs its category's hook instead of installing a file.
  if (record.AppID == AppID() && IsDataArtifactCategory(record.Category, record.AppID)) {
    if (auto err = ApplyDataArtifact(record.Category, record.AppID, c.Context(), uid, pending->path); err) {
      global::ReplyFail(c, AppLog(), global::kCodeInternal, "Failed to install data artifact.", err);
      return;
    }
    ForgetPrepared(uid, record.Path);
    global::ReplyOK(c);
    return;
  }
  auto meta = GetMetaByPath(record.Path, c.Context());
  if (!meta.ok()) {
    global::ReplyFail(c, AppLog(), global::kCodeInvalidInput, kMetaFailed, meta.error());
    return;
  }
  const auto& file = meta->record;
  const char* differs = file.PluginID != record.PluginID ? "pluginId"
                        : file.AppID != record.AppID     ? "appId"
                        : file.Category != record.Category ? "category"
                                                           : nullptr;
  if (differs != nullptr) {
    global::ReplyFail(c, AppLog(), global::kCodeInvalidInput, kMetaFailed,
                      global::Errorf("the record's %s differs from the plugin file", differs));
    return;
  }
  // Only what the file declares is installed, and the source is the one
  // the preparation saw.
  record.Resources = file.Resources;
  record.InstallSource = pending->install_source;
  record.SourceRepoURL = pending->source_repo_url;
  auto is_new = ApplyInstall(record);
  if (!is_new.ok()) {
    global::ReplyFail(c, AppLog(), global::kCodeInternal, "Failed to install plugin.", is_new.error());
    return;
  }
  ForgetPrepared(uid, record.Path);
  Push(c, *is_new ? "plugin-installed" : "plugin-updated");
  global::ReplyOK(c);
}

void AppPluginManager::RouteDelete(web::Ctx& c) {
  DeleteRequest req;
  if (!global::ReadJSON(c, req, {.skip_validation = true})) return;
  auto h = db::MainDB();
  auto record = h ? h.First<types::PluginInfo>("plugin_id = ?", {req.PluginID})
                  : global::Result<types::PluginInfo>(global::Error::New("main database not open"));
  if (!record.ok()) {
    if (record.error().Is(global::errs::kNotFound)) {
      global::ReplyFail(c, AppLog(), global::kCodeNotFound,
                        global::Sprintf("Plugin with ID %s not found", req.PluginID), record.error());
    } else {
      global::ReplyFail(c, AppLog(), global::kCodeInternal, "Failed to fetch plugin", record.error());
    }
    return;
  }
  if (!record->Path.empty()) {
    const std::string dir = fs::path(record->Path).parent_path().string();
    if (!StrictlyBelow(PluginRoot(), dir)) {
      AppLog().Warnf("Failed to delete plugin directory: %s, error: %v", dir,
                     global::Error::New("not inside the app's plugin directory"));
    } else {
      std::error_code ec;
      fs::remove_all(dir, ec);
      if (ec) AppLog().Warnf("Failed to delete plugin directory: %s, error: %v", dir, ec.message());
    }
  }
  if (auto n = h.Delete(*record); !n.ok()) {
    global::ReplyFail(c, AppLog(), global::kCodeInternal, "Failed to delete plugin from database", n.error());
    return;
  }
  events::Default().Publish(events::PluginDeleted{
      .ID = record->ID, .PluginID = req.PluginID, .AppID = record->AppID, .Category = record->Category});
  Push(c, "plugin-uninstalled", json::Value{{"pluginId", req.PluginID}});
  global::ReplyOK(c);
}

void AppPluginManager::RouteConfig(web::Ctx& c) {
  json::Value data{{"paths", {{"plugins", PluginRoot() + "/"}}},
                   {"plugins", {{"templatePath", Settings().Get(0, kTemplatePath)}}}};
  global::ReplyOK(c, data);
}

global::Error AppPluginManager::MountInstallRoutes(web::RouteGroup& group, web::RouteGroup& admin) {
  static constexpr web::Route<AppPluginManager> kAdminRoutes[] = {
      {"POST", "/plugins/install", &AppPluginManager::RouteInstall},
      {"POST", "/plugins/install/confirm", &AppPluginManager::RouteInstallConfirm},
      {"POST", "/plugins/delete", &AppPluginManager::RouteDelete},
  };
  static constexpr web::Route<AppPluginManager> kRoutes[] = {
      {"GET", "/plugins/config", &AppPluginManager::RouteConfig},
  };
  if (auto err = web::Mount(admin, weak_from_this(), kAdminRoutes)) return err;
  return web::Mount(group, weak_from_this(), kRoutes);
}

}  // namespace pluginmgr
