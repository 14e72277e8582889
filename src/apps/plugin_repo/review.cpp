// The owner's side of what developers send in: the submission lists,
// approve and reject, author key revocation and minimum version, entry
// block, unblock and purge, and a repository's review settings. Every
// change to what the signed index says raises the sequence of the
// repositories concerned.
#include <set>

#include "apps/plugin_repo/internal/devapi.hpp"
#include "apps/plugin_repo/internal/log.hpp"
#include "apps/plugin_repo/internal/params.hpp"
#include "apps/plugin_repo/plugin_repo.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"

namespace plugin_repo {
namespace {

// Approving a version the entry already has.
const global::Error kErrVersionExists = global::Error::New("version exists");
// The submission was decided while it was being applied.
const global::Error kErrNotPending = global::Error::New("submission is no longer pending");

struct SubmissionWithRepo {
  Submission Sub;
  std::string RepoName;
  std::string RepoSlug;
  static void Describe(rec::Record<SubmissionWithRepo>& r) {
    r.Name("plugin_repo.submissionWithRepo");
    r.Field("Sub", &SubmissionWithRepo::Sub).Embedded();
    r.Field("RepoName", &SubmissionWithRepo::RepoName).Json("repoName");
    r.Field("RepoSlug", &SubmissionWithRepo::RepoSlug).Json("repoSlug");
  }
};

// The payload of a "release" submission.
struct ReleasePayload {
  std::string PluginID;
  std::string Version;
  std::string Sha256;
  std::string Channel;
  std::string Changelog;
  std::string Ticket;
  std::string TicketSig;
  static void Describe(rec::Record<ReleasePayload>& r) {
    r.Name("plugin_repo.releasePayload");
    r.Field("PluginID", &ReleasePayload::PluginID).Json("pluginId");
    r.Field("Version", &ReleasePayload::Version).Json("version");
    r.Field("Sha256", &ReleasePayload::Sha256).Json("sha256");
    r.Field("Channel", &ReleasePayload::Channel).Json("channel");
    r.Field("Changelog", &ReleasePayload::Changelog).Json("changelog");
    r.Field("Ticket", &ReleasePayload::Ticket).Json("ticket");
    r.Field("TicketSig", &ReleasePayload::TicketSig).Json("ticketSig");
  }
};

struct RejectBody {
  std::string Reason;
  static void Describe(rec::Record<RejectBody>& r) {
    r.Name("plugin_repo.rejectBody");
    r.Field("Reason", &RejectBody::Reason).Json("reason");
  }
};

struct MinVersionBody {
  std::int64_t MinKeyVersion = 0;
  static void Describe(rec::Record<MinVersionBody>& r) {
    r.Name("plugin_repo.raiseMinVersionBody");
    r.Field("MinKeyVersion", &MinVersionBody::MinKeyVersion).Json("minKeyVersion").Rules("required,min=1");
  }
};

struct RepoSettingsBody {
  bool RequiresReview = false;
  std::string NotificationEmail;
  static void Describe(rec::Record<RepoSettingsBody>& r) {
    r.Name("plugin_repo.repoSettingsBody");
    r.Field("RequiresReview", &RepoSettingsBody::RequiresReview).Json("requiresReview");
    r.Field("NotificationEmail", &RepoSettingsBody::NotificationEmail).Json("notificationEmail");
  }
};

void Fail(web::Ctx& c, int code, std::string_view sentence, global::Error cause = {}) {
  global::ReplyFail(c, Log(), code, sentence, std::move(cause));
}

// The submission of the path, or the reply "Submission not found.".
std::optional<Submission> PathSubmission(web::Ctx& c, const db::DB& h) {
  auto s = h.First<Submission>("id = ?", {PathID(c, "subID").value_or(0)});
  if (!s.ok()) {
    Fail(c, global::kCodeNotFound, "Submission not found.", s.error());
    return std::nullopt;
  }
  return std::move(s).value();
}

std::optional<RepoAuthorKey> PathAuthorKey(web::Ctx& c, const db::DB& h) {
  auto k = h.First<RepoAuthorKey>("id = ?", {PathID(c, "keyID").value_or(0)});
  if (!k.ok()) {
    Fail(c, global::kCodeNotFound, "Author key not found.", k.error());
    return std::nullopt;
  }
  return std::move(k).value();
}

// Marks the submission decided, only while it is still pending.
global::Error Decide(const db::DB& h, std::uint64_t id, const char* status, const std::string& reason,
                     std::uint64_t by) {
  auto n = h.Exec(
      "UPDATE plugin_repo_submissions SET status = ?, rejection_reason = ?, decided_at = ?, decided_by = ? WHERE id = "
      "? AND status = 'pending'",
      {std::string(status), reason, global::Time::Now().UTC(), by, id});
  if (!n.ok()) return n.error();
  return *n == 1 ? global::Error{} : kErrNotPending;
}

}  // namespace

// ---------------------------------------------------------------- lists

void PluginRepoApp::ListRepoSubmissions(web::Ctx& c) {
  SubmissionFilter f;
  if (!global::ReadJSON(c, f)) return;
  auto rows = ListSubmissions(db::MainDB().WithContext(c.Context()), f, PathID(c, "repoID").value_or(0), 0);
  if (!rows.ok()) {
    Fail(c, global::kCodeInternal, "Failed to list submissions.", rows.error());
    return;
  }
  global::ReplyOK(c, *rows);
}

void PluginRepoApp::ListAllSubmissions(web::Ctx& c) {
  SubmissionFilter f;
  if (!global::ReadJSON(c, f)) return;
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto rows = ListSubmissions(h, f, 0, 0);
  if (!rows.ok()) {
    Fail(c, global::kCodeInternal, "Failed to list submissions.", rows.error());
    return;
  }
  std::set<std::uint64_t> ids;
  for (const Submission& s : *rows) ids.insert(s.PluginRepoID);
  std::map<std::uint64_t, RepoPluginRepo> repos;
  if (!ids.empty()) {
    auto found = h.Find<RepoPluginRepo>("id IN (?)", {db::Value(std::vector<std::uint64_t>(ids.begin(), ids.end()))},
                                        {.unscoped = true});
    if (found.ok()) {
      for (RepoPluginRepo& r : *found) repos.emplace(r.ID, std::move(r));
    } else {
      Log().Errorf("failed to load the repositories of submissions: %v", found.error());
    }
  }
  std::vector<SubmissionWithRepo> out;
  out.reserve(rows->size());
  for (Submission& s : *rows) {
    SubmissionWithRepo row;
    if (auto r = repos.find(s.PluginRepoID); r != repos.end()) {
      row.RepoName = r->second.Name;
      row.RepoSlug = r->second.Slug;
    }
    row.Sub = std::move(s);
    out.push_back(std::move(row));
  }
  global::ReplyOK(c, out);
}

// ---------------------------------------------------------------- decisions

void PluginRepoApp::ApproveSubmission(web::Ctx& c) {
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto sub = PathSubmission(c, h);
  if (!sub) return;
  if (sub->Status != "pending") {
    Fail(c, global::kCodeInvalidInput, "Only pending submissions can be approved.");
    return;
  }
  // What the release is made of, read before the transaction: the
  // metadata call runs the developer's code.
  std::string plugin_id;
  std::string version;
  std::string sha;
  ReleaseFields fields;
  std::optional<pluginmgr::types::PluginInfo> meta;
  global::Error read_err;
  if (sub->Kind == "publish") {
    PublishPayload p;
    if (auto err = rec::FromJSON(sub->Payload, p)) {
      read_err = global::Errorf("unmarshal publish payload: %w", err);
    } else {
      sha = p.Sha256;
      fields = {.channel = p.Channel, .changelog = p.Changelog, .ticket = p.Ticket, .ticket_sig = p.TicketSig};
    }
  } else if (sub->Kind == "release") {
    ReleasePayload p;
    if (auto err = rec::FromJSON(sub->Payload, p)) {
      read_err = global::Errorf("unmarshal release payload: %w", err);
    } else {
      plugin_id = p.PluginID;
      version = p.Version;
      sha = p.Sha256;
      fields = {.channel = p.Channel, .changelog = p.Changelog, .ticket = p.Ticket, .ticket_sig = p.TicketSig};
    }
  } else {
    read_err = global::Errorf("unknown submission kind: %s", sub->Kind);
  }
  std::optional<RepoFile> file;
  if (!read_err) {
    auto f = h.First<RepoFile>("sha256 = ?", {sha});
    if (!f.ok()) {
      read_err = global::Errorf("no uploaded file with sha256 %s", sha);
    } else {
      file = std::move(f).value();
    }
  }
  if (!read_err && sub->Kind == "publish") {
    auto m = ReadUploadedMeta(c.Context(), file->FilePath);
    if (!m.ok()) {
      read_err = global::Errorf("failed to read plugin meta from WASM: %w", m.error());
    } else {
      meta = std::move(m).value();
      version = meta->Version;
    }
  }
  if (read_err) {
    Fail(c, global::kCodeInternal, "Failed to apply submission.", read_err);
    return;
  }
  const std::uint64_t owner = session::GetUserID(c);
  // Entry, release, decision and sequence together, or none of them.
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    global::Result<RepoPluginEntry> entry =
        meta ? EnsurePluginEntry(tx, sub->PluginRepoID, sub->DevKeyID, *meta)
             : GetEntryForRepo(tx, plugin_id, sub->PluginRepoID);
    if (!entry.ok()) {
      return global::Errorf(meta ? "failed to ensure plugin entry: %w" : "plugin entry not found: %w", entry.error());
    }
    if (HasLiveRelease(tx, entry->ID, version)) return kErrVersionExists;
    auto release = InsertRelease(tx, *entry, version, *file, fields);
    if (!release.ok()) return release.error();
    auto n = tx.Exec("UPDATE plugin_repo_entries SET version = ?, updated_at = ? WHERE id = ?",
                     {version, global::Time::Now().UTC(), entry->ID});
    if (!n.ok()) return n.error();
    if (auto e = Decide(tx, sub->ID, "approved", "", owner)) return e;
    BumpRepoSeq(tx, sub->PluginRepoID);
    return {};
  });
  if (err.Is(kErrVersionExists)) {
    Fail(c, global::kCodeAlreadyExists, "Version " + version + " already exists for this plugin.", err);
    return;
  }
  if (err.Is(kErrNotPending)) {
    Fail(c, global::kCodeInvalidInput, "Only pending submissions can be approved.", err);
    return;
  }
  if (err) {
    Fail(c, global::kCodeInternal, "Failed to apply submission.", err);
    return;
  }
  global::ReplyOK(c);
}

