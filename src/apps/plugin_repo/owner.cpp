// The owner routes: repositories, plugin entries, releases and uploads.
// Handled failures answer the envelope with the sentence and code alone;
// these routes write nothing of them to the log.
#include <set>

#include "apps/plugin_repo/internal/log.hpp"
#include "apps/plugin_repo/internal/upload.hpp"
#include "apps/plugin_repo/plugin_repo.hpp"
#include "apps/plugin_repo/settings.hpp"
#include "accessctl/access.hpp"
#include "db/store.hpp"
#include "global/readjson.hpp"
#include "querybuilder/querybuilder.hpp"
#include "session/session.hpp"

namespace plugin_repo {
namespace {

struct EntryRequest {
  RepoPluginEntry Entry;
  std::vector<std::uint64_t> RepoIDs;
  static void Describe(rec::Record<EntryRequest>& r) {
    r.Name("plugin_repo.entryRequest");
    r.Field("Entry", &EntryRequest::Entry).Embedded();
    r.Field("RepoIDs", &EntryRequest::RepoIDs).Json("repoIds");
  }
};

struct IDBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<IDBody>& r) {
    r.Name("plugin_repo.idBody");
    r.Field("ID", &IDBody::ID).Json("id");
  }
};

struct YankBody {
  std::uint64_t ID = 0;
  bool Yanked = false;
  static void Describe(rec::Record<YankBody>& r) {
    r.Name("plugin_repo.yankBody");
    r.Field("ID", &YankBody::ID).Json("id");
    r.Field("Yanked", &YankBody::Yanked).Json("yanked");
  }
};

struct ReleaseQuery {
  querybuilder::QueryRequest Query;
  std::uint64_t PluginEntryID = 0;
  static void Describe(rec::Record<ReleaseQuery>& r) {
    r.Name("plugin_repo.releaseQuery");
    r.Field("Query", &ReleaseQuery::Query).Embedded();
    r.Field("PluginEntryID", &ReleaseQuery::PluginEntryID).Json("pluginEntryId");
  }
};

// The number a count or delete gave; a failed statement counts none.
std::int64_t Rows(const global::Result<std::int64_t>& r) { return r.ok() ? *r : 0; }

// A handled failure: the envelope only, nothing logged.
void Fail(web::Ctx& c, int code, std::string_view sentence) {
  global::ReplyWith(global::NewExtError(code, {}, sentence), c);
}

struct ListOrder {
  querybuilder::QueryBuilder builder;
  const char* default_order;
  const char* default_dir;
};

const ListOrder& RepoList() {
  static const ListOrder s = [] {
    ListOrder l{.default_order = "name", .default_dir = "ASC"};
    l.builder.AddOrderField("name").AddOrderField("slug").AddOrderFieldWithMapping("isPublic", "is_public");
    l.builder.AddOrderField("description").AddOrderFieldWithMapping("createdAt", "created_at");
    return l;
  }();
  return s;
}

const ListOrder& EntryList() {
  static const ListOrder s = [] {
    ListOrder l{.default_order = "name", .default_dir = "ASC"};
    l.builder.AddOrderFieldWithMapping("pluginId", "plugin_id").AddOrderField("name");
    l.builder.AddOrderFieldWithMapping("appId", "app_id").AddOrderField("category").AddOrderField("version");
    l.builder.AddOrderField("description");
    return l;
  }();
  return s;
}

const ListOrder& ReleaseList() {
  static const ListOrder s = [] {
    ListOrder l{.default_order = "releaseDate", .default_dir = "DESC"};
    l.builder.AddOrderField("version").AddOrderField("channel").AddOrderField("sha256");
    l.builder.AddOrderFieldWithMapping("fileSize", "file_size").AddOrderField("yanked");
    l.builder.AddOrderFieldWithMapping("releaseDate", "release_date").AddOrderField("changelog");
    return l;
  }();
  return s;
}

// One page of T under `scope`, ordered by the request or the list's default.
template <class T>
global::Result<std::vector<T>> RunList(const db::DB& h, const ListOrder& spec, querybuilder::QueryRequest req,
                                       const querybuilder::WhereClause& scope = {}) {
  if (req.OrderBy.empty()) {
    req.OrderBy = spec.default_order;
    req.OrderDir = spec.default_dir;
  }
  querybuilder::Query q = spec.builder.NewQuery();
  q.SetRequest(std::move(req));
  auto page = querybuilder::Execute<T>(q, h, scope);
  if (!page.ok()) return page.error();
  return std::move(page->Data);
}

// The live repositories among `ids`, skipping IDs that name none.
global::Result<std::vector<RepoPluginRepo>> LoadRepos(const db::DB& h, const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return std::vector<RepoPluginRepo>{};
  return h.Find<RepoPluginRepo>("id IN (?) AND deleted_at IS NULL", {db::Value(ids)}, {.order = "id"});
}

