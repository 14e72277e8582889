#pragma once
// The agents' memory: knowledge articles in a database of their own (the
// app ID "brimel_agents_memory": its own "agents.db" on SQLite, the schema
// "agents" on PostgreSQL), their full-text index, the category tree they
// are browsed in, the ledger of cards delivered to agent sessions, and the
// memory projects whose git refs coverage reports walk.
//
//   auto st = agents::OpenMemoryStore();
//   agents::MemoryArticle a{.Slug = "terminal-db", .Title = "DB layer", .Coverage = {{"terminal/db/**"}}};
//   if (auto err = (*st)->UpsertArticle(c, a)) ...
//   auto owners = (*st)->ResolveOwners(c, "terminal/db/db.cpp");    // [a]
//   agentcore::memory::Engine eng{.Corpus = [&](auto& c) { return (*st)->CompiledArticles(c); }, .Ledger = ...};
//
// Every write that must be whole is one transaction of the database. Each
// write that changes what the card engine reads of an article also raises
// the corpus version (table "memory_corpus_version") in that transaction;
// the compiled corpus is kept for one version and rebuilt when a request
// finds the version moved, also when another process wrote.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentcore/memory/memory.hpp"
#include "conf/rotation.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace agents {

/// The app ID whose store holds the memory.
inline constexpr std::string_view kMemoryAppID = "brimel_agents_memory";
/// The token's stand-in in every reply, and the value that leaves a stored
/// token as it is when it comes back in an update.
inline constexpr std::string_view kTokenMask = "********";

/// One article (table "memory_articles"); also its JSON form. Absent lists
/// are NULL in the table and null in JSON.
struct MemoryArticle {
  std::string Slug;
  std::string Title;
  std::string Content;
  std::string Resource;
  std::optional<std::vector<std::string>> Coverage;
  std::optional<std::vector<std::string>> SeeAlso;
  std::optional<std::vector<std::string>> Tags;
  std::string Type;
  std::string Description;
  std::string Card;
  std::optional<std::vector<std::string>> Signals;
  bool Stale = false;
  std::string StaleNote;
  std::string LastVerifiedCommit;
  std::optional<global::Time> LastVerifiedAt;
  std::optional<std::uint64_t> ProjectID;
  std::int64_t ViewCount = 0;
  std::int64_t CreatedAt = 0;  // Unix milliseconds
  std::int64_t UpdatedAt = 0;
  static void Describe(rec::Record<MemoryArticle>& r);
};

/// One card delivered to one agent session (table "memory_deliveries").
struct MemoryDelivery {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string SessionKey;  // "<session>#<epoch>"
  std::string Slug;
  global::Time DeliveredAt;
  bool Live = true;
  std::optional<global::Time> TombstonedAt;
  global::Time CreatedAt;
  static void Describe(rec::Record<MemoryDelivery>& r);
};

/// One node of the category tree (table "memory_index_nodes").
struct MemoryIndexNode {
  std::uint64_t ID = 0;
  std::optional<std::uint64_t> ParentID;  // none at the top level
  std::string Type;                       // "category" or "article"
  std::string Label;                      // empty on article nodes
  std::string ArticleSlug;
  std::int64_t SortOrder = 0;
  static void Describe(rec::Record<MemoryIndexNode>& r);
};

/// A git repository the memory documents (table "memory_projects"). The
/// token arrives in `Token`, is sealed with the system encryptor into
/// `TokenEncrypt` before any write and opened after every read; neither
/// form leaves the server (see ToJSON).
struct MemoryProject {
  std::uint64_t ID = 0;
  std::string Key;
  std::string Label;
  std::string CloneURL;
  std::vector<std::string> Refs;
  std::string UnitMode;
  std::vector<std::string> Ignore;
  std::int64_t Order = 0;
  bool Enabled = true;
  std::string Token;         // plaintext from a request; never stored
  std::string TokenEncrypt;  // column token_encrypted
  global::Time CreatedAt;
  global::Time UpdatedAt;

  /// The opened token; empty when none is set or it cannot be opened.
  const std::string& GetDecryptedToken() const { return decrypted_; }
  /// The reply form: id, key, label, cloneUrl, refs, unitMode, ignore,
  /// order, enabled, createdAt, updatedAt and last token, which is the
  /// mask when a token is stored and "" otherwise; written in that order.
  json::Raw ToJSON() const;
  static void Describe(rec::Record<MemoryProject>& r);

