// The agents store's single-column setters, titles and drafts, the walk
// over a session's descendants, and soft and hard deletion with the
// teardown of the triggers that point at the deleted sessions.

#include <set>

#include "apps/agents/internal/store_util.hpp"
#include "apps/agents/store.hpp"
#include "db/fits.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace agents {

using internal::NowMillis;

global::Error ErrTaskRunning() { return global::Errorf("%w: task started running", ErrInvalidInput); }

namespace {

// The status condition is part of each deleting statement, so that a run
// starting meanwhile is either seen here or finds its session deleted.
constexpr std::string_view kNotBusy = " AND status NOT IN ('running', 'needs-answer')";

global::Error NotFound(const std::string& id) { return global::Errorf("session %s: %w", id, global::errs::kNotFound); }

global::Error SetColumn(const db::DB& h, std::string_view column, db::Value v, const std::string& id) {
  auto n = h.Exec("UPDATE agent_sessions SET " + std::string(column) +
                      " = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
                  {std::move(v), NowMillis(), id});
  return n.ok() ? global::Error{} : n.error();
}

// The user's sessions below `id`, level by level; `live` leaves out
// soft-deleted ones. A parent loop in stored rows ends the walk instead of
// running forever.
global::Result<std::vector<std::string>> WalkDescendants(const db::DB& h, std::uint64_t user, const std::string& id,
                                                         bool live) {
  std::vector<std::string> out;
  std::set<std::string> seen = {id};
  std::vector<std::string> frontier = {id};
  const std::string sql = std::string("SELECT id FROM agent_sessions WHERE user_id = ? AND parent_session_id IN (?)") +
                          (live ? " AND deleted_at IS NULL" : "");
  while (!frontier.empty()) {
    auto rows = h.Query(sql, {user, db::Value(frontier)});
    if (!rows.ok()) return rows.error();
    frontier.clear();
    for (const auto& r : rows->rows) {
      if (!seen.insert(r[0].Text()).second) continue;
      out.push_back(r[0].Text());
      frontier.push_back(r[0].Text());
    }
  }
  return out;
}

global::Error TeardownTriggers(const db::DB& tx, std::uint64_t user, const std::string& id,
                               const std::vector<std::string>& ids, bool descendants) {
  const std::int64_t now = NowMillis();
  const db::Value list(ids);
  if (auto r = tx.Exec("DELETE FROM agent_deferred_messages WHERE session_id IN (?)", {list}); !r.ok())
    return r.error();
  if (auto r = tx.Exec("UPDATE agent_deferred_messages SET state = 'cancelled', updated_at = ? WHERE "
                       "trigger_session_id IN (?) AND state = 'waiting'",
                       {now, list});
      !r.ok())
    return r.error();
  if (auto r = tx.Exec("UPDATE agent_sessions SET status = 'idle', updated_at = ? WHERE user_id = ? AND status = "
                       "'waiting' AND id IN (SELECT session_id FROM agent_deferred_messages WHERE trigger_session_id "
                       "IN (?) AND state = 'cancelled')",
                       {now, user, list});
      !r.ok())
    return r.error();
  if (!descendants)
    if (auto r = tx.Exec("UPDATE agent_sessions SET parent_session_id = '' WHERE user_id = ? AND parent_session_id = ?",
                         {user, id});
        !r.ok())
      return r.error();
  return {};
}

bool IsTitleTrim(char ch) { return std::string_view(" ,.;:-").find(ch) != std::string_view::npos; }

}  // namespace

std::string DeriveTitle(std::string_view text) {
  std::string joined;
  std::size_t i = 0;
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t b = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > b) {
      if (!joined.empty()) joined += ' ';
      joined.append(text.substr(b, i - b));
    }
  }
  // The byte length of the first 64 code points.
  std::size_t cut = 0;
  int points = 0;
  while (cut < joined.size() && points < 64) {
    ++cut;
    while (cut < joined.size() && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) ++cut;
    ++points;
  }
  if (cut == joined.size()) return joined;
  std::string out = joined.substr(0, cut);
  const auto last = out.rfind(' ');
  if (last != std::string::npos && last > 32) out.resize(last);
  while (!out.empty() && IsTitleTrim(out.back())) out.pop_back();
  return out;
}

