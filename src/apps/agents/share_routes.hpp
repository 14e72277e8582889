#pragma once
// Download links put to use: the "create_download_link" tool, the notice
// that a link is ready, the public download route and the user's list and
// revoke routes.
//
//   app.ToolRegistry().Register(std::make_shared<ShareTool>(svc, notifier));
//   ShareRoutes::Mount(*groups.api, *groups.pubrest, routes);

#include <memory>
#include <string>

#include "agentcore/tools.hpp"
#include "apps/agents/share.hpp"
#include "web/app.hpp"

namespace agents {

class DesktopNotifier;

/// "2026-03-01 14:05 UTC".
std::string ShareExpiryText(const global::Time& t);
/// The tool's answer: the link, the note on path-only links, size and digest.
std::string ShareResultText(const SharedLink& link);
/// "Download link ready" to the user's browsers and the feed sink.
void NotifyShareReady(const DesktopNotifier& n, std::uint64_t user, const std::string& session,
                      const SharedLink& link);

class ShareTool final : public agentcore::Tool, public agentcore::DefaultPolicyProvider {
 public:
  ShareTool(std::shared_ptr<const ShareService> svc, std::shared_ptr<DesktopNotifier> notifier)
      : svc_(std::move(svc)), notifier_(std::move(notifier)) {}
  std::string Description() const override;
  global::Result<agentcore::ToolResult> Execute(const context::Context& c,
                                                const agentcore::ToolRequest& req) const override;
  std::string InputSchema() const override;
  bool IsConcurrencySafe() const override { return true; }
  std::string Name() const override { return "create_download_link"; }
  agentcore::PolicyMode DefaultPolicy() const override { return "ask"; }

 private:
  std::shared_ptr<const ShareService> svc_;
  std::shared_ptr<DesktopNotifier> notifier_;
};

class ShareRoutes {
 public:
  explicit ShareRoutes(std::shared_ptr<const ShareService> svc) : svc_(std::move(svc)) {}
  /// GET /share/{token}[/{filename}] on `pubrest`; GET /shares and POST
  /// /shares/revoke/{id} on `api`.
  static global::Error Mount(web::RouteGroup& api, web::RouteGroup& pubrest, const std::shared_ptr<ShareRoutes>& self);
  void Serve(web::Ctx& c);
  void List(web::Ctx& c);
  void Revoke(web::Ctx& c);

 private:
  std::shared_ptr<const ShareService> svc_;
};

}  // namespace agents
