// Authoring of memory articles: the slug rule, the project guess, create,
// update, the stale flag, delete, and the coverage overlaps reported with
// every write.

#include <re2/re2.h>

#include <algorithm>

#include "apps/agents/memory/internal/util.hpp"
#include "apps/agents/memory/store.hpp"
#include "global/format.hpp"

namespace agents {

using internal::Trimmed;

namespace {

constexpr std::size_t kMaxSlugBytes = 128;


const RE2& SlugPattern() {
  static const RE2 re("^[a-z0-9]+([._-][a-z0-9]+)*$");
  return re;
}

}  // namespace

void CreateArticleRequest::Describe(rec::Record<CreateArticleRequest>& r) {
  r.Field("Title", &CreateArticleRequest::Title).Json("title").Rules("required");
  r.Field("Slug", &CreateArticleRequest::Slug).Json("slug").Rules("required");
  r.Field("Content", &CreateArticleRequest::Content).Json("content");
  r.Field("Coverage", &CreateArticleRequest::Coverage).Json("coverage");
  r.Field("Resource", &CreateArticleRequest::Resource).Json("resource");
  r.Field("Type", &CreateArticleRequest::Type).Json("type");
  r.Field("Tags", &CreateArticleRequest::Tags).Json("tags");
  r.Field("Description", &CreateArticleRequest::Description).Json("description");
  r.Field("SeeAlso", &CreateArticleRequest::SeeAlso).Json("seeAlso");
  r.Field("ProjectID", &CreateArticleRequest::ProjectID).Json("projectId");
  r.Field("Path", &CreateArticleRequest::Path).Json("path");
}

void UpdateArticleRequest::Describe(rec::Record<UpdateArticleRequest>& r) {
  r.Field("Slug", &UpdateArticleRequest::Slug).Json("slug").Rules("required");
  r.Field("Title", &UpdateArticleRequest::Title).Json("title");
  r.Field("Content", &UpdateArticleRequest::Content).Json("content");
  r.Field("Coverage", &UpdateArticleRequest::Coverage).Json("coverage");
  r.Field("Resource", &UpdateArticleRequest::Resource).Json("resource");
  r.Field("Type", &UpdateArticleRequest::Type).Json("type");
  r.Field("Tags", &UpdateArticleRequest::Tags).Json("tags");
  r.Field("Description", &UpdateArticleRequest::Description).Json("description");
  r.Field("SeeAlso", &UpdateArticleRequest::SeeAlso).Json("seeAlso");
  r.Field("Stale", &UpdateArticleRequest::Stale).Json("stale");
  r.Field("StaleNote", &UpdateArticleRequest::StaleNote).Json("staleNote");
  r.Field("LastVerifiedCommit", &UpdateArticleRequest::LastVerifiedCommit).Json("lastVerifiedCommit");
  r.Field("ProjectID", &UpdateArticleRequest::ProjectID).Json("projectId");
}

json::Value CreateArticleResult::ToJSON() const {
  json::Value out = json::Value::object();
  out["article"] = rec::ToValue(Article);
  if (!Conflicts.empty()) {
    json::Value list = json::Value::array();
    for (const ConflictHit& h : Conflicts)
      list.push_back(json::Value{{"slug", h.Slug}, {"title", h.Title}, {"overlap", h.Overlap}});
    out["conflicts"] = std::move(list);
  }
  if (!Warnings.empty()) out["warnings"] = Warnings;
  return out;
}

global::Result<std::string> ValidateSlug(std::string_view raw) {
  std::string slug = internal::TrimmedLower(raw);
  if (slug.empty()) return Invalid("slug is required");
  if (slug.size() > kMaxSlugBytes) return Invalid(global::Sprintf("slug must be at most %d characters", kMaxSlugBytes));
  if (slug == "index" || slug == "log") return Invalid(global::Sprintf("slug '%s' is reserved (OKF index/log)", slug));
  if (!RE2::FullMatch(slug, SlugPattern()))
    return Invalid(
        global::Sprintf("slug '%s' must be lowercase letters and digits separated by single . _ - characters", slug));
  return slug;
}

std::string PathDir(std::string_view glob) {
  if (const auto at = glob.find("**"); at != std::string_view::npos) {
    std::string_view head = glob.substr(0, at);
    while (!head.empty() && head.back() == '/') head.remove_suffix(1);
    return std::string(head);
  }
  const auto slash = glob.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(glob.substr(0, slash));
}

bool GlobsIntersect(std::string_view a_raw, std::string_view b_raw) {
  const std::string a = Trimmed(a_raw), b = Trimmed(b_raw);
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const std::string da = PathDir(a), db = PathDir(b);
  if (da.empty() || db.empty()) return false;
  return da.starts_with(db) || db.starts_with(da);
}

std::optional<std::uint64_t> MemoryStore::ResolveProjectID(const context::Context& c,
                                                           std::optional<std::uint64_t> given,
                                                           const std::string& slug) const {
  if (given) return *given == 0 ? std::nullopt : given;
  const auto dash = slug.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto p = ProjectByKey(c, slug.substr(0, dash));
  if (!p.ok()) return std::nullopt;
  return p->ID;
}

std::vector<ConflictHit> MemoryStore::DetectConflicts(const context::Context& c,
                                                      const std::vector<std::string>& coverage,
                                                      const std::string& slug) const {
  std::vector<ConflictHit> out;
  if (coverage.empty()) return out;
  auto others = Articles(c);
  if (!others.ok()) return out;
  for (const auto& other : *others) {
    if (other.Slug == slug) continue;
    ConflictHit hit{.Slug = other.Slug, .Title = other.Title};
    for (const std::string& g : coverage)
      if (std::any_of(other.Coverage.begin(), other.Coverage.end(),
                      [&](const std::string& og) { return GlobsIntersect(g, og); }))
        hit.Overlap.push_back(g);
    if (!hit.Overlap.empty()) out.push_back(std::move(hit));
  }
  return out;
}

global::Result<CreateArticleResult> MemoryStore::CreateArticleCore(const context::Context& c,
                                                                   const CreateArticleRequest& in) {
  auto slug = ValidateSlug(in.Slug);
  if (!slug.ok()) return slug.error();
  if (auto existing = ArticleBySlug(c, *slug); existing.ok())
    return Invalid(global::Sprintf("article with slug '%s' already exists", *slug));
  else if (!existing.error().Is(global::errs::kNotFound))
    return global::Errorf("failed to check existing article: %w", existing.error());
  MemoryArticle a{.Slug = *slug,
                  .Title = in.Title,
                  .Content = in.Content,
                  .Resource = Trimmed(in.Resource),
                  .Coverage = in.Coverage,
                  .SeeAlso = in.SeeAlso,
                  .Tags = in.Tags,
                  .Type = Trimmed(in.Type),
                  .Description = Trimmed(in.Description),
                  .ProjectID = ResolveProjectID(c, in.ProjectID, *slug)};
  if (auto err = UpsertArticle(c, a)) return global::Errorf("failed to create article: %w", err);
  auto [path, warning] = ResolveTreePath(in.Path, in.Coverage, a.Resource);
  if (auto err = PlaceArticleInTree(c, a.Slug, path, a.ProjectID))
    return global::Errorf("article created but tree placement failed: %w", err);
  CreateArticleResult out{.Article = std::move(a)};
  if (!warning.empty()) out.Warnings.push_back(std::move(warning));
  out.Conflicts = DetectConflicts(c, in.Coverage, out.Article.Slug);
  return out;
}

namespace {

global::Result<MemoryArticle> LookUpForChange(const MemoryStore& st, const context::Context& c,
                                              const std::string& slug) {
  auto a = st.ArticleBySlug(c, slug);
  if (a.ok()) return a;
  if (a.error().Is(global::errs::kNotFound)) return Invalid(global::Sprintf("article not found: %s", slug), a.error());
  return global::Errorf("failed to fetch article: %w", a.error());
}

}  // namespace

global::Result<CreateArticleResult> MemoryStore::UpdateArticleCore(const context::Context& c,
                                                                   const UpdateArticleRequest& in) {
  auto found = LookUpForChange(*this, c, in.Slug);
  if (!found.ok()) return found.error();
  MemoryArticle a = std::move(found).value();
  bool any = false;
  auto take = [&](auto& column, const auto& given) {
    if (!given) return;
    column = *given;
    any = true;
  };
  take(a.Title, in.Title);
  take(a.Content, in.Content);
  take(a.Stale, in.Stale);
  take(a.StaleNote, in.StaleNote);
  take(a.Resource, in.Resource);
  take(a.Type, in.Type);
  take(a.Tags, in.Tags);
  take(a.Description, in.Description);
  take(a.SeeAlso, in.SeeAlso);
  take(a.Coverage, in.Coverage);
  if (in.LastVerifiedCommit) {
    a.LastVerifiedCommit = *in.LastVerifiedCommit;
    a.LastVerifiedAt = global::Time::Now();
    any = true;
  }
  if (in.ProjectID) {
    a.ProjectID = *in.ProjectID == 0 ? std::nullopt : in.ProjectID;
    any = true;
  }
  if (!any) return CreateArticleResult{.Article = std::move(a)};
  if (auto err = UpsertArticle(c, a)) return global::Errorf("failed to update article: %w", err);
  const std::vector<std::string> coverage = a.Coverage.value_or(std::vector<std::string>{});
  if (in.Coverage || in.Resource) {
    if (auto err = PlaceArticleInTree(c, a.Slug, DeriveArticleTreePath(coverage, a.Resource), a.ProjectID))
      return global::Errorf("article updated but tree re-placement failed: %w", err);
  }
  CreateArticleResult out{.Article = std::move(a)};
  out.Conflicts = DetectConflicts(c, coverage, out.Article.Slug);
  return out;
}

global::Result<MemoryArticle> MemoryStore::FlagStaleCore(const context::Context& c, const std::string& slug,
                                                         bool stale, const std::string& note) {
  auto a = LookUpForChange(*this, c, slug);
  if (!a.ok()) return a;
  if (auto r = db_.WithContext(c).Exec("UPDATE memory_articles SET stale = ?, stale_note = ? WHERE slug = ?",
                                       {stale, note, slug});
      !r.ok())
    return global::Errorf("failed to flag stale: %w", r.error());
  a->Stale = stale;
  a->StaleNote = note;
  return a;
}

global::Error MemoryStore::DeleteArticleCore(const context::Context& c, const std::string& slug) {
  return db_.WithContext(c).Transaction([&](const db::DB& tx) -> global::Error {
    auto a = tx.First<MemoryArticle>("slug = ?", {slug});
    if (!a.ok()) return a.error();
    if (auto r = tx.Exec("DELETE FROM memory_articles WHERE slug = ?", {slug}); !r.ok())
      return global::Errorf("failed to delete article: %w", r.error());
    if (auto err = UnindexSlugs(tx, {slug})) return global::Errorf("failed to update search index: %w", err);
    if (auto r = tx.Exec("DELETE FROM memory_index_nodes WHERE type = 'article' AND article_slug = ?", {slug}); !r.ok())
      return global::Errorf("failed to remove tree placement: %w", r.error());
    return BumpCorpusVersion(tx);
  });
}

}  // namespace agents