// Makes `repos` the entry's only links, in one transaction.
global::Error LinkEntry(const db::DB& h, std::uint64_t entry_id, const std::vector<RepoPluginRepo>& repos) {
  return h.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto r = tx.DeleteWhere<RepoAssociation>("repo_plugin_entry_id = ?", {entry_id}); !r.ok()) return r.error();
    std::set<std::uint64_t> seen;
    for (const RepoPluginRepo& repo : repos) {
      if (!seen.insert(repo.ID).second) continue;
      RepoAssociation a{.RepoPluginEntryID = entry_id, .RepoPluginRepoID = repo.ID};
      if (auto err = tx.Insert(a)) return err;
    }
    return {};
  });
}

constexpr std::int64_t kMB = 1'048'576;

}  // namespace

bool MayManageRepo(web::Ctx& c, const RepoPluginRepo& repo) {
  const std::uint64_t uid = session::GetUserID(c);
  if (uid == 0) return false;
  return repo.OwnerID == uid || accessctl::UserIsAllowAll(uid);
}

void RefuseRepoChange(web::Ctx& c) {
  Fail(c, global::kCodeNotAllowed, "Only the repository's owner or an administrator can do this.");
}

// ---------------------------------------------------------------- repositories

void PluginRepoApp::CreateRepo(web::Ctx& c) {
  RepoPluginRepo body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = db::MainDB().WithContext(c.Context());
  std::string slug = Slugify(body.Slug);
  if (slug.empty()) slug = Slugify(body.Name);
  if (Rows(h.Count<RepoPluginRepo>("slug = ? AND deleted_at IS NULL", {slug})) > 0) {
    Fail(c, global::kCodeAlreadyExists, "A repository with this slug already exists.");
    return;
  }
  const global::Time now = global::Time::Now().UTC();
  RepoPluginRepo repo{.Name = body.Name,
                      .Slug = slug,
                      .Description = body.Description,
                      .IsPublic = body.IsPublic,
                      .RequiresReview = body.RequiresReview,
                      .NotificationEmail = body.NotificationEmail,
                      .OwnerID = session::GetUserID(c),
                      .CreatedAt = now,
                      .UpdatedAt = now};
  if (auto err = h.Insert(repo)) {
    // A create of the same slug that passed the check at the same moment.
    if (err.Is(db::kUniqueViolation)) {
      Fail(c, global::kCodeAlreadyExists, "A repository with this slug already exists.");
    } else {
      Fail(c, global::kCodeInternal, "Failed to create repository.");
    }
    return;
  }
  // A failure here is made good on the first request that needs the key.
  (void)GetOrCreateRepoSigningKey(repo.Slug);
  global::ReplyOK(c, repo);
}

void PluginRepoApp::ListRepos(web::Ctx& c) {
  querybuilder::QueryRequest req;
  if (!global::ReadJSON(c, req)) return;
  auto rows = RunList<RepoPluginRepo>(db::MainDB().WithContext(c.Context()), RepoList(), std::move(req),
                                      {.sql = "deleted_at IS NULL"});
  if (!rows.ok()) {
    Fail(c, global::kCodeInternal, "Failed to list repositories.");
    return;
  }
  global::ReplyOK(c, *rows);
}

void PluginRepoApp::UpdateRepo(web::Ctx& c) {
  RepoPluginRepo body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto repo = h.First<RepoPluginRepo>("id = ? AND deleted_at IS NULL", {body.ID});
  if (!repo.ok()) {
    Fail(c, global::kCodeNotFound, "Repository not found.");
    return;
  }
  if (!MayManageRepo(c, *repo)) {
    RefuseRepoChange(c);
    return;
  }
  repo->Name = body.Name;
  repo->Description = body.Description;
  repo->IsPublic = body.IsPublic;
  repo->RequiresReview = body.RequiresReview;
  const std::string slug = Slugify(body.Slug);
  if (!slug.empty() && slug != repo->Slug) {
    if (Rows(h.Count<RepoPluginRepo>("slug = ? AND id <> ? AND deleted_at IS NULL", {slug, repo->ID})) > 0) {
      Fail(c, global::kCodeAlreadyExists, "Slug already in use.");
      return;
    }
    repo->Slug = slug;
  }
  repo->UpdatedAt = global::Time::Now().UTC();
  if (auto n = h.Update(*repo); !n.ok()) {
    Fail(c, n.error().Is(db::kUniqueViolation) ? global::kCodeAlreadyExists : global::kCodeInternal,
         n.error().Is(db::kUniqueViolation) ? "Slug already in use." : "Failed to update repository.");
    return;
  }
  BumpRepoSeq(h, repo->ID);
  // Keys belong to slugs: a new slug gets its key here, from the owner,
  // rather than from the first anonymous request for it.
  (void)GetOrCreateRepoSigningKey(repo->Slug);
  auto stored = h.First<RepoPluginRepo>("id = ?", {repo->ID});
  global::ReplyOK(c, stored.ok() ? *stored : *repo);
}