  /// Set by the store after a read or a write; neither a column nor JSON.
  std::string decrypted_;
};

/// The directory units of one ref of one project at one commit (table
/// "memory_unit_caches", unique on project, ref and hash).
struct MemoryUnitCache {
  std::uint64_t ID = 0;
  std::uint64_t ProjectID = 0;
  std::string Ref;
  std::string Sha;
  std::vector<std::string> Units;
  global::Time CachedAt;
  static void Describe(rec::Record<MemoryUnitCache>& r);
};

/// The stored outcome of a project's last stored coverage report (table
/// "memory_coverage_results", one row per project).
struct MemoryCoverageResult {
  std::uint64_t ID = 0;
  std::uint64_t ProjectID = 0;
  std::string ProjectKey;
  std::string ProjectLabel;
  std::optional<std::vector<std::string>> Uncovered;
  std::optional<std::vector<std::string>> RefsChecked;
  std::string Error;
  global::Time UpdatedAt;
  static void Describe(rec::Record<MemoryCoverageResult>& r);
};

/// The payload of a refusal meant for the user: `err.As<ValidationError>()`
/// tells it from storage failures. The error's text is the sentence.
struct ValidationError {
  std::string Message;
};
/// An error carrying a ValidationError with `message`, wrapping `cause`.
global::Error Invalid(std::string message, global::Error cause = {});

// ---- the category tree's paths ----

/// The leading plain segments of a coverage glob; a file name is dropped
/// from a plain path. "" when nothing is left.
std::string DeriveTreePath(std::string_view glob);
/// db://account gives db/account, /srv/x/y gives y, http(s) URLs give "".
std::string DeriveTreePathFromResource(std::string_view resource);
/// The first glob's path when there is one, else the resource's.
std::string DeriveArticleTreePath(const std::vector<std::string>& coverage, std::string_view resource);
/// The explicit path (trimmed) when given, else the derived one; the second
/// value warns when both are set and differ.
std::pair<std::string, std::string> ResolveTreePath(std::string_view explicit_path,
                                                    const std::vector<std::string>& coverage,
                                                    std::string_view resource);

/// One node of GetTree's result.
struct MemTreeNode {
  MemoryIndexNode Node;
  std::vector<MemTreeNode> Children;
  /// Article nodes: the article's slug and current title ("" when gone).
  std::optional<std::pair<std::string, std::string>> Article;
  /// The node's own keys, then "children" and "article" when present.
  json::Value ToJSON() const;
};

// ---- authoring ----

/// Trimmed and lower-cased; refused (ValidationError) when empty, longer
/// than 128 bytes, reserved or not dashed lower-case runs.
global::Result<std::string> ValidateSlug(std::string_view slug);
/// Whether two coverage globs may claim the same paths: equal, or one
/// directory part a text prefix of the other.
bool GlobsIntersect(std::string_view a, std::string_view b);
/// The text before the first "**" (trailing "/" dropped), else before the
/// last "/"; "" without "/".
std::string PathDir(std::string_view glob);

struct CreateArticleRequest {
  std::string Title;
  std::string Slug;
  std::string Content;
  std::vector<std::string> Coverage;
  std::string Resource;
  std::string Type;
  std::vector<std::string> Tags;
  std::string Description;
  std::vector<std::string> SeeAlso;
  std::optional<std::uint64_t> ProjectID;  // absent: guessed from the slug; 0: none
  std::string Path;
  static void Describe(rec::Record<CreateArticleRequest>& r);
};

/// Each optional field that is present (an empty value included) replaces
/// the stored one.
struct UpdateArticleRequest {
  std::string Slug;
  std::optional<std::string> Title;
  std::optional<std::string> Content;
  std::optional<std::vector<std::string>> Coverage;
  std::optional<std::string> Resource;
  std::optional<std::string> Type;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::string> Description;
  std::optional<std::vector<std::string>> SeeAlso;
  std::optional<bool> Stale;
  std::optional<std::string> StaleNote;
  std::optional<std::string> LastVerifiedCommit;
  std::optional<std::uint64_t> ProjectID;  // 0 removes the project
  static void Describe(rec::Record<UpdateArticleRequest>& r);
};

/// Another article whose coverage overlaps the written one's.
struct ConflictHit {
  std::string Slug;
  std::string Title;
  std::vector<std::string> Overlap;  // the written article's globs, in its order
  bool operator==(const ConflictHit&) const = default;
};

