// The routes of a task's recorded changes.

#include "apps/agents/changes_routes.hpp"

#include <charconv>

#include "apps/agents/agents.hpp"
#include "apps/agents/internal/body.hpp"
#include "apps/agents/internal/log.hpp"
#include "global/ext_error.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace agents {

using internal::Body;
using internal::Log;

namespace {

constexpr std::size_t kChangeBodyMax = 4 * 1024 * 1024;

constexpr web::Route<ChangeRoutes> kRoutes[] = {
    {"GET", "/sessions/{id:string}/changes", &ChangeRoutes::List},
    {"GET", "/sessions/{id:string}/changes/content", &ChangeRoutes::Content},
    {"GET", "/sessions/{id:string}/changes/{changeID:string}/diff", &ChangeRoutes::Diff},
    {"POST", "/sessions/{id:string}/changes/{changeID:string}/revert", &ChangeRoutes::Revert,
     {.max_body = kChangeBodyMax}},
    {"POST", "/sessions/{id:string}/changes/restore", &ChangeRoutes::Restore, {.max_body = kChangeBodyMax}},
};

std::optional<std::int64_t> ChangeID(web::Ctx& c) {
  const std::string_view s = c.Param("changeID");
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::uint64_t ChangeRoutes::User(web::Ctx& c) const { return user_of_ ? user_of_(c) : session::GetUserID(c); }

global::Error ChangeRoutes::Mount(web::RouteGroup& api, const std::shared_ptr<ChangeRoutes>& self) {
  return web::Mount(api, std::weak_ptr<ChangeRoutes>(self), kRoutes);
}

void ChangeRoutes::List(web::Ctx& c) {
  auto task = store_->GetSession(c.Context(), User(c), std::string(c.Param("id")));
  if (!task.ok()) return ReplyStoreErr(c, task.error(), "Session not found.");
  auto list = store_->ChangesView(c.Context(), task->ID);
  if (!list.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to read changes.", list.error());
  json::Value out = json::Value::array();
  for (const auto& e : *list) out.push_back(ToJSON(e));
  global::ReplyOK(c, json::Value{{"changes", std::move(out)}});
}

void ChangeRoutes::Content(web::Ctx& c) {
  auto task = store_->GetSession(c.Context(), User(c), std::string(c.Param("id")));
  if (!task.ok()) return global::ReplyFail(c, Log(), global::kCodeNotFound, "Session not found.", task.error());
  const std::string hash(c.Query("hash"));
  if (hash.empty()) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "hash is required");
  // Only contents a change of this task names: no task reads another's by hash.
  auto named = store_->DB().WithContext(c.Context()).Query(
      "SELECT 1 FROM agent_file_changes WHERE session_id = ? AND (before_hash = ? OR after_hash = ?) LIMIT 1",
      {task->ID, hash, hash});
  if (!named.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to read content.", named.error());
  if (named->empty() || IsSizeTag(hash))
    return global::ReplyFail(c, Log(), global::kCodeNotFound, "content was not captured");
  auto blob = store_->GetBlob(c.Context(), hash);
  if (!blob.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to read content.", blob.error());
  if (!*blob) return global::ReplyFail(c, Log(), global::kCodeNotFound, "content was not captured");
  const std::string& data = **blob;
  global::ReplyOK(c, json::Value{{"content", data},
                                 {"binary", data.find('\0') != std::string::npos},
                                 {"size", static_cast<std::int64_t>(data.size())}});
}

void ChangeRoutes::Diff(web::Ctx& c) {
  auto id = ChangeID(c);
  if (!id) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "invalid change id");
  auto task = store_->GetSession(c.Context(), User(c), std::string(c.Param("id")));
  if (!task.ok()) return global::ReplyFail(c, Log(), global::kCodeNotFound, "Session not found.", task.error());
  auto d = store_->ChangeDiff(c.Context(), task->ID, *id);
  if (!d.ok()) return ReplyStoreErr(c, d.error(), "Change not found.");
  global::ReplyOK(c, ToJSON(*d));
}

std::optional<Session> ChangeRoutes::UndoTask(web::Ctx& c) const {
  auto task = store_->GetSession(c.Context(), User(c), std::string(c.Param("id")));
  if (!task.ok()) {
    ReplyStoreErr(c, task.error(), "Session not found.");
    return std::nullopt;
  }
  if (running_ && running_(task->ID)) {
    ReplyStoreErr(c, global::Errorf("%w: task is running", ErrInvalidInput), "Session not found.");
    return std::nullopt;
  }
  return std::move(*task);
}

void ChangeRoutes::Revert(web::Ctx& c) {
  auto id = ChangeID(c);
  if (!id) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "invalid change id");
  json::Value b;
  if (!Body(c, b)) return;
  auto task = UndoTask(c);
  if (!task) return;
  auto r = recorder_->RevertChange(c.Context(), *task, *id, json::ValueOr<bool>(b, "force", false));
  if (!r.ok()) return ReplyStoreErr(c, r.error(), "Change not found.");
  global::ReplyOK(c, ToJSON(*r));
}

void ChangeRoutes::Restore(web::Ctx& c) {
  json::Value b;
  if (!Body(c, b)) return;
  auto task = UndoTask(c);
  if (!task) return;
  auto r = recorder_->RestoreToSeq(c.Context(), *task, json::ValueOr<std::int64_t>(b, "seq", 0),
                                   json::ValueOr<bool>(b, "force", false));
  if (!r.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Restore failed.", r.error());
  global::ReplyOK(c, ToJSON(*r));
}

}  // namespace agents
