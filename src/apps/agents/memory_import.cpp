// The one-time copy of the first-generation memory.

#include "apps/agents/memory_import.hpp"

#include "apps/agents/internal/log.hpp"
#include "apps/agents/settings.hpp"
#include "conf/config.hpp"
#include "db/schema.hpp"
#include "global/json.hpp"

namespace agents {

using internal::Log;

namespace {

constexpr const char* kOldTable = "agentmem_articles";

std::string TextOr(const db::Value& v) { return v.IsNull() ? std::string() : v.Text(); }

// Milliseconds of a stored time, 0 when NULL or unreadable.
std::int64_t MillisOf(const db::Value& v) {
  if (v.IsNull()) return 0;
  if (v.type() == db::Value::Type::kInt) return v.Int();
  const std::string& t = v.Text();
  for (const char* layout : {"2006-01-02T15:04:05.999999999Z07:00", "2006-01-02 15:04:05.999999999Z07:00",
                             "2006-01-02 15:04:05.999999999-07", "2006-01-02 15:04:05.999999999",
                             "2006-01-02T15:04:05.999999999"}) {
    auto parsed = global::ParseInLocation(layout, t, global::Location::UTC());
    if (parsed.ok()) return parsed->UnixMilli();
  }
  return 0;
}

}  // namespace

std::optional<std::vector<std::string>> JSONStringList(const db::Value& v) {
  if (v.IsNull() || v.Text().empty()) return std::nullopt;
  auto parsed = json::Parse(v.Text());
  if (!parsed.ok() || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

global::Error ImportV1Memory(const context::Context& c, const db::DB& main, MemoryStore& store) {
  conf::Config& cfg = conf::Instance(kAppID);
  if (cfg.Get(0, kMemoryV1Imported) == "done") return {};
  const db::DB h = main.WithContext(c);
  auto exists = db::TableExists(h, kOldTable);
  if (exists.ok() && *exists) {
    auto rows = h.Query(
        "SELECT slug, title, content, resource, coverage, see_also, tags, type, description, stale, stale_note, "
        "last_verified_commit, view_count, CAST(created_at AS TEXT) FROM agentmem_articles");
    if (!rows.ok()) return rows.error();
    for (const auto& r : rows->rows) {
      MemoryArticle a;
      a.Slug = TextOr(r[0]);
      if (a.Slug.empty()) continue;
      a.Title = TextOr(r[1]);
      a.Content = TextOr(r[2]);
      a.Resource = TextOr(r[3]);
      a.Coverage = JSONStringList(r[4]);
      a.SeeAlso = JSONStringList(r[5]);
      a.Tags = JSONStringList(r[6]);
      a.Type = TextOr(r[7]);
      a.Description = TextOr(r[8]);
      a.Stale = r[9].type() == db::Value::Type::kText ? (r[9].Text() == "true" || r[9].Text() == "t" || r[9].Text() == "1")
                                                      : r[9].Int() != 0;
      a.StaleNote = TextOr(r[10]);
      a.LastVerifiedCommit = TextOr(r[11]);
      a.ViewCount = r[12].Int();
      a.CreatedAt = MillisOf(r[13]);
      if (auto err = store.UpsertArticle(c, a)) Log().Warnf("v1 memory import skipped %q: %v", a.Slug, err);
    }
    if (auto all = store.DB().WithContext(c).Find<MemoryArticle>(); all.ok()) {
      for (const auto& a : *all) {
        const std::string path = DeriveArticleTreePath(a.Coverage.value_or(std::vector<std::string>{}), a.Resource);
        if (auto err = store.PlaceArticleInTree(c, a.Slug, path, a.ProjectID))
          Log().Warnf("v1 memory import tree placement for %q: %v", a.Slug, err);
      }
    }
  } else if (!exists.ok()) {
    return exists.error();
  }
  (void)cfg.Set(0, kMemoryV1Imported, std::string("done"));
  return {};
}

}  // namespace agents