struct CreateArticleResult {
  MemoryArticle Article;
  std::vector<ConflictHit> Conflicts;
  std::vector<std::string> Warnings;
  /// "article", then "conflicts" and "warnings" when not empty.
  json::Value ToJSON() const;
};

// ---- projects ----

struct CreateProjectInput {
  std::string Key;
  std::string Label;
  std::string CloneURL;
  std::string Token;
  std::vector<std::string> Refs;
  std::string UnitMode;
  std::vector<std::string> Ignore;
  std::int64_t Order = 0;
  bool Enabled = true;  // a new project is always stored enabled
  static void Describe(rec::Record<CreateProjectInput>& r);
};

/// A field that is absent leaves the stored value; a present one (empty,
/// zero or false included) replaces it.
struct UpdateProjectInput {
  std::uint64_t ID = 0;
  std::optional<std::string> Label;
  std::optional<std::string> CloneURL;
  std::optional<std::string> Token;
  std::optional<std::vector<std::string>> Refs;
  std::optional<std::string> UnitMode;
  std::optional<std::vector<std::string>> Ignore;
  std::optional<std::int64_t> Order;
  std::optional<bool> Enabled;
  static void Describe(rec::Record<UpdateProjectInput>& r);
};

/// The ignore list of a project created without one.
const std::vector<std::string>& DefaultProjectIgnore();
/// Clone URLs are http or https with a host; file URLs, local paths and
/// ssh addresses are refused so that no report reads the server's disk or
/// runs a transport of its own.
bool ValidCloneURL(std::string_view url);

// ---- coverage reports ----

/// The gaps of one reported project.
struct ProjectGaps {
  std::string Key;
  std::string Label;
  /// Uncovered units with the key in front, ascending; empty when the
  /// project yielded no units, none when every unit is covered.
  std::optional<std::vector<std::string>> Uncovered = std::vector<std::string>{};
  /// The refs whose units were obtained, in order; none when no ref was.
  std::optional<std::vector<std::string>> RefsChecked;
  static void Describe(rec::Record<ProjectGaps>& r);
};

/// One failed ref: "ls-remote: ..." when listing or resolving failed,
/// "clone: ..." when fetching or walking failed, the store's text when
/// only cached lists were read.
struct ProjectErr {
  std::string Key;
  std::string Ref;
  std::string Error;
  static void Describe(rec::Record<ProjectErr>& r);
};

struct CoverageReportResult {
  std::vector<ProjectGaps> Projects;
  std::vector<ProjectErr> Errors;
  static void Describe(rec::Record<CoverageReportResult>& r);
};

// ---- the Markdown corpus ----

struct ExportStats {
  std::string OutDir;
  std::int64_t ArticleCount = 0;
  bool IndexWritten = false;
  bool LogWritten = false;
  static void Describe(rec::Record<ExportStats>& r);
};

struct ImportOKFStats {
  std::string InDir;
  std::int64_t ArticlesCreated = 0;
  std::int64_t ArticlesUpdated = 0;
  std::int64_t ArticlesSkipped = 0;
  std::vector<std::string> Errors;
  static void Describe(rec::Record<ImportOKFStats>& r);
};

/// The front matter of one article file.
struct OKFFrontmatter {
  std::string Type, Title, Description, Resource;
  std::vector<std::string> Tags, Coverage;
  std::string Slug, Card;
  std::vector<std::string> Signals;
  bool Stale = false;
  std::string StaleNote, LastVerifiedCommit, Timestamp;
};

/// Largest article file an import reads, and most entries of its folder.
inline constexpr std::size_t kOKFMaxFileBytes = std::size_t{1} << 20;
inline constexpr std::size_t kOKFMaxEntries = 20000;

/// The article file's text: "---", the front matter in key order, "---",
/// an empty line, the content and a line feed.
global::Result<std::string> ArticleFileText(const MemoryArticle& a);
/// "index.md" and "log.md" of the articles (dates in `zone`).
std::string OKFIndexText(const std::vector<MemoryArticle>& articles);
std::string OKFLogText(const std::vector<MemoryArticle>& articles, const global::Location& zone);
/// Body (trimmed, its CRLF line ends read as LF) and front matter of a
/// file's bytes: a leading byte-order mark dropped, LF or CRLF delimiters;
/// values of the wrong YAML type fail.
global::Result<std::pair<std::string, OKFFrontmatter>> ParseOKFFile(std::string_view bytes);