void PluginRepoApp::DeleteRepo(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto repo = h.First<RepoPluginRepo>("id = ?", {body.ID});
  if (!repo.ok()) {
    global::ReplyOK(c);  // nothing of that ID: nothing to remove
    return;
  }
  if (!MayManageRepo(c, *repo)) {
    RefuseRepoChange(c);
    return;
  }
  (void)h.DeleteWhere<RepoAssociation>("repo_plugin_repo_id = ?", {body.ID});
  (void)h.DeleteWhere<RepoPluginRepo>("id = ?", {body.ID});
  global::ReplyOK(c);
}

// ---------------------------------------------------------------- entries

void PluginRepoApp::CreatePlugin(web::Ctx& c) {
  EntryRequest body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = db::MainDB().WithContext(c.Context());
  if (Rows(h.Count<RepoPluginEntry>("plugin_id = ?", {body.Entry.PluginID})) > 0) {
    Fail(c, global::kCodeAlreadyExists, "This plugin already exists. Use edit to add it to more repos.");
    return;
  }
  auto repos = LoadRepos(h, body.RepoIDs);
  if (!repos.ok()) {
    Fail(c, global::kCodeInternal, "Failed to load repos.");
    return;
  }
  RepoPluginEntry e = std::move(body.Entry);
  e.ID = 0;
  e.Repos.clear();
  e.DevKeyID.reset();
  e.DeletedAt.reset();
  e.Active = true;
  e.CreatedAt = e.UpdatedAt = global::Time::Now().UTC();
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto ins = tx.Insert(e)) return ins;
    return LinkEntry(tx, e.ID, *repos);
  });
  if (err) {
    Fail(c, global::kCodeInternal, "Failed to create plugin entry.");
    return;
  }
  BumpRepoSeqByEntry(h, e.ID);
  e.Repos = std::move(*repos);
  global::ReplyOK(c, e);
}

void PluginRepoApp::ListPlugins(web::Ctx& c) {
  querybuilder::QueryRequest req;
  if (!global::ReadJSON(c, req)) return;
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto rows = RunList<RepoPluginEntry>(h, EntryList(), std::move(req));
  if (!rows.ok()) {
    Fail(c, global::kCodeInternal, "Failed to list plugins.");
    return;
  }
  for (RepoPluginEntry& e : *rows) {
    auto repos = h.Find<RepoPluginRepo>(
        "id IN (SELECT repo_plugin_repo_id FROM plugin_repo_associations WHERE repo_plugin_entry_id = ?)", {e.ID},
        {.order = "id"});
    if (!repos.ok()) {
      Fail(c, global::kCodeInternal, "Failed to list plugins.");
      return;
    }
    e.Repos = std::move(*repos);
  }
  global::ReplyOK(c, *rows);
}

void PluginRepoApp::UpdatePlugin(web::Ctx& c) {
  EntryRequest body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = db::MainDB().WithContext(c.Context());
  RepoPluginEntry e = std::move(body.Entry);
  e.Repos.clear();
  auto stored = h.First<RepoPluginEntry>("id = ?", {e.ID});
  if (stored.ok()) e.CreatedAt = stored->CreatedAt;
  e.UpdatedAt = global::Time::Now().UTC();
  auto n = h.Update(e);
  if (!n.ok() || *n == 0) {
    Fail(c, global::kCodeInternal, "Failed to update plugin entry.");
    return;
  }
  auto repos = LoadRepos(h, body.RepoIDs);
  if (!repos.ok()) repos = std::vector<RepoPluginRepo>{};
  if (auto err = LinkEntry(h, e.ID, *repos)) {
    Fail(c, global::kCodeInternal, "Failed to update repo associations.");
    return;
  }
  BumpRepoSeqByEntry(h, e.ID);
  global::ReplyOK(c, e);
}

void PluginRepoApp::DeletePlugin(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto links = h.Find<RepoAssociation>("repo_plugin_entry_id = ?", {body.ID});
  (void)h.DeleteWhere<RepoAssociation>("repo_plugin_entry_id = ?", {body.ID});
  (void)h.DeleteWhere<RepoPluginRelease>("plugin_entry_id = ?", {body.ID});
  (void)h.DeleteWhere<RepoPluginEntry>("id = ?", {body.ID});
  if (links.ok()) {
    for (const RepoAssociation& a : *links) BumpRepoSeq(h, a.RepoPluginRepoID);
  }
  global::ReplyOK(c);
}

