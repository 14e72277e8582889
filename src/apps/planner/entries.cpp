#include "apps/planner/internal/entries.hpp"

#include <map>
#include <set>

#include "global/format.hpp"
#include "querybuilder/querybuilder.hpp"

namespace planner::internal {

namespace {

const querybuilder::QueryBuilder& QuickFilterFields() {
  static const querybuilder::QueryBuilder kFields = [] {
    querybuilder::QueryBuilder b;
    b.AddField("title", {"LIKE"});
    b.AddField("notes", {"LIKE"});
    return b;
  }();
  return kFields;
}

}  // namespace

void ListBody::Describe(rec::Record<ListBody>& r) {
  r.Name("planner.ListBody");
  r.Field("From", &ListBody::From).Json("from");
  r.Field("To", &ListBody::To).Json("to");
  r.Field("QuickFilter", &ListBody::QuickFilter).Json("quickFilter");
  r.Field("TagFilter", &ListBody::TagFilter).Json("tagFilter").Rules("max=200");
}

void MatchingBody::Describe(rec::Record<MatchingBody>& r) {
  r.Name("planner.MatchingBody");
  r.Field("QuickFilter", &MatchingBody::QuickFilter).Json("quickFilter");
  r.Field("Calendars", &MatchingBody::Calendars).Json("calendars").Rules("max=200");
}

void IDBody::Describe(rec::Record<IDBody>& r) {
  r.Name("planner.IDBody");
  r.Field("ID", &IDBody::ID).Json("id");
}

void ReconcileAttachments(const std::vector<types::Attachment>& sent, const std::vector<types::Attachment>& stored,
                          std::vector<types::Attachment>& kept, std::vector<types::Attachment>& dropped) {
  std::set<std::string> listed;
  for (const auto& a : sent) listed.insert(a.InternalName);
  for (const auto& a : stored) (listed.count(a.InternalName) ? kept : dropped).push_back(a);
}

std::optional<web::MultipartForm> ReadSaveForm(web::Ctx& c, std::int64_t limit_bytes) {
  const std::string_view body = c.Body();
  if (limit_bytes < 0) limit_bytes = 0;
  if (body.size() > static_cast<std::uint64_t>(limit_bytes)) return std::nullopt;
  auto form = web::ParseMultipart(c.Header("Content-Type"), body);
  if (!form.ok()) return std::nullopt;
  return std::move(form).value();
}

std::string Marks(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

void Where::And(std::string_view cond, const db::Args& more) {
  if (!sql.empty()) sql += " AND ";
  sql += "(" + std::string(cond) + ")";
  args.insert(args.end(), more.begin(), more.end());
}

global::Result<Where> QuickFilter(const db::DB& h, std::string_view text) {
  querybuilder::Query q = QuickFilterFields().NewQuery();
  querybuilder::QueryRequest req;
  req.FilterGroup.Logic = "AND";
  querybuilder::FilterGroup either;
  either.Logic = "OR";
  either.Filters = {{.Field = "title", .Operator = "LIKE", .Value = std::string(text)},
                    {.Field = "notes", .Operator = "LIKE", .Value = std::string(text)}};
  req.FilterGroup.Groups.push_back(std::move(either));
  q.SetRequest(std::move(req));
  q.SetLikeContainsMode(true);
  q.SetDialect(h.GetDialect() == db::Dialect::kPostgres ? "postgres" : "sqlite");
  auto built = q.BuildWhereClause();
  if (!built.ok()) return global::Error::Wrap(built.error(), "Failed to build WHERE clause");
  return Where{.sql = built->sql, .args = built->args};
}

void AddTagFilter(Where& w, const TagLinks& links, const std::vector<types::Tag>& tags) {
  if (tags.empty()) return;
  db::Args ids;
  for (const auto& t : tags) ids.emplace_back(t.ID);
  w.And(global::Sprintf("id IN (SELECT %s FROM %s WHERE tag_id IN (%s))", links.column, links.table, Marks(ids.size())),
        ids);
}

global::Error RemoveTagLinks(const db::DB& tx, const TagLinks& links, const std::vector<std::uint64_t>& ids) {
  for (std::size_t at = 0; at < ids.size(); at += 500) {
    db::Args chunk;
    for (std::size_t i = at; i < ids.size() && i < at + 500; ++i) chunk.emplace_back(ids[i]);
    auto n = tx.Exec(global::Sprintf("DELETE FROM %s WHERE %s IN (%s)", links.table, links.column, Marks(chunk.size())),
                     chunk);
    if (!n.ok()) return n.error();
  }
  return {};
}

global::Error ReplaceTagLinks(const db::DB& tx, const TagLinks& links, std::uint64_t row_id, std::uint64_t user_id,
                              const std::vector<types::Tag>& tags, std::optional<std::uint64_t> calendar_id) {
  if (auto err = RemoveTagLinks(tx, links, {row_id})) return err;
  if (tags.empty()) return {};
  db::Args args{user_id};
  std::string cond = "user_id = ?";
  if (calendar_id) {
    cond += " AND calendar_id = ?";
    args.emplace_back(*calendar_id);
  }
  db::Args ids;
  for (const auto& t : tags) ids.emplace_back(t.ID);
  args.insert(args.end(), ids.begin(), ids.end());
  // Only the user's own tags are linked, each once, in the body's order.
  auto owned = tx.Query(global::Sprintf("SELECT id FROM planner_tag WHERE %s AND id IN (%s)", cond, Marks(ids.size())),
                        args);
  if (!owned.ok()) return owned.error();
  std::map<std::uint64_t, bool> linked;
  for (const auto& row : owned->rows) linked[static_cast<std::uint64_t>(row[0].Int())] = false;
  for (const auto& t : tags) {
    auto it = linked.find(t.ID);
    if (it == linked.end() || it->second) continue;
    it->second = true;
    auto n = tx.Exec(global::Sprintf("INSERT INTO %s (%s, tag_id) VALUES (?, ?)", links.table, links.column),
                     {row_id, t.ID});
    if (!n.ok()) return n.error();
  }
  return {};
}

global::Error DeleteRowsAndLinks(const db::DB& h, std::string_view table, const TagLinks& links,
                                 const std::vector<std::uint64_t>& ids, std::string_view kind, std::string& sentence) {
  if (ids.empty()) return {};
  return h.Transaction([&](const db::DB& tx) -> global::Error {
    sentence = global::Sprintf("Failed to clear %s tags", kind);
    if (auto e = RemoveTagLinks(tx, links, ids)) return e;
    sentence = global::Sprintf("Failed to delete %s entries", kind);
    for (std::size_t at = 0; at < ids.size(); at += 500) {
      db::Args chunk;
      for (std::size_t i = at; i < ids.size() && i < at + 500; ++i) chunk.emplace_back(ids[i]);
      auto n = tx.Exec(global::Sprintf("DELETE FROM %s WHERE id IN (%s)", table, Marks(chunk.size())), chunk);
      if (!n.ok()) return n.error();
    }
    sentence = "Failed to commit transaction";
    return {};
  });
}

global::Result<Where> MatchingWhere(const db::DB& h, std::uint64_t user_id, std::string_view quick_filter,
                                    const std::vector<std::uint64_t>& calendars) {
  auto q = QuickFilter(h, quick_filter);
  if (!q.ok()) return q.error();
  Where w;
  w.And("user_id = ?", {user_id});
  if (calendars.empty()) {
    w.And("1 = 0");
    return w;
  }
  db::Args cals;
  for (std::uint64_t id : calendars) cals.emplace_back(id);
  w.And("calendar_id IN (" + Marks(cals.size()) + ")", cals);
  w.And(q->sql, q->args);
  return w;
}

global::Result<std::vector<std::vector<types::Tag>>> TagsOf(const db::DB& h, const TagLinks& links,
                                                            const std::vector<std::uint64_t>& ids) {
  std::map<std::uint64_t, std::size_t> index;
  for (std::size_t i = 0; i < ids.size(); ++i) index[ids[i]] = i;
  std::vector<std::vector<types::Tag>> out(ids.size());
  for (std::size_t at = 0; at < ids.size(); at += 500) {
    db::Args chunk;
    for (std::size_t i = at; i < ids.size() && i < at + 500; ++i) chunk.emplace_back(ids[i]);
    auto rows = h.Query(global::Sprintf("SELECT l.%s, t.id, t.label, t.color, t.user_id, t.calendar_id FROM %s l "
                                        "JOIN planner_tag t ON t.id = l.tag_id WHERE l.%s IN (%s) ORDER BY t.id",
                                        links.column, links.table, links.column, Marks(chunk.size())),
                        chunk);
    if (!rows.ok()) return rows.error();
    for (const auto& r : rows->rows) {
      auto it = index.find(static_cast<std::uint64_t>(r[0].Int()));
      if (it == index.end()) continue;
      out[it->second].push_back({.ID = static_cast<std::uint64_t>(r[1].Int()),
                                 .Label = r[2].Text(),
                                 .Color = r[3].Text(),
                                 .UserID = static_cast<std::uint64_t>(r[4].Int()),
                                 .CalendarID = static_cast<std::uint64_t>(r[5].Int())});
    }
  }
  return out;
}

}  // namespace planner::internal