struct MemoryStoreOptions {
  /// Behave as on an SQLite built without FTS5 (tests of the fallback).
  bool without_fts5 = false;
  /// The coverage reports' scratch area, emptied at every open; none when
  /// empty. OpenMemoryStore sets "clones" in the agents app's data directory.
  std::string clones_dir;
};

class MemoryStore final : public agentcore::memory::Ledger {
 public:
  /// Over an open handle; call Migrate before use.
  explicit MemoryStore(db::DB h, MemoryStoreOptions o = {});
  const db::DB& DB() const { return db_; }
  /// "sqlite" or "postgres".
  const std::string& Dialect() const { return dialect_; }
  /// Whether the full-text index is in use (decided at Migrate).
  bool HasFTS() const { return fts_; }
  const std::string& ClonesDir() const { return opts_.clones_dir; }

  /// Creates or upgrades the tables and the full-text index, then empties
  /// the clone scratch area. Errors: "migrate memory schema: %w", "migrate
  /// memory admin schema: %w", and on PostgreSQL "create memory search
  /// docs: %w", "index memory search docs: %w". A missing FTS5 module is a
  /// warning: search then falls back to substrings of title and description.
  global::Error Migrate();
  global::Error Close() const;

  // ---- articles ----

  /// Checks card and signals ("article %s: %w"), stamps the times (a new
  /// row keeps a given created_at; an existing one keeps its own) and
  /// writes row and index entry in one transaction. `a` gets the stored times.
  global::Error UpsertArticle(const context::Context& c, MemoryArticle& a);
  /// The article with its view count raised by one; the lookup's error
  /// (not-found included) unchanged.
  global::Result<MemoryArticle> GetArticle(const context::Context& c, const std::string& slug);
  /// FTS5 phrase on SQLite, plain words on PostgreSQL, in the index's
  /// order; without an index, title or description containing the query,
  /// most viewed first. A limit of 0 or less means 20.
  global::Result<std::vector<MemoryArticle>> SearchArticles(const context::Context& c, const std::string& query,
                                                            int limit) const;
  /// The articles with a coverage glob matching the repository path.
  global::Result<std::vector<MemoryArticle>> ResolveOwners(const context::Context& c, const std::string& path) const;
  /// The first article whose resource is exactly `uri`; not-found otherwise.
  global::Result<MemoryArticle> ResourceKnowledge(const context::Context& c, const std::string& uri) const;
  /// The number of articles; 0 when counting fails.
  std::int64_t Count(const context::Context& c) const;
  /// The whole corpus as the card engine reads it, in storage order.
  global::Result<std::vector<agentcore::memory::Article>> Articles(const context::Context& c) const;
  /// The corpus compiled for the card engine: the copy kept for the stored
  /// corpus version when it is current (one small read), else read and
  /// compiled again (articles whose coverage and signals did not change
  /// keep their compiled patterns) and kept in its place. Only one version
  /// is kept.
  global::Result<std::shared_ptr<const agentcore::memory::CompiledCorpus>> CompiledArticles(
      const context::Context& c) const;
  /// The stored article with that exact slug (no view count change).
  global::Result<MemoryArticle> ArticleBySlug(const context::Context& c, const std::string& slug) const;

  // ---- the delivery ledger ----

  global::Result<std::vector<agentcore::memory::Delivery>> Deliveries(const context::Context& c, std::uint64_t user_id,
                                                                     const std::string& scope) override;
  global::Error RecordAll(const context::Context& c, std::uint64_t user_id, const std::string& scope,
                          const std::vector<std::string>& slugs, clk::TimePoint at) override;
  global::Error Tombstone(const context::Context& c, std::uint64_t user_id, const std::string& scope,
                          const std::string& slug, clk::TimePoint at) override;

  // ---- the category tree ----