global::Result<std::uint64_t> Store::SessionUserID(const context::Context& c, const std::string& id) const {
  auto rows = db_.WithContext(c).Query("SELECT user_id FROM agent_sessions WHERE id = ? AND deleted_at IS NULL", {id});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return NotFound(id);
  return static_cast<std::uint64_t>(rows->rows[0][0].Int());
}

global::Error Store::SessionStatus(const context::Context& c, const std::string& id, std::string_view status) {
  return SetColumn(db_.WithContext(c), "status", status, id);
}

global::Error Store::SessionModel(const context::Context& c, const std::string& id, const std::string& model) {
  if (auto err = db::CheckFits<AgentSession>("Model", model)) return err;
  return SetColumn(db_.WithContext(c), "model", model, id);
}

global::Error Store::SessionThinking(const context::Context& c, const std::string& id, const std::string& level) {
  if (auto err = db::CheckFits<AgentSession>("ThinkingLevel", level)) return err;
  return SetColumn(db_.WithContext(c), "thinking_level", level, id);
}

global::Error Store::SessionConnection(const context::Context& c, const std::string& id, std::uint64_t connection) {
  return SetColumn(db_.WithContext(c), "connection_id", connection, id);
}

global::Result<Session> Store::SessionByAnyID(const context::Context& c, const std::string& id) const {
  auto row = db_.WithContext(c).First<AgentSession>("id = ? AND deleted_at IS NULL", {id});
  if (!row.ok()) return row.error();
  return ViewOf(*row);
}

global::Error Store::SessionTitle(const context::Context& c, std::uint64_t user, const std::string& id,
                                  const std::string& title) {
  if (auto err = db::CheckFits<AgentSession>("Title", title)) return err;
  auto n = db_.WithContext(c).Exec(
      "UPDATE agent_sessions SET title = ?, title_custom = ?, updated_at = ? WHERE id = ? AND user_id = ? AND "
      "deleted_at IS NULL",
      {title, true, NowMillis(), id, user});
  if (!n.ok()) return n.error();
  return *n == 0 ? NotFound(id) : global::Error{};
}

global::Result<std::string> Store::EnsureTitle(const context::Context& c, std::uint64_t user, const std::string& id,
                                               const std::string& text) {
  auto row = GetSessionRow(c, user, id);
  if (!row.ok()) return row.error();
  if (row->TitleCustom || !row->Title.empty()) return row->Title;
  std::string title = DeriveTitle(text);
  auto n = db_.WithContext(c).Exec(
      "UPDATE agent_sessions SET title = ?, title_custom = ?, updated_at = ? WHERE id = ? AND user_id = ? AND "
      "deleted_at IS NULL",
      {title, false, NowMillis(), id, user});
  if (!n.ok()) return n.error();
  return title;
}

global::Error Store::SessionDraft(const context::Context& c, std::uint64_t user, const std::string& id,
                                  const std::string& draft) {
  return SessionDraftWithImages(c, user, id, draft, {});
}

global::Error Store::SessionDraftWithImages(const context::Context& c, std::uint64_t user, const std::string& id,
                                            const std::string& draft, const std::vector<std::string>& images) {
  const std::string encoded = images.empty() ? std::string() : json::Value(images).dump();
  auto n = db_.WithContext(c).Exec(
      "UPDATE agent_sessions SET draft = ?, draft_images = ? WHERE id = ? AND user_id = ? AND deleted_at IS NULL",
      {draft, encoded, id, user});
  if (!n.ok()) return n.error();
  return *n == 0 ? NotFound(id) : global::Error{};
}

global::Result<std::pair<std::string, std::vector<std::string>>> Store::GetDraftWithImages(
    const context::Context& c, std::uint64_t user, const std::string& id) const {
  auto rows = db_.WithContext(c).Query(
      "SELECT draft, draft_images FROM agent_sessions WHERE id = ? AND user_id = ? AND deleted_at IS NULL",
      {id, user});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return NotFound(id);
  return std::pair<std::string, std::vector<std::string>>{rows->rows[0][0].Text(),
                                                         DraftImageList(rows->rows[0][1].Text())};
}

std::vector<std::string> DraftImageList(std::string_view stored) {
  if (stored.empty()) return {};
  auto parsed = json::Parse(stored);
  if (!parsed.ok() || !parsed->is_array()) return {};
  std::vector<std::string> list;
  for (const auto& v : *parsed) {
    if (!v.is_string()) return {};
    list.push_back(v.get<std::string>());
  }
  return list;
}