void PluginRepoApp::RejectSubmission(web::Ctx& c) {
  RejectBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto sub = PathSubmission(c, h);
  if (!sub) return;
  if (auto err = Decide(h, sub->ID, "rejected", body.Reason, session::GetUserID(c))) {
    if (err.Is(kErrNotPending)) {
      Fail(c, global::kCodeInvalidInput, "Only pending submissions can be rejected.", err);
    } else {
      Fail(c, global::kCodeInternal, "Failed to reject submission.", err);
    }
    return;
  }
  global::ReplyOK(c);
}

// ---------------------------------------------------------------- author keys

void PluginRepoApp::RevokeAuthorKey(web::Ctx& c) {
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto key = PathAuthorKey(c, h);
  if (!key) return;
  // Only a key still in force changes; a second revoke keeps the first time.
  auto n = h.Exec("UPDATE plugin_repo_author_keys SET revoked = ?, revoked_at = ? WHERE id = ? AND revoked = ?",
                  {true, global::Time::Now().UTC(), key->ID, false});
  if (n.ok() && *n == 1) BumpRepoSeq(h, key->PluginRepoID);
  global::ReplyOK(c);
}

void PluginRepoApp::RaiseMinKeyVersion(web::Ctx& c) {
  MinVersionBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto key = PathAuthorKey(c, h);
  if (!key) return;
  // One statement, so that two raises at once never lower the value.
  auto n = h.Exec("UPDATE plugin_repo_author_keys SET min_key_version = ? WHERE id = ? AND min_key_version <= ?",
                  {body.MinKeyVersion, key->ID, body.MinKeyVersion});
  if (!n.ok()) {
    Fail(c, global::kCodeInternal, "Failed to update author key.", n.error());
    return;
  }
  if (*n == 0) {
    global::ReplyWith(
        global::NewExtError(global::kCodeInvalidInput, {}, "minKeyVersion can only be raised, not lowered."), c);
    return;
  }
  BumpRepoSeq(h, key->PluginRepoID);
  global::ReplyOK(c);
}