  /// The deepest category of the path, created segment by segment where
  /// missing; none for the top level (an empty or all-slash path).
  global::Result<std::optional<std::uint64_t>> EnsureCategoryPath(const context::Context& c,
                                                                  const std::string& path) const;
  /// The top-level "_meta" category, created when missing.
  global::Result<std::uint64_t> EnsureMetaCategory(const context::Context& c) const;
  /// The highest sort_order under the parent; -1 without children (and 0
  /// when the query fails).
  std::int64_t MaxSiblingOrder(const context::Context& c, std::optional<std::uint64_t> parent) const;
  std::optional<MemoryIndexNode> FindArticleNode(const context::Context& c, const std::string& slug) const;
  /// Puts the article's node under the path's category, else the project's
  /// key category, else "_meta"; an existing node is moved, keeping its order.
  global::Error PlaceArticleInTree(const context::Context& c, const std::string& slug, const std::string& path,
                                   std::optional<std::uint64_t> project) const;
  /// The whole tree in sort order, article nodes with their titles.
  global::Result<std::vector<MemTreeNode>> GetTree(const context::Context& c) const;

  // ---- authoring ----

  /// The project for an article: a given non-zero ID as it is, 0 none;
  /// without one, the project whose key is the slug's text before its first "-".
  std::optional<std::uint64_t> ResolveProjectID(const context::Context& c, std::optional<std::uint64_t> given,
                                                const std::string& slug) const;
  global::Result<CreateArticleResult> CreateArticleCore(const context::Context& c, const CreateArticleRequest& in);
  global::Result<CreateArticleResult> UpdateArticleCore(const context::Context& c, const UpdateArticleRequest& in);
  global::Result<MemoryArticle> FlagStaleCore(const context::Context& c, const std::string& slug, bool stale,
                                              const std::string& note);
  /// Row, index entry and tree node in one transaction; the lookup's error
  /// unchanged.
  global::Error DeleteArticleCore(const context::Context& c, const std::string& slug);
  /// The other articles whose coverage overlaps `coverage`, in storage order.
  std::vector<ConflictHit> DetectConflicts(const context::Context& c, const std::vector<std::string>& coverage,
                                           const std::string& slug) const;

  // ---- projects ----

  global::Result<std::vector<MemoryProject>> ListProjects(const context::Context& c) const;
  global::Result<MemoryProject> CreateProjectCore(const context::Context& c, const CreateProjectInput& in);
  global::Result<MemoryProject> UpdateProjectCore(const context::Context& c, const UpdateProjectInput& in);
  /// The project, its articles with their tree nodes and index entries and
  /// its cached units, in one transaction.
  global::Error DeleteProjectCore(const context::Context& c, std::uint64_t id);
  global::Result<MemoryProject> ProjectByKey(const context::Context& c, const std::string& key) const;
  global::Result<MemoryProject> ProjectByID(const context::Context& c, std::uint64_t id) const;
  /// Drops every cached unit list of the project; failures are ignored.
  void ClearProjectCache(const context::Context& c, std::uint64_t project_id) const;

  // ---- coverage reports ----

  /// For each enabled project (only `project_key` when given) that is not
  /// "doc-only", in order: the units of each ref (`refs` when given, else
  /// the project's) that no article's coverage matches. A ref is listed on
  /// the remote and walked only when its hash has no cached units; with
  /// `skip_refresh` only cached lists are read. Never fails as a whole:
  /// every failed ref is one entry of Errors.
  CoverageReportResult RunCoverageReport(const context::Context& c, const std::string& project_key,
                                         const std::vector<std::string>& refs, bool skip_refresh) const;
  /// Replaces the stored row of each reported project (an error of any of
  /// its refs replaces its gaps). Store failures are ignored.
  void StoreCoverageResults(const context::Context& c, const CoverageReportResult& r) const;
  /// Every stored row by project key.
  global::Result<std::vector<MemoryCoverageResult>> CoverageResults(const context::Context& c) const;

  // ---- the Markdown corpus ----

  /// Writes one "<slug>.md" per article (ordered by title), then
  /// "index.md" and "log.md", into `out_dir` beneath the export folder
  /// (the folder itself when empty). Refuses (ValidationError) absolute
  /// directories and ".." steps; skips with a warning an article whose
  /// slug breaks the slug rule.
  global::Result<ExportStats> ExportCorpusOKF(const context::Context& c, const std::string& out_dir) const;
  /// Reads the "*.md" files of `in_dir` beneath the import folder (not
  /// index.md and log.md, not subdirectories) into the corpus: new slugs
  /// are created, existing ones skipped or, with `force`, replaced. Bad
  /// files are listed in errors; then every article is placed in the tree.
  global::Result<ImportOKFStats> ImportCorpusOKF(const context::Context& c, const std::string& in_dir, bool force);
  /// "created", "updated" or "skipped".
  global::Result<std::string> UpsertArticleFromOKF(const context::Context& c, const std::string& slug,
                                                   const std::string& body, bool force, const OKFFrontmatter& fm);