// ---------------------------------------------------------------- releases

void PluginRepoApp::CreateRelease(web::Ctx& c) {
  RepoPluginRelease body;
  if (!global::ReadJSON(c, body)) return;
  // Strict Semantic Versioning 2.0.0, refused as the request reader
  // refuses a failed rule.
  if (!IsStrictSemver(body.Version)) {
    c.SendJSON(global::FailBody(global::kCodeInvalidInput,
                                std::vector<global::ValidationError>{{.Field = "Version", .Tag = "semver"}}));
    return;
  }
  const db::DB h = db::MainDB().WithContext(c.Context());
  if (body.Ticket.empty() || body.TicketSig.empty()) {
    Fail(c, global::kCodeInvalidInput,
         "A signed ticket is required. Use brimel-cli to sign the release before publishing.");
    return;
  }
  auto file = h.First<RepoFile>("sha256 = ?", {body.Sha256});
  if (!file.ok()) {
    Fail(c, global::kCodeInvalidInput, "The referenced file has not been uploaded. Upload the wasm binary first.");
    return;
  }
  if (Rows(h.Count<RepoPluginRelease>("plugin_entry_id = ? AND version = ?", {body.PluginEntryID, body.Version})) >
      0) {
    Fail(c, global::kCodeAlreadyExists, "This version already exists for this plugin.");
    return;
  }
  RepoPluginRelease r = std::move(body);
  const global::Time now = global::Time::Now().UTC();
  r.ID = 0;
  r.FileSize = file->FileSize;
  r.ReleaseDate = now;
  r.CreatedAt = now;
  r.DeletedAt.reset();
  if (auto err = h.Insert(r)) {
    Fail(c, global::kCodeInternal, "Failed to create release.");
    return;
  }
  if (auto entry = h.First<RepoPluginEntry>("id = ?", {r.PluginEntryID}); entry.ok()) {
    (void)h.Exec("UPDATE plugin_repo_entries SET version = ?, updated_at = ? WHERE id = ?",
                 {r.Version, now, entry->ID});
  }
  BumpRepoSeqByEntry(h, r.PluginEntryID);
  global::ReplyOK(c, r);
}

void PluginRepoApp::ListReleases(web::Ctx& c) {
  ReleaseQuery req;
  if (!global::ReadJSON(c, req)) return;
  auto rows = RunList<RepoPluginRelease>(db::MainDB().WithContext(c.Context()), ReleaseList(), std::move(req.Query),
                                         {.sql = "plugin_entry_id = ?", .args = {req.PluginEntryID}});
  if (!rows.ok()) {
    Fail(c, global::kCodeInternal, "Failed to list releases.");
    return;
  }
  global::ReplyOK(c, *rows);
}

void PluginRepoApp::DeleteRelease(web::Ctx& c) {
  IDBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto r = h.First<RepoPluginRelease>("id = ?", {body.ID});
  if (r.ok() && Rows(h.DeleteWhere<RepoPluginRelease>("id = ?", {body.ID})) > 0) {
    BumpRepoSeqByEntry(h, r->PluginEntryID);
  }
  global::ReplyOK(c);
}

void PluginRepoApp::YankRelease(web::Ctx& c) {
  YankBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto r = h.First<RepoPluginRelease>("id = ?", {body.ID});
  if (!r.ok()) {
    Fail(c, global::kCodeNotFound, "Release not found.");
    return;
  }
  r->Yanked = body.Yanked;
  if (auto n = h.Update(*r); !n.ok()) {
    Fail(c, global::kCodeInternal, "Failed to update release.");
    return;
  }
  BumpRepoSeqByEntry(h, r->PluginEntryID);
  global::ReplyOK(c, *r);
}

// ---------------------------------------------------------------- uploads

void PluginRepoApp::UploadFile(web::Ctx& c) {
  auto form = c.Multipart();
  const web::FormFile* upload = form.ok() ? (*form)->File("file") : nullptr;
  if (upload == nullptr) {
    Fail(c, global::kCodeInvalidInput, "No file uploaded.");
    return;
  }
  const UploadOutcome stored = StoreUpload(db::MainDB().WithContext(c.Context()), upload->data, SystemTempDir(),
                                           {.restore_vanished = false,
                                            .uploader = session::GetUserID(c),
                                            .user_quota = cfg_->Get(0, kStorageUserQuotaMB) * kMB,
                                            .total_quota = cfg_->Get(0, kStorageTotalQuotaMB) * kMB});
  if (!stored.ok()) {
    if (stored.cause) Log().Errorf("failed to store an upload: %v", stored.cause);
    Fail(c, stored.code, stored.sentence);
    return;
  }
  global::ReplyOK(c, stored.result);
}

}  // namespace plugin_repo
