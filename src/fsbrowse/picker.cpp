// The server-wide file picker: one root from the setting "filepicker.root".
#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "conf/config.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "files/files.hpp"
#include "files/server_paths.hpp"
#include "fsbrowse/fsbrowse.hpp"
#include "fsbrowse/keys.hpp"
#include "global/logging.hpp"
#include "fsbrowse/internal/log.hpp"
#include "global/readjson.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace fsbrowse {

// The picker of one server: its root, reopened when the setting changes.
// `own` names the picker's folder in the data directory while that is the
// root but has not been made yet: it is made when first needed.
struct PickerState {
  std::shared_mutex mu;
  std::shared_ptr<Root> root;
  std::string own;
};

global::Installed<PickerState> InstallPickerState() { return global::Install<PickerState>(); }

namespace {

PickerState& State() { return global::SlotOf<PickerState>().Get(); }

// The folder the picker keeps for itself inside the data directory.
constexpr std::string_view kOwnFolder = "filepicker";

// The same directory, as written or with links resolved.
bool SameDir(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (files::CleanPath(a) == files::CleanPath(b)) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Whether the stored root still holds the value it was given when its row
// was made: no administrator chose it.
bool NeverChanged(const conf::Config& core) {
  const std::string full = conf::CoreFullKey(fsbrowse::kFilePickerRoot.name);
  for (const conf::Setting& s : *core.Listing(0))
    if (s.UserID == 0 && (s.Key == full || s.Key == fsbrowse::kFilePickerRoot.name)) return s.Value == s.DefaultValue;
  return false;
}

}  // namespace

PickerRoot ChoosePickerRoot() {
  const conf::Config& core = conf::Instance(conf::kCoreAppID);
  const std::string path = core.MustString(0, fsbrowse::kFilePickerRoot.name);
  const std::string data = files::AppDataBaseDir();
  // The data directory holds the server's own files: the picker never
  // serves it, and its default (made from the working directory) would
  // make a folder beside whichever data directory is in use.
  if (data.empty()) return {.path = path, .own = false};
  const std::string own = files::AppDataDir(kOwnFolder);
  if (NeverChanged(core) || SameDir(path, data) || SameDir(path, own)) return {.path = own, .own = true};
  return {.path = path, .own = false};
}

namespace {

// Creates and opens a root. A value that cannot serve (a path that cannot
// be made, a file) leaves the browser off, logged, until the setting is
// saved again: one bad setting must not stop the server, and the browser
// never runs unconfined. The picker's own folder is private to the server's
// account.
std::shared_ptr<Root> OpenRoot(const PickerRoot& choice) {
  const std::string& path = choice.path;
  if (auto err = files::MkdirAll(path, choice.own ? 0700 : 0777)) {
    Log().Errorf("Failed to create folder for filepicker root at '%s':%v; the file browser is off until %s is set "
                 "to a usable directory",
                 path, err, fsbrowse::kFilePickerRoot.name);
    return nullptr;
  }
  auto root = Root::Open(path);
  if (!root.ok()) {
    Log().Errorf("Failed to open filepicker root at '%s':%v; the file browser is off until %s is set to a usable "
                 "directory",
                 path, root.error(), fsbrowse::kFilePickerRoot.name);
    return nullptr;
  }
  return *root;
}

// Installs the root the setting asks for (under the write lock): a folder
// of the picker's own is handed out to users, and opened now only when it
// exists; otherwise the first request makes it.
void Reopen() {
  const PickerRoot choice = ChoosePickerRoot();
  std::unique_lock lock(State().mu);
  State().root.reset();
  State().own.clear();
  if (choice.own) {
    files::AddUserArea(choice.path, /*whole=*/true);
    struct stat st {};
    if (::stat(choice.path.c_str(), &st) != 0) {
      State().own = choice.path;
      Log().Infof("File browser constrained to root:%s (made when first used)", choice.path);
      return;
    }
  }
  State().root = OpenRoot(choice);
  if (State().root) Log().Infof("File browser constrained to root:%s", State().root->Path());
}

// Makes and opens the picker's own folder when a request first needs it.
void OpenWhenNeeded() {
  {
    std::shared_lock lock(State().mu);
    if (State().root || State().own.empty()) return;
  }
  std::unique_lock lock(State().mu);
  if (State().root || State().own.empty()) return;
  State().root = OpenRoot({.path = std::exchange(State().own, {}), .own = true});
}

void Fail(web::Ctx& c, std::string_view sentence) { c.SendJSON(global::FailBody(0, std::string(sentence))); }

void ListRoute(web::Ctx& c) {
  OpenWhenNeeded();
  std::shared_lock lock(State().mu);
  ListDirRequest req;
  if (!global::ReadJSON(c, req)) return;
  if (!State().root) return Fail(c, "File system root not initialized");
  auto resp = ListDir(*State().root, req.Path, req.Filter, req.Extensions);
  if (!resp.ok()) return Fail(c, resp.error().Text());
  global::ReplyOK(c, *resp);
}

void FilesRoute(web::Ctx& c) {
  OpenWhenNeeded();
  std::shared_lock lock(State().mu);
  FilesRequest req;
  if (!global::ReadJSON(c, req)) return;
  if (!State().root) return Fail(c, "File system root not initialized");
  const int max = req.Max > kDefaultMaxFiles * 50 ? kDefaultMaxFiles * 50 : static_cast<int>(std::max<std::int64_t>(req.Max, 0));
  auto res = ListFiles(*State().root, req.Path, max);
  if (!res.ok()) return Fail(c, res.error().Text());
  global::ReplyOK(c, FilesResponse{.Path = res->path, .Files = std::move(res->files), .Truncated = res->truncated});
}

// ".." cannot climb above the root: the path is cleaned as if the root were "/".
std::string RootedRel(std::string_view browse) {
  std::string rel = CleanBrowseRel(browse);
  if (rel == ".") return rel;
  std::string clean = files::CleanPath("/" + rel);
  return clean == "/" ? "." : clean.substr(1);
}

// Below the signed-in group.
constexpr web::Route<> kRoutes[] = {
    {"POST", "/fsbrowse/list", &ListRoute},
    {"POST", "/fsbrowse/files", &FilesRoute},
};

}  // namespace

void SetPickerRoot(std::shared_ptr<Root> root) {
  std::unique_lock lock(State().mu);
  State().root = std::move(root);
  State().own.clear();
}

global::Error RegisterRoutes(web::RouteGroup& api) {
  events::Default().Subscribe<events::SettingChanged>([](const events::SettingChanged& e) {
    if (e.Key != conf::CoreFullKey(fsbrowse::kFilePickerRoot.name)) return;
    Reopen();
  });
  Reopen();
  return AddRoutes(api);
}

global::Error AddRoutes(web::RouteGroup& api) { return web::Mount(api, kRoutes); }

std::string ResolveFullPath(std::string_view browse) {
  OpenWhenNeeded();
  std::shared_lock lock(State().mu);
  if (!State().root) return std::string(browse);
  std::string rel = RootedRel(browse);
  if (rel == ".") return State().root->Path();
  return files::JoinPath({State().root->Path(), rel});
}

global::Result<files::UniqueFd> OpenInPicker(std::string_view browse, int flags) {
  OpenWhenNeeded();
  std::shared_lock lock(State().mu);
  if (!State().root) return global::Error::New("File system root not initialized");
  return State().root->OpenAt(RootedRel(browse), flags);
}

}  // namespace fsbrowse