  // ---- overviews ----

  /// The corpus's table of contents: "root" and "conventions" (when those
  /// articles exist), "byType", "byTag", "resources", "recentStale" (empty
  /// lists null) and "coverageGaps" from the cached coverage lists (when
  /// the report has a project or a gap). Failed reads give empty parts.
  json::Raw BuildBundleIndex(const context::Context& c) const;
  /// "status" "found" with the articles whose resource is exactly the
  /// trimmed `resource`, or "gap"; never fails.
  json::Raw RunGetResourceKnowledge(const context::Context& c, const std::string& resource) const;

 private:
  /// UpsertArticle's checks of card and signals.
  static global::Error CheckArticle(const MemoryArticle& a);
  /// UpsertArticle's writes on the transaction `tx`: stamps the times,
  /// inserts or updates the row (keeping a stored created_at), indexes it
  /// and raises the corpus version.
  global::Error WriteArticle(const db::DB& tx, MemoryArticle& row) const;
  /// Creates, skips or (with `force`) replaces one imported article on the
  /// transaction `tx`: "created", "updated" or "skipped". `project` is the
  /// project a new article belongs to.
  global::Result<std::string> ImportArticle(const db::DB& tx, const std::string& slug, const std::string& body,
                                            bool force, const OKFFrontmatter& fm, std::optional<std::uint64_t> project) const;
  global::Error IndexArticle(const db::DB& tx, const MemoryArticle& a) const;
  global::Error UnindexSlugs(const db::DB& tx, const std::vector<std::string>& slugs) const;
  std::vector<MemoryArticle> ReadSlugs(const db::DB& h, const std::vector<std::string>& slugs) const;
  global::Error SealToken(MemoryProject& p, bool existing) const;
  void OpenToken(MemoryProject& p) const;
  void PurgeClonesDir() const;
  ProjectGaps ReportProject(const context::Context& c, const MemoryProject& p,
                            const std::vector<std::string>& refs, bool skip_refresh,
                            const std::vector<agentcore::memory::Article>& corpus, std::vector<ProjectErr>& errors) const;
  global::Result<std::vector<std::string>> ResolveRefUnits(const context::Context& c, const MemoryProject& p,
                                                           const std::string& ref, bool skip_refresh) const;
  global::Result<std::vector<std::string>> CloneAndWalk(const MemoryProject& p, const std::string& full_ref,
                                                        const std::string& hash) const;
  std::mutex& CloneMutex(std::uint64_t project, const std::string& ref) const;

  global::Result<std::int64_t> CorpusVersion(const db::DB& h) const;

  db::DB db_;
  MemoryStoreOptions opts_;
  std::string dialect_;
  bool fts_ = false;
  // Walks of one project and ref run one at a time, so two reports that
  // find the ref moved fetch it once. Created on first use, kept.
  mutable std::mutex locks_mu_;
  mutable std::map<std::string, std::unique_ptr<std::mutex>> clone_locks_;
  // The compiled corpus of one corpus version (-1: none yet).
  mutable std::mutex corpus_mu_;
  mutable std::int64_t corpus_version_ = -1;
  mutable std::shared_ptr<const agentcore::memory::CompiledCorpus> corpus_;
};

/// Raises the corpus version inside a writing transaction; every write of
/// an article's slug, title, card, signals or coverage (and every delete)
/// calls it before it commits.
global::Error BumpCorpusVersion(const db::DB& tx);

/// Re-seals every stored project token from the old system key to the new
/// one in one transaction (see conf::Reseal: a token already under the new
/// key is kept, one that opens under neither is skipped with a warning).
/// Fails, storing nothing, when sealing or the store fails.
global::Result<conf::ResealCounts> RotateProjectTokens(const db::DB& h, const enc::Rotation& r);
/// The memory's step of a change of master secret: opens its store (an
/// SQLite store never made holds nothing and is not created), re-seals the
/// project tokens and logs the counts. Errors: "agents memory projects: %w".
global::Error RotateMemoryEncryption(const enc::Rotation& r);

/// Opens the memory's store (see kMemoryAppID), counts its operations under
/// "agents" and migrates it; the clone area is "clones" in the agents app's
/// data directory. The opener's errors pass unchanged.
global::Result<std::unique_ptr<MemoryStore>> OpenMemoryStore();

}  // namespace agents
