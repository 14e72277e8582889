// Image attachments of user messages.

#include "apps/agents/images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "aiproviders/catalog/catalog.hpp"
#include "apps/agents/browse_files.hpp"
#include "apps/agents/workspace_fs.hpp"
#include "codec/base64.hpp"
#include "db/dialect.hpp"
#include "files/confined.hpp"
#include "files/files.hpp"
#include "global/format.hpp"

namespace agents {

namespace {

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1));
}

}  // namespace

global::Result<std::vector<std::string>> ResolveImagePaths(const std::vector<std::string>& paths,
                                                           const std::string& base, const ImageReader& read) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    if (!seen.insert(p).second) continue;
    auto clean = WorkspaceImagePath(base, p);
    if (!clean.ok()) return clean.error();
    if (!HasImageExtension(*clean))
      return global::Errorf("%s: not a supported image type (png, jpeg, gif, webp): %w", p, ErrInvalidInput);
    auto got = read(*clean);
    if (!got.ok()) return global::Errorf("%s: %w", p, ErrInvalidInput);
    if (got->first > kImageMax || static_cast<std::int64_t>(got->second.size()) > kImageMax)
      return global::Errorf("%s: image exceeds %d MB: %w", p, 4, ErrInvalidInput);
    const std::string type = SniffImageMIME(got->second);
    if (type.empty()) return global::Errorf("%s: file content is not a supported image: %w", p, ErrInvalidInput);
    out.push_back("data:" + type + ";base64," + codec::Base64Encode(got->second, codec::kStdEncoding));
  }
  return out;
}

global::Result<std::vector<std::string>> ResolveImageAttachments(const context::Context& c, const Store& store,
                                                                 std::uint64_t user, const std::string& workspace,
                                                                 const std::vector<std::string>& paths,
                                                                 const clk::Clock& clock) {
  if (paths.empty()) return std::vector<std::string>{};
  if (paths.size() > static_cast<std::size_t>(kMaxImagesPerMessage))
    return global::Errorf("at most %d images per message: %w", kMaxImagesPerMessage, ErrInvalidInput);
  auto w = store.GetWorkspace(c, user, workspace);
  if (!w.ok()) return w.error();
  if (!w->MachineID.empty()) {
    auto t = MachineTransport(store, user, w->MachineID);
    if (!t)
      return global::Errorf("workspace %s is remote (machine %s) but no transport is wired: %w", w->ID, w->MachineID,
                            ErrInvalidInput);
    if (RemoteProbeWait(*t, w->Path, std::chrono::seconds(10), clock))
      return global::Errorf("%s: %w", w->Path, ErrInvalidInput);
    const std::string root = w->Path;
    return ResolveImagePaths(paths, ".", [&t, &root](const std::string& rel)
                                             -> global::Result<std::pair<std::int64_t, std::string>> {
      const std::string full = files::CleanPath(root + "/" + rel);
      auto st = t->Stat(full);
      if (!st.ok()) return st.error();
      if (st->Size > kImageMax) return std::make_pair(st->Size, std::string());
      auto data = t->ReadFile(full);
      if (!data.ok()) return data.error();
      return std::make_pair(st->Size, std::move(data).value());
    });
  }
  auto root = FsScopeRoot(user);
  if (!root.ok()) return root.error();
  auto base = FsScopeRel((*root)->Path(), w->Path);
  if (!base.ok()) return global::Error::New("workspace is outside the allowed filesystem scope");
  // Read beneath the workspace itself, as the preview does.
  auto ws = OpenWorkspaceRoot(**root, *base);
  if (!ws.ok()) return ws.error();
  const fsbrowse::Root& r = **ws;
  return ResolveImagePaths(paths, ".", [&r](const std::string& rel) { return ReadWorkspaceImage(r, rel); });
}

global::Error GateVision(const std::string& service, const std::string& model) {
  if (service.empty()) return global::Errorf("session has no AI connection bound: %w", ErrInvalidInput);
  const std::optional<bool> vision = aiproviders::catalog::SupportsVision(service, model);
  if (vision.has_value() && !*vision)
    return global::Errorf("model %s does not support image input: %w", model, ErrInvalidInput);
  return {};
}

std::string UserMessageEventData(const std::string& text, const std::vector<std::string>& images, bool queued) {
  try {
    json::Value v{{"queued", queued}, {"text", text}};
    if (!images.empty()) v["images"] = images;
    return v.dump();
  } catch (const std::exception&) {
    return "{}";
  }
}

std::vector<std::string> SanitizeDraftImages(const std::vector<std::string>& images) {
  std::vector<std::string> out;
  for (const std::string& e : images) {
    if (out.size() == static_cast<std::size_t>(kMaxImagesPerMessage)) break;
    const std::string t = Trim(e);
    if (t.empty() || t.size() > 1024 || !HasImageExtension(t)) continue;
    out.push_back(t);
  }
  return out;
}

global::Result<bool> Store::SessionHasImageMessages(const context::Context& c, const std::string& session) const {
  const bool pg = db_.GetDialect() == db::Dialect::kPostgres;
  const std::string sql =
      pg ? "SELECT COUNT(*) FROM agent_session_events WHERE session_id = ? AND type = 'user/message' "
           "AND jsonb_typeof(data->'images') = 'array' AND jsonb_array_length(data->'images') > 0 "
           "AND seq > COALESCE((SELECT MAX((data #>> '{surfaceOp,replace,end}')::bigint) FROM agent_session_events "
           "WHERE session_id = ? AND type = 'user/message' AND jsonb_exists(data, 'surfaceOp')), 0)"
         : "SELECT COUNT(*) FROM agent_session_events WHERE session_id = ? AND type = 'user/message' "
           "AND data LIKE '{\"images\"%' "
           "AND seq > COALESCE((SELECT MAX(CAST(json_extract(data, '$.surfaceOp.replace.end') AS INTEGER)) "
           "FROM agent_session_events WHERE session_id = ? AND type = 'user/message' AND data LIKE '%surfaceOp%'), 0)";
  auto rows = db_.WithContext(c).Query(sql, {session, session});
  if (!rows.ok()) return rows.error();
  return !rows->empty() && rows->rows[0][0].Int() > 0;
}

std::string ValidationMessage(const global::Error& err) {
  std::string text = err.Text();
  const std::string tail = ": " + ErrInvalidInput.Text();
  if (text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
    text.resize(text.size() - tail.size());
  return text;
}

}  // namespace agents
