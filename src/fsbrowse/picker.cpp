// The server-wide file picker: one root from the setting "filepicker.root".
#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>

#include "conf/config.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "files/files.hpp"
#include "fsbrowse/fsbrowse.hpp"
#include "fsbrowse/keys.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"

namespace fsbrowse {

// The picker of one server: its root, reopened when the setting changes.
struct PickerState {
  std::shared_mutex mu;
  std::shared_ptr<Root> root;
};

global::Installed<PickerState> InstallPickerState() { return global::Install<PickerState>(); }

namespace {

PickerState& State() { return global::SlotOf<PickerState>().Get(); }

// Creates and opens the configured root. A value that cannot serve (a path
// that cannot be made, a file) leaves the browser off, logged, until the
// setting is saved again: one bad setting must not stop the server, and
// the browser never runs unconfined.
std::shared_ptr<Root> OpenConfiguredRoot() {
  const std::string path = conf::Instance(conf::kCoreAppID).MustString(0, fsbrowse::kFilePickerRoot.name);
  if (auto err = files::MkdirAll(path, 0777)) {
    logging::Errorf("Failed to create folder for filepicker root at '%s':%v; the file browser is off until %s is set "
                    "to a usable directory",
                    path, err, fsbrowse::kFilePickerRoot.name);
    return nullptr;
  }
  auto root = Root::Open(path);
  if (!root.ok()) {
    logging::Errorf("Failed to open filepicker root at '%s':%v; the file browser is off until %s is set to a usable "
                    "directory",
                    path, root.error(), fsbrowse::kFilePickerRoot.name);
    return nullptr;
  }
  return *root;
}

void Fail(web::Ctx& c, std::string_view sentence) { c.SendJSON(global::FailBody(0, std::string(sentence))); }

void ListRoute(web::Ctx& c) {
  std::shared_lock lock(State().mu);
  ListDirRequest req;
  if (!global::ReadJSON(c, req)) return;
  if (!State().root) return Fail(c, "File system root not initialized");
  auto resp = ListDir(*State().root, req.Path, req.Filter, req.Extensions);
  if (!resp.ok()) return Fail(c, resp.error().Text());
  global::ReplyOK(c, *resp);
}

void FilesRoute(web::Ctx& c) {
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
}

global::Error RegisterRoutes(web::RouteGroup& api) {
  events::Default().Subscribe<events::SettingChanged>([](const events::SettingChanged& e) {
    if (e.Key != conf::CoreFullKey(fsbrowse::kFilePickerRoot.name)) return;
    std::unique_lock lock(State().mu);
    State().root.reset();
    State().root = OpenConfiguredRoot();
  });
  auto root = OpenConfiguredRoot();
  if (root) logging::Infof("File browser constrained to root:%s", root->Path());
  SetPickerRoot(std::move(root));
  return AddRoutes(api);
}

global::Error AddRoutes(web::RouteGroup& api) { return web::Mount(api, kRoutes); }

std::string ResolveFullPath(std::string_view browse) {
  std::shared_lock lock(State().mu);
  if (!State().root) return std::string(browse);
  std::string rel = RootedRel(browse);
  if (rel == ".") return State().root->Path();
  return files::JoinPath({State().root->Path(), rel});
}

global::Result<files::UniqueFd> OpenInPicker(std::string_view browse, int flags) {
  std::shared_lock lock(State().mu);
  if (!State().root) return global::Error::New("File system root not initialized");
  return State().root->OpenAt(RootedRel(browse), flags);
}

}  // namespace fsbrowse
