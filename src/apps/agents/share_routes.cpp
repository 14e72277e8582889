// The download-link tool, its notice and the routes over the service.

#include "apps/agents/share_routes.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "apps/agents/internal/log.hpp"
#include "apps/agents/plugin_tools.hpp"
#include "codec/disposition.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace agents {

using internal::Log;

std::string ShareExpiryText(const global::Time& t) { return t.UTC().Format("2006-01-02 15:04") + " UTC"; }

std::string ShareResultText(const SharedLink& link) {
  std::string out = global::Sprintf("Download link (expires %s): %s", ShareExpiryText(link.ExpiresAt), link.URL);
  if (!link.Absolute)
    out += "\nNo public base URL is configured, so the link is path-only. Set the agents 'Public base URL' setting "
           "to this instance's internet-reachable address to hand out complete links.";
  out += global::Sprintf("\nSize: %s · sha256: %s", HumanBytes(link.Size), link.SHA256);
  return out;
}

void NotifyShareReady(const DesktopNotifier& n, std::uint64_t user, const std::string& session,
                      const SharedLink& link) {
  n.Notify(user, "Download link ready",
           global::Sprintf("%s — link expires %s", link.Filename, ShareExpiryText(link.ExpiresAt)), session);
}

std::string ShareTool::Description() const {
  return "Create a time-limited public download link for a file in the workspace or a mounted project root (a "
         "built APK, a zip archive, a report, ...). The link downloads without login and stops working at its "
         "expiry. Use it when the user wants to fetch a generated artifact on another device, e.g. install an APK "
         "on their phone.";
}

std::string ShareTool::InputSchema() const {
  return R"({
  "type": "object",
  "properties": {
    "path": {
      "type": "string",
      "description": "File path — relative to the workspace, or absolute under any mounted project root"
    },
    "filename": {
      "type": "string",
      "description": "Download filename the receiver sees; defaults to the file's own name"
    },
    "ttl": {
      "type": "string",
      "description": "Link lifetime as a duration (e.g. '30m', '6h', '24h'). Default 24h, maximum 7 days."
    },
    "maxDownloads": {
      "type": "integer",
      "description": "Stop the link from working after this many downloads; omit for unlimited"
    }
  },
  "required": ["path"]
})";
}

global::Result<agentcore::ToolResult> ShareTool::Execute(const context::Context& c,
                                                         const agentcore::ToolRequest& req) const {
  auto fail = [](std::string text) { return agentcore::ToolResult{.Text = std::move(text), .IsError = true}; };
  if (req.WorkspacePath.empty()) return fail("this session has no workspace bound — nothing to share");
  auto args = json::Parse(req.Args.empty() ? std::string_view("{}") : req.Args);
  if (!args.ok()) return fail(args.error().Text());
  if (!args->is_object()) return fail("arguments must be a JSON object");
  const std::string path = json::StringOr(*args, "path");
  // A relative path is the workspace's; an absolute one may lie in the
  // workspace or in one of the task's project roots.
  std::string root = req.WorkspacePath;
  if (!path.empty() && path.front() == '/') {
    namespace fs = std::filesystem;
    const fs::path p = fs::path(path).lexically_normal();
    auto inside = [&](const std::string& r) {
      const auto rel = p.lexically_relative(fs::path(r).lexically_normal()).string();
      return !rel.empty() && rel != ".." && !rel.starts_with("../");
    };
    if (!inside(root)) {
      root.clear();
      for (const auto& r : req.Roots)
        if (inside(r.Path)) {
          root = r.Path;
          break;
        }
      if (root.empty()) return fail(global::Sprintf("%s is outside the workspace and the mounted roots", path));
    }
  }
  auto link = svc_->Mint(c, req.UserID, req.SessionID, root, path, json::StringOr(*args, "filename"),
                         json::StringOr(*args, "ttl"), json::ValueOr<std::int64_t>(*args, "maxDownloads", 0));
  if (!link.ok()) return fail(link.error().Text());
  if (notifier_) NotifyShareReady(*notifier_, req.UserID, req.SessionID, *link);
  return agentcore::ToolResult{.Text = ShareResultText(*link)};
}

