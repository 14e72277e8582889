// The agents store's search index (a generated tsvector on PostgreSQL,
// FTS5 on SQLite), the search in its four modes, and the cache of events'
// rendered HTML.

#include "agentcore/mdrender/mdrender.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/internal/store_util.hpp"
#include "apps/agents/internal/text.hpp"
#include "apps/agents/store.hpp"
#include "db/dialect.hpp"
#include "db/like.hpp"
#include "global/format.hpp"
#include "global/json.hpp"

namespace agents {

using internal::Log;

namespace {

using internal::Blank;
using internal::Trim;

}  // namespace

global::Error Store::InitSearch() {
  if (dialect_ == "postgres") {
    for (const char* sql : {
             "CREATE TABLE IF NOT EXISTS agent_search_docs (id BIGSERIAL PRIMARY KEY, session_id TEXT NOT NULL, "
             "role TEXT NOT NULL, body TEXT NOT NULL, search tsvector GENERATED ALWAYS AS "
             "(to_tsvector('simple', body)) STORED)",
             "CREATE INDEX IF NOT EXISTS idx_agent_search_docs_search ON agent_search_docs USING GIN (search)",
             "CREATE INDEX IF NOT EXISTS idx_agent_search_docs_session ON agent_search_docs (session_id)",
         })
      if (auto r = db_.Exec(sql); !r.ok()) return global::Errorf("init search index: %w", r.error());
    fts_ = true;
    return {};
  }
  if (auto r = db_.Exec("CREATE VIRTUAL TABLE IF NOT EXISTS agent_search_fts USING fts5(session_id, role, body)");
      !r.ok()) {
    Log().Warnf("this SQLite build lacks FTS5; full-text search is disabled (title search still works): %v",
                r.error());
    return {};
  }
  fts_ = true;
  return {};
}

global::Error Store::IndexSearchDoc(const db::DB& tx, const std::string& session, std::string_view role,
                                    const agentcore::Event& ev) const {
  if (!fts_) return {};
  auto data = json::Parse(ev.Data);
  if (!data.ok() || !data->is_object()) return {};
  const std::string text = json::StringOr(*data, "text");
  if (text.empty()) return {};
  const char* sql = dialect_ == "postgres" ? "INSERT INTO agent_search_docs (session_id, role, body) VALUES (?, ?, ?)"
                                           : "INSERT INTO agent_search_fts (session_id, role, body) VALUES (?, ?, ?)";
  if (auto r = tx.Exec(sql, {session, role, text}); !r.ok()) return r.error();
  return {};
}

global::Error DeleteSearchDocs(const db::DB& tx, bool fts, const std::string& dialect,
                               const std::vector<std::string>& ids) {
  if (!fts || ids.empty()) return {};
  const char* sql = dialect == "postgres" ? "DELETE FROM agent_search_docs WHERE session_id IN (?)"
                                          : "DELETE FROM agent_search_fts WHERE session_id IN (?)";
  if (auto r = tx.Exec(sql, {db::Value(ids)}); !r.ok()) return r.error();
  return {};
}

global::Result<std::vector<SearchHit>> Store::Search(const context::Context& c, const SearchQuery& q) const {
  const int limit = q.Limit > 0 ? q.Limit : 50;
  const std::string query = Trim(q.Query);
  std::vector<SearchHit> out;
  if (query.empty()) return out;
  const bool pg = dialect_ == "postgres";
  const db::DB h = db_.WithContext(c);
  if (q.Mode == kSearchTitle) {
    std::string sql = std::string("SELECT id, title FROM agent_sessions WHERE user_id = ? AND deleted_at IS NULL AND ") +
                      (pg ? "title ILIKE ?" : "title LIKE ?") + std::string(db::kLikeEscape);
    db::Args args = {q.UserID, db::LikeContains(query)};
    if (!q.ProjectID.empty()) {
      sql += " AND project_id = ?";
      args.emplace_back(q.ProjectID);
    }
    if (!q.WorkspaceID.empty()) {
      sql += " AND workspace_id = ?";
      args.emplace_back(q.WorkspaceID);
    }
    sql += " ORDER BY updated_at DESC LIMIT ?";
    args.emplace_back(limit);
    auto rows = h.Query(sql, args);
    if (!rows.ok()) return rows.error();
    for (const auto& r : rows->rows) out.push_back({.SessionID = r[0].Text(), .Role = "", .Snippet = r[1].Text()});
    return out;
  }
  if (!fts_)
    return global::Error::New("full-text search is unsupported by this SQLite build (no FTS5); title search still works");
  std::string role;
  if (q.Mode == kSearchUser) role = "user";
  if (q.Mode == kSearchAssistant) role = "assistant";
  std::string sql;
  db::Args args;
  if (pg) {
    sql =
        "SELECT d.session_id, d.role, ts_headline('simple', d.body, plainto_tsquery('simple', ?), "
        "'MaxWords=12, MinWords=4, StartSel=[, StopSel=]') FROM agent_search_docs d JOIN agent_sessions s ON "
        "d.session_id = s.id WHERE d.search @@ plainto_tsquery('simple', ?) AND s.user_id = ? AND s.deleted_at IS NULL";
    args = {query, query, q.UserID};
  } else {
    sql =
        "SELECT m.session_id, m.role, snippet(agent_search_fts, 2, '[', ']', '…', 24) FROM agent_search_fts m JOIN "
        "agent_sessions s ON s.id = m.session_id WHERE agent_search_fts MATCH ? AND s.user_id = ? AND "
        "s.deleted_at IS NULL";
    args = {internal::FTSPhrase(query), q.UserID};
  }
  const std::string alias = pg ? "d" : "m";
  if (!q.ProjectID.empty()) {
    sql += " AND s.project_id = ?";
    args.emplace_back(q.ProjectID);
  }
  if (!q.WorkspaceID.empty()) {
    sql += " AND s.workspace_id = ?";
    args.emplace_back(q.WorkspaceID);
  }
  if (!role.empty()) {
    sql += " AND " + alias + ".role = ?";
    args.emplace_back(role);
  }
  sql += " LIMIT ?";
  args.emplace_back(limit);
  auto rows = h.Query(sql, args);
  if (!rows.ok()) return rows.error();
  for (const auto& r : rows->rows)
    out.push_back({.SessionID = r[0].Text(), .Role = r[1].Text(), .Snippet = r[2].Text()});
  return out;
}

std::pair<std::string, bool> Store::EnsureEventHTML(const context::Context& c, const std::string& session,
                                                    std::int64_t seq, const std::string& markdown) {
  if (Blank(markdown)) return {"", false};
  const db::DB h = db_.WithContext(c);
  auto cached = h.First<AgentEventHTML>("session_id = ? AND seq = ?", {session, seq});
  const bool exists = cached.ok();
  if (exists && cached->Version == kEventHTMLVersion) return {cached->HTML, true};
  if (!exists && !cached.error().Is(global::errs::kNotFound)) return {"", false};
  auto html = mdrender::Render(markdown);
  if (!html.ok()) return {"", false};
  global::Error werr;
  if (exists) {
    auto n = h.Exec("UPDATE agent_event_htmls SET html = ?, version = ? WHERE session_id = ? AND seq = ?",
                    {*html, kEventHTMLVersion, session, seq});
    if (!n.ok()) werr = n.error();
  } else {
    AgentEventHTML row{.SessionID = session,
                       .Seq = seq,
                       .HTML = *html,
                       .Version = std::string(kEventHTMLVersion),
                       .CreatedAt = internal::NowMillis()};
    werr = h.Insert(row);
  }
  if (werr) Log().Warnf("event html cache write %s@%d: %v", session, seq, werr);
  return {*html, true};
}

global::Result<std::map<std::int64_t, std::string>> Store::CachedEventHTMLs(const context::Context& c,
                                                                            const std::string& session,
                                                                            std::int64_t after) const {
  auto rows = db_.WithContext(c).Query(
      "SELECT seq, html FROM agent_event_htmls WHERE session_id = ? AND seq > ? AND version = ?",
      {session, after, std::string(kEventHTMLVersion)});
  if (!rows.ok()) return rows.error();
  std::map<std::int64_t, std::string> out;
  for (const auto& r : rows->rows) out.emplace(r[0].Int(), r[1].Text());
  return out;
}

}  // namespace agents
