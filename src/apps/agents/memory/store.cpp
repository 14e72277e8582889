// The memory store: its tables, opening, the articles with their full-text
// index, the owner lookup and the delivery ledger of the card engine.

#include "apps/agents/memory/store.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "apps/agents/internal/log.hpp"
#include "apps/agents/internal/store_util.hpp"
#include "apps/agents/settings.hpp"
#include "crypto/digest.hpp"
#include "db/like.hpp"
#include "db/metrics.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "global/format.hpp"

namespace agents {

using internal::MemLog;
namespace mem = agentcore::memory;

void MemoryArticle::Describe(rec::Record<MemoryArticle>& r) {
  r.Name("agents.MemoryArticle").Table("memory_articles");
  r.Field("Slug", &MemoryArticle::Slug).Json("slug").Column("slug").Size(128).PrimaryKey();
  r.Field("Title", &MemoryArticle::Title).Json("title").Size(255).Default("''");
  r.Field("Content", &MemoryArticle::Content).Json("content").Type("TEXT");
  r.Field("Resource", &MemoryArticle::Resource).Json("resource").Size(255).Default("''").Index();
  r.Field("Coverage", &MemoryArticle::Coverage).Json("coverage").Type("TEXT");
  r.Field("SeeAlso", &MemoryArticle::SeeAlso).Json("seeAlso").Column("see_also").Type("TEXT");
  r.Field("Tags", &MemoryArticle::Tags).Json("tags").Type("TEXT");
  r.Field("Type", &MemoryArticle::Type).Json("type").Size(64).Default("''");
  r.Field("Description", &MemoryArticle::Description).Json("description").Type("TEXT").Default("''");
  r.Field("Card", &MemoryArticle::Card).Json("card").Type("TEXT").Default("''");
  r.Field("Signals", &MemoryArticle::Signals).Json("signals").Type("TEXT");
  r.Field("Stale", &MemoryArticle::Stale).Json("stale").Default("false");
  r.Field("StaleNote", &MemoryArticle::StaleNote).Json("staleNote").Type("TEXT").Default("''");
  r.Field("LastVerifiedCommit", &MemoryArticle::LastVerifiedCommit).Json("lastVerifiedCommit").Size(64).Default("''");
  r.Field("LastVerifiedAt", &MemoryArticle::LastVerifiedAt).Json("lastVerifiedAt").OmitEmpty();
  r.Field("ProjectID", &MemoryArticle::ProjectID).Json("projectId").Column("project_id").OmitEmpty().Index();
  r.Field("ViewCount", &MemoryArticle::ViewCount).Json("viewCount").Default("0");
  r.Field("CreatedAt", &MemoryArticle::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &MemoryArticle::UpdatedAt).Json("updatedAt");
}

void MemoryDelivery::Describe(rec::Record<MemoryDelivery>& r) {
  r.Name("agents.MemoryDelivery").Table("memory_deliveries");
  r.Field("ID", &MemoryDelivery::ID).Column("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &MemoryDelivery::UserID).Column("user_id").Index();
  r.Field("SessionKey", &MemoryDelivery::SessionKey).Column("session_key").Type("TEXT").NotNull().Index();
  r.Field("Slug", &MemoryDelivery::Slug).Column("slug").Type("TEXT").NotNull().Index();
  r.Field("DeliveredAt", &MemoryDelivery::DeliveredAt).Column("delivered_at");
  r.Field("Live", &MemoryDelivery::Live).Column("live").Default("true");
  r.Field("TombstonedAt", &MemoryDelivery::TombstonedAt).Column("tombstoned_at");
  r.Field("CreatedAt", &MemoryDelivery::CreatedAt).Column("created_at");
}

void MemoryIndexNode::Describe(rec::Record<MemoryIndexNode>& r) {
  r.Name("agents.MemoryIndexNode").Table("memory_index_nodes");
  r.Field("ID", &MemoryIndexNode::ID).Json("id").Column("id").PrimaryKey().AutoIncrement();
  r.Field("ParentID", &MemoryIndexNode::ParentID).Json("parentId").Column("parent_id").Index();
  r.Field("Type", &MemoryIndexNode::Type).Json("type").Column("type").Size(16).NotNull();
  r.Field("Label", &MemoryIndexNode::Label).Json("label").Column("label").Type("TEXT");
  r.Field("ArticleSlug", &MemoryIndexNode::ArticleSlug)
      .Json("articleSlug")
      .Column("article_slug")
      .Size(128)
      .Default("''")
      .Index();
  r.Field("SortOrder", &MemoryIndexNode::SortOrder).Json("order").Column("sort_order").NotNull().Default("0");
}

void MemoryProject::Describe(rec::Record<MemoryProject>& r) {
  r.Name("agents.MemoryProject").Table("memory_projects");
  r.Field("ID", &MemoryProject::ID).Json("id").Column("id").PrimaryKey().AutoIncrement();
  r.Field("Key", &MemoryProject::Key).Json("key").Column("key").Size(128).NotNull().UniqueIndex("idx_memproj_key");
  r.Field("Label", &MemoryProject::Label).Json("label").Column("label").Type("TEXT");
  r.Field("CloneURL", &MemoryProject::CloneURL).Json("cloneUrl").Column("clone_url").Type("TEXT");
  r.Field("Refs", &MemoryProject::Refs).Json("refs").Column("refs").Type("TEXT");
  r.Field("UnitMode", &MemoryProject::UnitMode).Json("unitMode").Column("unit_mode").Size(32);
  r.Field("Ignore", &MemoryProject::Ignore).Json("ignore").Column("ignore").Type("TEXT");
  r.Field("Order", &MemoryProject::Order).Json("order").Column("sort_order").Default("0");
  r.Field("Enabled", &MemoryProject::Enabled).Json("enabled").Column("enabled").Default("true");
  r.Field("Token", &MemoryProject::Token).NoJson().NoColumn();
  r.Field("TokenEncrypt", &MemoryProject::TokenEncrypt).NoJson().Column("token_encrypted").Type("TEXT");
  r.Field("CreatedAt", &MemoryProject::CreatedAt).Json("createdAt").Column("created_at");
  r.Field("UpdatedAt", &MemoryProject::UpdatedAt).Json("updatedAt").Column("updated_at");
}

void MemoryUnitCache::Describe(rec::Record<MemoryUnitCache>& r) {
  r.Name("agents.MemoryUnitCache").Table("memory_unit_caches");
  r.Field("ID", &MemoryUnitCache::ID).Json("id").Column("id").PrimaryKey().AutoIncrement();
  r.Field("ProjectID", &MemoryUnitCache::ProjectID).Json("projectId").Column("project_id").UniqueIndex("idx_unitcache");
  r.Field("Ref", &MemoryUnitCache::Ref).Json("ref").Column("ref").Size(255).UniqueIndex("idx_unitcache");
  r.Field("Sha", &MemoryUnitCache::Sha).Json("sha").Column("sha").Size(64).UniqueIndex("idx_unitcache");
  r.Field("Units", &MemoryUnitCache::Units).Json("units").Column("units").Type("TEXT");
  r.Field("CachedAt", &MemoryUnitCache::CachedAt).Json("cachedAt").Column("cached_at");
}

void MemoryCoverageResult::Describe(rec::Record<MemoryCoverageResult>& r) {
  r.Name("agents.MemoryCoverageResult").Table("memory_coverage_results");
  r.Field("ID", &MemoryCoverageResult::ID).Json("id").Column("id").PrimaryKey().AutoIncrement();
  r.Field("ProjectID", &MemoryCoverageResult::ProjectID)
      .Json("projectId")
      .Column("project_id")
      .NotNull()
      .UniqueIndex("idx_memcov_project");
  r.Field("ProjectKey", &MemoryCoverageResult::ProjectKey).Json("projectKey").Column("project_key").Type("TEXT");
  r.Field("ProjectLabel", &MemoryCoverageResult::ProjectLabel).Json("projectLabel").Column("project_label").Type("TEXT");
  r.Field("Uncovered", &MemoryCoverageResult::Uncovered).Json("uncovered").Column("uncovered").Type("TEXT");
  r.Field("RefsChecked", &MemoryCoverageResult::RefsChecked).Json("refsChecked").Column("refs_checked").Type("TEXT");
  r.Field("Error", &MemoryCoverageResult::Error).Json("error").Column("error").Type("TEXT");
  r.Field("UpdatedAt", &MemoryCoverageResult::UpdatedAt).Json("updatedAt").Column("updated_at");
}

global::Error Invalid(std::string message, global::Error cause) {
  std::string text = message;
  return global::Error::WithPayload(std::move(text), ValidationError{std::move(message)}, std::move(cause));
}

namespace internal {

std::string FTSPhrase(std::string_view q) {
  std::string out = "\"";
  for (char ch : q) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

}  // namespace internal

namespace {

// A JSON array of plain strings (no escapes) read without building a JSON
// value: the card engine reads every article's lists on every request.
// False for anything else, which the caller then parses in full.
bool FastStringList(std::string_view t, std::vector<std::string>& out) {
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t' || t[i] == '\r')) ++i;
  };
  blanks();
  if (i >= t.size() || t[i++] != '[') return false;
  blanks();
  if (i < t.size() && t[i] == ']') return t.find_first_not_of(" \n\t\r", i + 1) == std::string_view::npos;
  while (i < t.size()) {
    if (t[i++] != '"') return false;
    const std::size_t end = t.find('"', i);
    if (end == std::string_view::npos) return false;
    const std::string_view item = t.substr(i, end - i);
    for (unsigned char ch : item)
      if (ch == '\\' || ch < 0x20) return false;
    out.emplace_back(item);
    i = end + 1;
    blanks();
    if (i >= t.size()) return false;
    if (t[i] == ']') return t.find_first_not_of(" \n\t\r", i + 1) == std::string_view::npos;
    if (t[i++] != ',') return false;
    blanks();
  }
  return false;
}

// The one row counting the writes that change the card engine's corpus.
struct MemoryCorpusVersion {
  std::uint64_t ID = 0;
  std::int64_t Version = 0;
  static void Describe(rec::Record<MemoryCorpusVersion>& r) {
    r.Name("agents.MemoryCorpusVersion").Table("memory_corpus_version");
    r.Field("ID", &MemoryCorpusVersion::ID).Column("id").PrimaryKey();
    r.Field("Version", &MemoryCorpusVersion::Version).Column("version").Default("0");
  }
};

// The rowid of an article's row in the SQLite index, taken from its slug:
// the column slug is not indexed there, so a change finds the old row by
// rowid instead of reading the whole index. Positive, from the slug's
// SHA-256, so two slugs never share one unless the digest collides (the
// insert then fails instead of mixing the rows).
std::int64_t IndexRowID(std::string_view slug) {
  const std::string d = crypto::Sha256(slug);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(d[i]);
  return static_cast<std::int64_t>(v >> 1);
}

// Gives every row of the SQLite index the rowid its slug gives, rebuilding
// the index from the articles when one does not have it (an index written
// before rows were keyed so).
global::Error KeyIndexRows(const db::DB& h) {
  auto rows = h.Query("SELECT rowid, slug FROM memory_fts");
  if (!rows.ok()) return rows.error();
  const bool keyed = std::all_of(rows->rows.begin(), rows->rows.end(), [](const auto& r) {
    return r[0].Int() == IndexRowID(r[1].Text());
  });
  if (keyed) return {};
  MemLog().Infof("rebuilding the memory search index (%d rows)", rows->rows.size());
  return h.Transaction([](const db::DB& tx) -> global::Error {
    if (auto r = tx.Exec("DELETE FROM memory_fts"); !r.ok()) return r.error();
    auto all = tx.Query("SELECT slug, title, content FROM memory_articles");
    if (!all.ok()) return all.error();
    for (const auto& a : all->rows) {
      if (auto r = tx.Exec("INSERT INTO memory_fts (rowid, slug, title, content) VALUES (?, ?, ?, ?)",
                           {IndexRowID(a[0].Text()), a[0], a[1], a[2]});
          !r.ok())
        return r.error();
    }
    return global::Error{};
  });
}

}  // namespace

MemoryStore::MemoryStore(db::DB h, MemoryStoreOptions o)
    : db_(std::move(h)),
      opts_(std::move(o)),
      dialect_(db_ && db_.GetDialect() == db::Dialect::kPostgres ? "postgres" : "sqlite") {}

global::Error MemoryStore::Migrate() {
  auto core = [&]() -> global::Error {
    if (auto err = db::Migrate(db_, rec::Info<MemoryArticle>())) return err;
    if (auto err = db::Migrate(db_, rec::Info<MemoryDelivery>())) return err;
    if (auto err = db::Migrate(db_, rec::Info<MemoryCorpusVersion>())) return err;
    if (auto r = db_.Exec("INSERT INTO memory_corpus_version (id, version) VALUES (1, 0) ON CONFLICT (id) DO NOTHING");
        !r.ok())
      return r.error();
    return {};
  };
  if (auto err = core()) return global::Errorf("migrate memory schema: %w", err);
  auto admin = [&]() -> global::Error {
    if (auto err = db::Migrate(db_, rec::Info<MemoryIndexNode>())) return err;
    if (auto err = db::Migrate(db_, rec::Info<MemoryProject>())) return err;
    if (auto err = db::Migrate(db_, rec::Info<MemoryUnitCache>())) return err;
    return db::Migrate(db_, rec::Info<MemoryCoverageResult>());
  };
  if (auto err = admin()) return global::Errorf("migrate memory admin schema: %w", err);
  fts_ = false;
  if (dialect_ == "postgres") {
    if (auto r = db_.Exec("CREATE TABLE IF NOT EXISTS memory_search_docs (slug TEXT PRIMARY KEY, "
                          "title TEXT NOT NULL DEFAULT '', content TEXT NOT NULL DEFAULT '', "
                          "search tsvector GENERATED ALWAYS AS (to_tsvector('simple', title || ' ' || content)) "
                          "STORED)");
        !r.ok())
      return global::Errorf("create memory search docs: %w", r.error());
    if (auto r = db_.Exec("CREATE INDEX IF NOT EXISTS idx_memory_search_docs_search ON memory_search_docs USING "
                          "GIN (search)");
        !r.ok())
      return global::Errorf("index memory search docs: %w", r.error());
    fts_ = true;
  } else {
    global::Error missing;
    if (opts_.without_fts5) {
      missing = global::Error::New("no such module: fts5");
    } else if (auto r = db_.Exec("CREATE VIRTUAL TABLE IF NOT EXISTS memory_fts USING fts5(slug UNINDEXED, title, "
                                 "content, tokenize='unicode61')");
               !r.ok()) {
      missing = r.error();
    }
    if (missing) {
      MemLog().Warnf("sqlite build lacks FTS5 — memory search degrades to LIKE: %v", missing);
    } else {
      if (auto err = KeyIndexRows(db_)) return global::Errorf("key memory search index: %w", err);
      fts_ = true;
    }
  }
  PurgeClonesDir();
  return {};
}

global::Error MemoryStore::Close() const { return db_.Close(); }

void MemoryStore::PurgeClonesDir() const {
  if (opts_.clones_dir.empty()) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(opts_.clones_dir, ec);
  if (ec) return;  // no scratch area yet
  for (const auto& entry : it) {
    std::error_code rm;
    std::filesystem::remove_all(entry.path(), rm);
    if (rm) MemLog().Warnf("failed to purge clone dir %s: %v", entry.path().string(), rm.message());
  }
}

global::Result<std::unique_ptr<MemoryStore>> OpenMemoryStore() {
  auto h = db::OpenAppStore(kMemoryAppID, "agents", "agents.db");
  if (!h.ok()) return h.error();
  db::RegisterCallbacks(*h, "agents");
  auto st = std::make_unique<MemoryStore>(*h, MemoryStoreOptions{.clones_dir = files::AppDataDir(kAppID, {"clones"})});
  if (auto err = st->Migrate()) {
    h->Close();
    return err;
  }
  return st;
}

// ---- articles ----

global::Error MemoryStore::IndexArticle(const db::DB& tx, const MemoryArticle& a) const {
  if (!fts_) return {};
  if (dialect_ == "postgres") {
    if (auto r = tx.Exec("DELETE FROM memory_search_docs WHERE slug = ?", {a.Slug}); !r.ok()) return r.error();
    if (auto r = tx.Exec("INSERT INTO memory_search_docs (slug, title, content) VALUES (?, ?, ?)",
                         {a.Slug, a.Title, a.Content});
        !r.ok())
      return r.error();
    return {};
  }
  const std::int64_t rowid = IndexRowID(a.Slug);
  if (auto r = tx.Exec("DELETE FROM memory_fts WHERE rowid = ?", {rowid}); !r.ok()) return r.error();
  if (auto r = tx.Exec("INSERT INTO memory_fts (rowid, slug, title, content) VALUES (?, ?, ?, ?)",
                       {rowid, a.Slug, a.Title, a.Content});
      !r.ok())
    return r.error();
  return {};
}

global::Error MemoryStore::UnindexSlugs(const db::DB& tx, const std::vector<std::string>& slugs) const {
  if (!fts_ || slugs.empty()) return {};
  if (dialect_ == "postgres") {
    if (auto r = tx.Exec("DELETE FROM memory_search_docs WHERE slug IN (?)", {db::Value(slugs)}); !r.ok())
      return r.error();
    return {};
  }
  std::vector<std::int64_t> rowids;
  rowids.reserve(slugs.size());
  for (const std::string& s : slugs) rowids.push_back(IndexRowID(s));
  if (auto r = tx.Exec("DELETE FROM memory_fts WHERE rowid IN (?)", {db::Value(rowids)}); !r.ok()) return r.error();
  return {};
}

global::Error MemoryStore::CheckArticle(const MemoryArticle& a) {
  if (auto err = mem::ValidateCard(a.Card)) return global::Errorf("article %s: %w", a.Slug, err);
  if (a.Signals)
    if (auto err = mem::ValidateSignals(*a.Signals)) return global::Errorf("article %s: %w", a.Slug, err);
  return {};
}

global::Error MemoryStore::WriteArticle(const db::DB& tx, MemoryArticle& row) const {
  const std::int64_t now = global::Time::Now().UnixMilli();
  if (row.CreatedAt == 0) row.CreatedAt = now;
  row.UpdatedAt = now;
  auto old = tx.First<MemoryArticle>("slug = ?", {row.Slug});
  if (!old.ok() && !old.error().Is(global::errs::kNotFound)) return old.error();
  if (!old.ok()) {
    if (auto e = tx.Insert(row)) return e;
  } else {
    row.CreatedAt = old->CreatedAt;
    if (auto n = tx.Update(row); !n.ok()) return n.error();
  }
  if (auto e = IndexArticle(tx, row)) return e;
  return BumpCorpusVersion(tx);
}

global::Error MemoryStore::UpsertArticle(const context::Context& c, MemoryArticle& a) {
  if (auto err = CheckArticle(a)) return err;
  MemoryArticle row = a;
  if (auto err = db_.WithContext(c).Transaction([&](const db::DB& tx) { return WriteArticle(tx, row); })) return err;
  a = std::move(row);
  return {};
}

global::Result<MemoryArticle> MemoryStore::ArticleBySlug(const context::Context& c, const std::string& slug) const {
  return db_.WithContext(c).First<MemoryArticle>("slug = ?", {slug});
}

global::Result<MemoryArticle> MemoryStore::GetArticle(const context::Context& c, const std::string& slug) {
  auto a = ArticleBySlug(c, slug);
  if (!a.ok()) return a;
  // A failed count is no reason to refuse the read.
  if (db_.WithContext(c).Exec("UPDATE memory_articles SET view_count = view_count + 1 WHERE slug = ?", {slug}).ok())
    a->ViewCount++;
  return a;
}

std::vector<MemoryArticle> MemoryStore::ReadSlugs(const db::DB& h, const std::vector<std::string>& slugs) const {
  std::vector<MemoryArticle> out;
  out.reserve(slugs.size());
  for (const std::string& s : slugs) {
    auto a = h.First<MemoryArticle>("slug = ?", {s});
    if (a.ok()) out.push_back(std::move(a).value());  // gone since: skipped
  }
  return out;
}

global::Result<std::vector<MemoryArticle>> MemoryStore::SearchArticles(const context::Context& c,
                                                                       const std::string& query, int limit) const {
  if (limit <= 0) limit = 20;
  const db::DB h = db_.WithContext(c);
  if (!fts_) {
    const std::string like = db::LikeContains(query);
    const std::string esc(db::kLikeEscape);
    return h.Find<MemoryArticle>("title LIKE ?" + esc + " OR description LIKE ?" + esc, {like, like},
                                 {.order = "view_count DESC", .limit = limit});
  }
  global::Result<db::Rows> rows =
      dialect_ == "postgres"
          ? h.Query("SELECT slug FROM memory_search_docs WHERE search @@ plainto_tsquery('simple', ?) LIMIT ?",
                    {query, limit})
          : h.Query("SELECT slug FROM memory_fts WHERE memory_fts MATCH ? LIMIT ?", {internal::FTSPhrase(query), limit});
  if (!rows.ok()) return rows.error();
  std::vector<std::string> slugs;
  for (const auto& row : rows->rows) slugs.push_back(row[0].Text());
  return ReadSlugs(h, slugs);
}

global::Result<std::vector<mem::Article>> MemoryStore::Articles(const context::Context& c) const {
  auto rows = db_.WithContext(c).Query(
      "SELECT slug, title, card, signals, coverage FROM memory_articles ORDER BY slug");
  if (!rows.ok()) return rows.error();
  auto list = [](const db::Value& v) {
    std::vector<std::string> out;
    if (v.IsNull()) return out;
    const std::string_view text = v.Text();
    if (FastStringList(text, out)) return out;
    out.clear();
    auto j = json::Parse(text);
    if (!j.ok() || !j->is_array()) return out;
    for (const auto& e : *j)
      if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
  };
  std::vector<mem::Article> out;
  out.reserve(rows->rows.size());
  for (const auto& r : rows->rows)
    out.push_back(mem::Article{.Slug = r[0].Text(),
                               .Title = r[1].Text(),
                               .Card = r[2].Text(),
                               .Signals = list(r[3]),
                               .Coverage = list(r[4])});
  return out;
}

global::Error BumpCorpusVersion(const db::DB& tx) {
  auto r = tx.Exec("UPDATE memory_corpus_version SET version = version + 1 WHERE id = 1");
  return r.ok() ? global::Error{} : global::Errorf("raise corpus version: %w", r.error());
}

global::Result<std::int64_t> MemoryStore::CorpusVersion(const db::DB& h) const {
  auto rows = h.Query("SELECT version FROM memory_corpus_version WHERE id = 1");
  if (!rows.ok()) return rows.error();
  if (rows->rows.empty()) return global::Error::New("corpus version row is missing");
  return rows->rows[0][0].Int();
}

global::Result<std::shared_ptr<const mem::CompiledCorpus>> MemoryStore::CompiledArticles(
    const context::Context& c) const {
  const db::DB h = db_.WithContext(c);
  // The version is read before the rows: a write committed in between
  // raises it again, so the next request rebuilds.
  auto version = CorpusVersion(h);
  if (!version.ok()) return version.error();
  std::shared_ptr<const mem::CompiledCorpus> previous;
  {
    std::lock_guard lock(corpus_mu_);
    if (corpus_ && corpus_version_ == *version) return corpus_;
    previous = corpus_;
  }
  auto articles = Articles(c);
  if (!articles.ok()) return articles.error();
  // Articles whose patterns did not change keep their compiled form.
  auto compiled = mem::CompileCorpus(std::move(articles).value(), previous.get());
  std::lock_guard lock(corpus_mu_);
  // Of two builds racing, the one of the newer version stays.
  if (*version >= corpus_version_) {
    corpus_version_ = *version;
    corpus_ = compiled;
  }
  return compiled;
}

global::Result<std::vector<MemoryArticle>> MemoryStore::ResolveOwners(const context::Context& c,
                                                                      const std::string& path) const {
  auto corpus = CompiledArticles(c);
  if (!corpus.ok()) return corpus.error();
  const auto paths = mem::internal::PreparePaths({path});
  std::vector<std::string> owners;
  for (const mem::CompiledArticle& a : **corpus)
    if (a.Covers(paths)) owners.push_back(a.article().Slug);
  return ReadSlugs(db_.WithContext(c), owners);
}

global::Result<MemoryArticle> MemoryStore::ResourceKnowledge(const context::Context& c, const std::string& uri) const {
  return db_.WithContext(c).First<MemoryArticle>("resource = ?", {uri});
}

std::int64_t MemoryStore::Count(const context::Context& c) const {
  auto n = db_.WithContext(c).Count<MemoryArticle>();
  return n.ok() ? *n : 0;
}

// ---- the delivery ledger ----

global::Result<std::vector<mem::Delivery>> MemoryStore::Deliveries(const context::Context& c, std::uint64_t user_id,
                                                                  const std::string& scope) {
  auto rows = db_.WithContext(c).Find<MemoryDelivery>("user_id = ? AND session_key = ?", {user_id, scope},
                                                      {.order = "delivered_at ASC, id ASC"});
  if (!rows.ok()) return rows.error();
  std::vector<mem::Delivery> out;
  out.reserve(rows->size());
  for (const MemoryDelivery& d : *rows)
    out.push_back(mem::Delivery{.Slug = d.Slug, .DeliveredAt = d.DeliveredAt.ToSys(), .Live = d.Live});
  return out;
}

global::Error MemoryStore::RecordAll(const context::Context& c, std::uint64_t user_id, const std::string& scope,
                                     const std::vector<std::string>& slugs, clk::TimePoint at) {
  if (slugs.empty()) return {};
  const global::Time when = global::Time::FromSys(at);
  const global::Time now = global::Time::Now();
  return db_.WithContext(c).Transaction([&](const db::DB& tx) -> global::Error {
    for (const std::string& s : slugs) {
      MemoryDelivery d{.UserID = user_id, .SessionKey = scope, .Slug = s, .DeliveredAt = when, .Live = true,
                       .CreatedAt = now};
      if (auto err = tx.Insert(d)) return err;
    }
    return {};
  });
}

global::Error MemoryStore::Tombstone(const context::Context& c, std::uint64_t user_id, const std::string& scope,
                                     const std::string& slug, clk::TimePoint at) {
  auto r = db_.WithContext(c).Exec(
      "UPDATE memory_deliveries SET live = ?, tombstoned_at = ? WHERE user_id = ? AND session_key = ? AND slug = ? "
      "AND live = ?",
      {false, global::Time::FromSys(at), user_id, scope, slug, true});
  return r.ok() ? global::Error{} : r.error();
}

}  // namespace agents
