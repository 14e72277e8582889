#pragma once
// The agents app's file routes under its API prefix, for every signed-in
// user: directory listing inside the browse scope and on the user's
// machines, a workspace's file list, uploads into a workspace, image
// previews from it and its context files.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "apps/agents/browse_files.hpp"
#include "apps/agents/store.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"

namespace agents {

/// Called after every stored upload whose query names a task of the user
/// in that workspace: (context, user, task, workspace, stored name relative
/// to the workspace, content). Change tracking records the new file.
using UploadRecorder = std::function<void(const context::Context&, std::uint64_t, const std::string&,
                                          const std::string&, const std::string&, const std::string&)>;

class FsRoutes {
 public:
  explicit FsRoutes(Store* store) : store_(store) {}
  /// Names the acting user of a request (the external API's key owner);
  /// the cookie session's user until set. Set before the routes serve.
  void SetUserOf(std::function<std::uint64_t(web::Ctx&)> user) { user_of_ = std::move(user); }
  /// Mounts the seven routes; requests after `self` ended write nothing.
  static global::Error Mount(web::RouteGroup& api, const std::shared_ptr<FsRoutes>& self);
  /// Installs the recorder of uploads (change tracking fills it); safe
  /// while requests run.
  void SetUploadRecorder(UploadRecorder r) {
    std::lock_guard lock(record_mu_);
    record_ = std::move(r);
  }

  void List(web::Ctx& c);
  void RemoteList(web::Ctx& c);
  void Files(web::Ctx& c);
  void Upload(web::Ctx& c);
  void Preview(web::Ctx& c);
  void ContextPreview(web::Ctx& c);
  void ContextFiles(web::Ctx& c);

 private:
  std::uint64_t User(web::Ctx& c) const;
  Store* store_;
  MachineHomes homes_;
  std::mutex record_mu_;
  UploadRecorder record_;
  std::function<std::uint64_t(web::Ctx&)> user_of_;
};

}  // namespace agents