namespace {

void Bare(web::Ctx& c, int status, const std::string& text) {
  c.Status(status);
  c.SendJSON(json::Dump(json::Value{{"error", text}}));
}

constexpr web::Route<ShareRoutes> kPublicRoutes[] = {
    {"GET", "/share/{token}", &ShareRoutes::Serve},
    {"GET", "/share/{token}/{filename}", &ShareRoutes::Serve},
};
constexpr web::Route<ShareRoutes> kApiRoutes[] = {
    {"GET", "/shares", &ShareRoutes::List},
    {"POST", "/shares/revoke/{id}", &ShareRoutes::Revoke},
};

json::Value TimeJSON(const global::Time& t) { return t.Format(global::kRFC3339Nano); }

}  // namespace

global::Error ShareRoutes::Mount(web::RouteGroup& api, web::RouteGroup& pubrest,
                                 const std::shared_ptr<ShareRoutes>& self) {
  if (auto err = web::Mount(pubrest, std::weak_ptr<ShareRoutes>(self), kPublicRoutes)) return err;
  return web::Mount(api, std::weak_ptr<ShareRoutes>(self), kApiRoutes);
}

void ShareRoutes::Serve(web::Ctx& c) {
  auto row = svc_->Lookup(c.Param("token"));
  if (!row.ok()) {
    if (row.error().Is(ErrShareNotFound)) return Bare(c, 404, "not found");
    if (row.error().Is(ErrShareUnavailable)) return Bare(c, 410, "this download link has expired");
    Log().Errorf("share lookup: %v", row.error());
    return Bare(c, 500, "lookup failed");
  }
  auto fd = svc_->Open(*row);
  if (!fd.ok()) {
    Log().Errorf("share open %d: %v", row->ID, fd.error());
    return Bare(c, 500, "file unavailable");
  }
  if (svc_->Consume(*row)) return Bare(c, 410, "this download link is no longer available");
  c.Set("Content-Disposition", codec::AttachmentDisposition(row->Filename));
  c.Status(200);
  // The copy is streamed in pieces of 256 KiB on the connection's thread.
  auto file = std::make_shared<files::UniqueFd>(std::move(*fd));
  c.SendChunked(row->ContentType, [file](std::string& out) {
    out.resize(std::size_t{256} << 10);
    ssize_t n;
    do {
      n = ::read(file->Get(), out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw std::runtime_error("read of a shared copy failed");
    out.resize(static_cast<std::size_t>(n));
    return n > 0;
  });
}

void ShareRoutes::List(web::Ctx& c) {
  auto rows = svc_->List(session::GetUserID(c), 200);
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list download links.", rows.error());
  json::Value out = json::Value::array();
  for (const auto& r : *rows)
    out.push_back({{"id", r.ID},
                   {"sessionID", r.SessionID},
                   {"filename", r.Filename},
                   {"size", r.Size},
                   {"sha256", r.SHA256},
                   {"contentType", r.ContentType},
                   {"maxDownloads", r.MaxDownloads},
                   {"downloadCount", r.DownloadCount},
                   {"createdAt", TimeJSON(r.CreatedAt)},
                   {"expiresAt", TimeJSON(r.ExpiresAt)},
                   {"revokedAt", r.RevokedAt ? TimeJSON(*r.RevokedAt) : json::Value(nullptr)}});
  global::ReplyOK(c, out);
}

void ShareRoutes::Revoke(web::Ctx& c) {
  const std::string_view text = c.Param("id");
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id == 0) return Bare(c, 400, "invalid link id");
  auto done = svc_->Revoke(session::GetUserID(c), id);
  if (!done.ok())
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to revoke download link.", done.error());
  if (!*done) return Bare(c, 404, "link not found or already revoked");
  global::ReplyOK(c, TimeJSON(global::Time::Now()));
}

}  // namespace agents