// ---------------------------------------------------------------- entries

void PluginRepoApp::ModerateEntry(web::Ctx& c, EntryAction action) {
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto found =
      h.Find<RepoPluginEntry>("id = ?", {PathID(c, "entryID").value_or(0)}, {.limit = 1, .unscoped = true});
  if (!found.ok() || found->empty()) {
    Fail(c, global::kCodeNotFound, "Entry not found.",
         found.ok() ? global::Error(global::errs::kNotFound) : found.error());
    return;
  }
  const std::uint64_t id = found->front().ID;
  const global::Time now = global::Time::Now().UTC();
  switch (action) {
    case EntryAction::kBlock:
    case EntryAction::kUnblock:
      (void)h.Exec("UPDATE plugin_repo_entries SET active = ?, updated_at = ? WHERE id = ?",
                   {action == EntryAction::kUnblock, now, id});
      break;
    case EntryAction::kPurge:
      (void)h.Exec("UPDATE plugin_repo_entries SET active = ?, deleted_at = ?, updated_at = ? WHERE id = ?",
                   {false, now, now, id});
      (void)h.Exec("UPDATE plugin_repo_releases SET deleted_at = ? WHERE plugin_entry_id = ? AND deleted_at IS NULL",
                   {now, id});
      break;
  }
  BumpRepoSeqByEntry(h, id);
  global::ReplyOK(c);
}