global::Result<std::vector<std::string>> Store::SessionDescendantIDs(const context::Context& c, std::uint64_t user,
                                                                     const std::string& id) const {
  return WalkDescendants(db_.WithContext(c), user, id, true);
}

void Store::SetSessionDeleteHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mu_);
  on_delete_ = std::move(hook);
}

global::Error Store::DeleteSessions(const context::Context& c, const std::vector<std::string>& ids) {
  const db::DB h = db_.WithContext(c);
  for (const std::string& id : ids) {
    auto n = h.Exec("DELETE FROM agent_todos WHERE session_id = ?", {id});
    if (!n.ok()) return global::Errorf("delete todos of %s: %w", id, n.error());
  }
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = on_delete_;
  }
  if (hook)
    for (const std::string& id : ids) hook(id);
  return {};
}

global::Error Store::SoftDeleteSession(const context::Context& c, std::uint64_t user, const std::string& id,
                                       bool descendants) {
  return db_.WithContext(c).Transaction([&](const db::DB& tx) -> global::Error {
    const global::Time now = global::Time::Now();
    const std::string mark = "UPDATE agent_sessions SET deleted_at = ? WHERE user_id = ? AND deleted_at IS NULL";
    auto n = tx.Exec(mark + " AND id = ?" + std::string(kNotBusy), {now, user, id});
    if (!n.ok()) return n.error();
    if (*n == 0) {
      auto live = tx.Query("SELECT 1 FROM agent_sessions WHERE id = ? AND user_id = ? AND deleted_at IS NULL",
                           {id, user});
      if (!live.ok()) return live.error();
      return live->empty() ? NotFound(id) : ErrTaskRunning();
    }
    std::vector<std::string> ids = {id};
    if (descendants) {
      auto below = WalkDescendants(tx, user, id, true);
      if (!below.ok()) return below.error();
      if (!below->empty()) {
        auto m = tx.Exec(mark + " AND id IN (?)" + std::string(kNotBusy), {now, user, db::Value(*below)});
        if (!m.ok()) return m.error();
        if (*m < static_cast<std::int64_t>(below->size())) return ErrTaskRunning();
      }
      ids.insert(ids.end(), below->begin(), below->end());
    }
    if (auto err = DeleteSearchDocs(tx, fts_, dialect_, ids)) return err;
    if (auto err = TeardownTriggers(tx, user, id, ids, descendants)) return err;
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_delete_;
    }
    if (hook)
      for (const std::string& s : ids) hook(s);
    return {};
  });
}

global::Error Store::DeleteSession(const context::Context& c, std::uint64_t user, const std::string& id,
                                   bool descendants) {
  return db_.WithContext(c).Transaction(
      [&](const db::DB& tx) { return DeleteSessionTx(tx, user, id, descendants); });
}

global::Error Store::DeleteSessionTx(const db::DB& tx, std::uint64_t user, const std::string& id, bool descendants) {
  auto n = tx.Exec("DELETE FROM agent_sessions WHERE user_id = ? AND id = ?" + std::string(kNotBusy), {user, id});
  if (!n.ok()) return n.error();
  if (*n == 0) {
    auto any = tx.Query("SELECT 1 FROM agent_sessions WHERE id = ? AND user_id = ?", {id, user});
    if (!any.ok()) return any.error();
    return any->empty() ? NotFound(id) : ErrTaskRunning();
  }
  std::vector<std::string> ids = {id};
  if (descendants) {
    auto below = WalkDescendants(tx, user, id, false);
    if (!below.ok()) return below.error();
    if (!below->empty()) {
      if (auto r = tx.Exec("DELETE FROM agent_sessions WHERE user_id = ? AND id IN (?)", {user, db::Value(*below)});
          !r.ok())
        return r.error();
    }
    ids.insert(ids.end(), below->begin(), below->end());
  }
  const db::Value list(ids);
  for (const char* sql : {"DELETE FROM agent_session_events WHERE session_id IN (?)",
                          "DELETE FROM agent_event_htmls WHERE session_id IN (?)",
                          "DELETE FROM agent_file_changes WHERE session_id IN (?)",
                          "DELETE FROM agent_todos WHERE session_id IN (?)"})
    if (auto r = tx.Exec(sql, {list}); !r.ok()) return r.error();
  if (auto err = DeleteSearchDocs(tx, fts_, dialect_, ids)) return err;
  return TeardownTriggers(tx, user, id, ids, descendants);
}

}  // namespace agents