void PluginRepoApp::BlockEntry(web::Ctx& c) { ModerateEntry(c, EntryAction::kBlock); }
void PluginRepoApp::UnblockEntry(web::Ctx& c) { ModerateEntry(c, EntryAction::kUnblock); }
void PluginRepoApp::PurgeEntry(web::Ctx& c) { ModerateEntry(c, EntryAction::kPurge); }

// ---------------------------------------------------------------- settings

void PluginRepoApp::RepoSettings(web::Ctx& c) {
  RepoSettingsBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto repo = h.First<RepoPluginRepo>("id = ? AND deleted_at IS NULL", {PathID(c, "repoID").value_or(0)});
  if (!repo.ok()) {
    Fail(c, global::kCodeNotFound, "Repository not found.", repo.error());
    return;
  }
  // Neither field is part of the index: the sequence stays.
  repo->RequiresReview = body.RequiresReview;
  repo->NotificationEmail = body.NotificationEmail;
  repo->UpdatedAt = global::Time::Now().UTC();
  (void)h.Exec("UPDATE plugin_repo_repos SET requires_review = ?, notification_email = ?, updated_at = ? WHERE id = ?",
               {repo->RequiresReview, repo->NotificationEmail, repo->UpdatedAt, repo->ID});
  global::ReplyOK(c, *repo);
}

}  // namespace plugin_repo
