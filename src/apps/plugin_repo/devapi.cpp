// The developer endpoints under /extapi/plugin_repo/v1: a developer tool,
// signed in with its developer key, uploads plugin files, publishes
// releases (the entry comes from the metadata inside the file), manages its
// repository's entries, releases and author keys, and follows its review
// submissions. Handled failures are logged at error level and answered
// with the envelope.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "apps/plugin_repo/internal/devapi.hpp"
#include "apps/plugin_repo/internal/log.hpp"
#include "apps/plugin_repo/internal/upload.hpp"
#include "apps/plugin_repo/plugin_repo.hpp"
#include "apps/plugin_repo/settings.hpp"
#include "context/context.hpp"
#include "db/store.hpp"
#include "externalapi/endpoints.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "notifications/message/message_builder.hpp"
#include "notifications/registry.hpp"
#include "notifications/types.hpp"
#include "pluginmgr/manager/manager.hpp"

namespace plugin_repo {
namespace {

struct PublishBody {
  std::string Sha256;
  std::string Channel;
  std::string Changelog;
  std::string Ticket;
  std::string TicketSig;
  static void Describe(rec::Record<PublishBody>& r) {
    r.Name("plugin_repo.publishBody");
    r.Field("Sha256", &PublishBody::Sha256).Json("sha256").Rules("required");
    r.Field("Channel", &PublishBody::Channel).Json("channel");
    r.Field("Changelog", &PublishBody::Changelog).Json("changelog");
    r.Field("Ticket", &PublishBody::Ticket).Json("ticket").Rules("required");
    r.Field("TicketSig", &PublishBody::TicketSig).Json("ticketSig").Rules("required");
  }
};

struct CancelBody {
  std::uint64_t SubmissionID = 0;
  static void Describe(rec::Record<CancelBody>& r) {
    r.Name("plugin_repo.cancelSubmissionBody");
    r.Field("SubmissionID", &CancelBody::SubmissionID).Json("submissionId");
  }
};

struct SetActiveBody {
  std::string PluginID;
  bool Active = false;
  static void Describe(rec::Record<SetActiveBody>& r) {
    r.Name("plugin_repo.setActiveBody");
    r.Field("PluginID", &SetActiveBody::PluginID).Json("pluginId");
    r.Field("Active", &SetActiveBody::Active).Json("active");
  }
};

struct PluginBody {
  std::string PluginID;
  std::string Version;
  std::string OlderThan;
  static void Describe(rec::Record<PluginBody>& r) {
    r.Name("plugin_repo.devPluginBody");
    r.Field("PluginID", &PluginBody::PluginID).Json("pluginId");
    r.Field("Version", &PluginBody::Version).Json("version");
    r.Field("OlderThan", &PluginBody::OlderThan).Json("olderThan");
  }
};

struct EmailBody {
  std::string Email;
  static void Describe(rec::Record<EmailBody>& r) {
    r.Name("plugin_repo.updateEmailBody");
    r.Field("Email", &EmailBody::Email).Json("email").Rules("required,email");
  }
};

struct RegisterKeyBody {
  std::string KeyID;
  std::string Pubkey;
  std::int64_t KeyVersion = 0;
  static void Describe(rec::Record<RegisterKeyBody>& r) {
    r.Name("plugin_repo.registerAuthorKeyBody");
    r.Field("KeyID", &RegisterKeyBody::KeyID).Json("keyId").Rules("required");
    r.Field("Pubkey", &RegisterKeyBody::Pubkey).Json("pubkey").Rules("required");
    r.Field("KeyVersion", &RegisterKeyBody::KeyVersion).Json("keyVersion").Rules("min=1");
  }
};

struct PruneResult {
  std::int64_t Pruned = 0;
  static void Describe(rec::Record<PruneResult>& r) {
    r.Name("plugin_repo.pruneResult");
    r.Field("Pruned", &PruneResult::Pruned).Json("pruned");
  }
};

constexpr std::int64_t kMB = 1'048'576;

void Fail(web::Ctx& c, int code, std::string_view sentence, global::Error cause = {}) {
  global::ReplyFail(c, Log(), code, sentence, std::move(cause));
}

// The repository of the request's key, or the reply "Repository not found.".
std::optional<RepoPluginRepo> KeyRepo(web::Ctx& c) {
  auto repo = GetDevKeyRepo(c);
  if (!repo.ok()) {
    Fail(c, global::kCodeNotFound, "Repository not found.", repo.error());
    return std::nullopt;
  }
  return std::move(repo).value();
}

// The entry and release changes: the key's repository, the body, the live
// entry of its "pluginId" in that repository ("Plugin not found."), then
// `change`, which replies.
template <class Body, class Change>
void ChangeEntry(web::Ctx& c, Change change) {
  auto repo = KeyRepo(c);
  if (!repo) return;
  Body body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto entry = GetEntryForRepo(h, body.PluginID, repo->ID);
  if (!entry.ok()) {
    Fail(c, global::kCodeNotFound, "Plugin not found.", entry.error());
    return;
  }
  change(c, h, *repo, *entry, body);
}

}  // namespace

// ---------------------------------------------------------------- shared with the review

void PublishPayload::Describe(rec::Record<PublishPayload>& r) {
  r.Name("plugin_repo.publishPayload");
  r.Field("Changelog", &PublishPayload::Changelog).Json("changelog");
  r.Field("Channel", &PublishPayload::Channel).Json("channel");
  r.Field("Meta", &PublishPayload::Meta).Json("meta");
  r.Field("Sha256", &PublishPayload::Sha256).Json("sha256");
  r.Field("Ticket", &PublishPayload::Ticket).Json("ticket");
  r.Field("TicketSig", &PublishPayload::TicketSig).Json("ticketSig");
}

void SubmissionFilter::Describe(rec::Record<SubmissionFilter>& r) {
  r.Name("plugin_repo.submissionFilter");
  r.Field("Status", &SubmissionFilter::Status).Json("status");
  r.Field("Kind", &SubmissionFilter::Kind).Json("kind");
}

global::Result<std::vector<Submission>> ListSubmissions(const db::DB& h, const SubmissionFilter& f,
                                                        std::uint64_t repo_id, std::uint64_t dev_key_id) {
  std::string where = "1 = 1";
  db::Args args;
  if (repo_id != 0) {
    where += " AND plugin_repo_id = ?";
    args.push_back(repo_id);
  }
  if (dev_key_id != 0) {
    where += " AND dev_key_id = ?";
    args.push_back(dev_key_id);
  }
  if (!f.Status.empty()) {
    where += " AND status = ?";
    args.push_back(f.Status);
  }
  if (!f.Kind.empty()) {
    where += " AND kind = ?";
    args.push_back(f.Kind);
  }
  return h.Find<Submission>(where, args, {.order = "submitted_at DESC, id DESC"});
}

RepoPluginEntry EntryFromMeta(const pluginmgr::types::PluginInfo& meta) {
  RepoPluginEntry e;
  e.PluginID = meta.PluginID;
  RefreshEntryFromMeta(e, meta);
  e.Version = meta.Version;
  e.Active = true;
  return e;
}

void RefreshEntryFromMeta(RepoPluginEntry& e, const pluginmgr::types::PluginInfo& meta) {
  e.AppID = meta.AppID;
  e.Category = meta.Chain.empty() ? meta.Category : meta.Chain;
  e.Name = meta.Name;
  e.Description = meta.Description;
  e.Author = meta.Author;
  e.Repository = meta.Repository;
  e.Tags = meta.Tags;
  e.Features = meta.Features;
  e.Contacts = meta.Contacts;
  // Only the targets' patterns: their limits and reserves belong to the
  // installing host.
  plugin_common::meta::ResourceAccess res;
  for (const auto& t : meta.Resources.AllowedNetworkTargets) res.AllowedNetworkTargets.push_back({.Pattern = t.Pattern});
  res.FsWriteAccess = meta.Resources.FsWriteAccess;
  e.Resources = std::move(res);
}

global::Result<RepoPluginEntry> GetEntryForRepo(const db::DB& h, const std::string& plugin_id, std::uint64_t repo_id) {
  auto found = h.Find<RepoPluginEntry>(
      "plugin_id = ? AND deleted_at IS NULL AND id IN (SELECT repo_plugin_entry_id FROM plugin_repo_associations "
      "WHERE repo_plugin_repo_id = ?)",
      {plugin_id, repo_id}, {.limit = 1});
  if (!found.ok()) return global::Errorf("plugin %s not found in repo %d: %w", plugin_id, repo_id, found.error());
  if (found->empty()) {
    return global::Errorf("plugin %s not found in repo %d: %w", plugin_id, repo_id, global::errs::kNotFound);
  }
  return std::move(found->front());
}

global::Result<RepoPluginEntry> EnsurePluginEntry(const db::DB& h, std::uint64_t repo_id, std::uint64_t dev_key_id,
                                                  const pluginmgr::types::PluginInfo& meta) {
  auto live = h.Find<RepoPluginEntry>("plugin_id = ? AND deleted_at IS NULL", {meta.PluginID}, {.limit = 1});
  if (!live.ok()) return live.error();
  if (live->empty()) {
    RepoPluginEntry e = EntryFromMeta(meta);
    e.DevKeyID = dev_key_id;
    e.CreatedAt = e.UpdatedAt = global::Time::Now().UTC();
    if (auto err = h.Insert(e)) return err;
    RepoAssociation a{.RepoPluginEntryID = e.ID, .RepoPluginRepoID = repo_id};
    (void)h.Insert(a);
    return e;
  }
  RepoPluginEntry e = std::move(live->front());
  auto linked = h.Count<RepoAssociation>("repo_plugin_entry_id = ? AND repo_plugin_repo_id = ?", {e.ID, repo_id});
  if (!linked.ok()) return linked.error();
  // A plugin ID names one entry across the server; another repository's
  // entry is not this key's to refresh.
  if (*linked == 0) return global::Errorf("plugin %s belongs to another repository", meta.PluginID);
  RefreshEntryFromMeta(e, meta);
  e.DevKeyID = dev_key_id;
  e.UpdatedAt = global::Time::Now().UTC();
  (void)h.Save(e);
  return e;
}

global::Result<RepoPluginRelease> InsertRelease(const db::DB& h, const RepoPluginEntry& entry,
                                                const std::string& version, const RepoFile& file,
                                                const ReleaseFields& f) {
  const global::Time now = global::Time::Now().UTC();
  RepoPluginRelease r{.PluginEntryID = entry.ID,
                      .Version = version,
                      .Sha256 = file.Sha256,
                      .Channel = f.channel,
                      .Yanked = false,
                      .Changelog = f.changelog,
                      .ReleaseDate = now,
                      .CreatedAt = now,
                      .FileSize = file.FileSize,
                      .Ticket = f.ticket,
                      .TicketSig = f.ticket_sig};
  if (auto err = h.Insert(r)) return err;
  return r;
}

bool HasLiveRelease(const db::DB& h, std::uint64_t entry_id, const std::string& version) {
  auto n = h.Count<RepoPluginRelease>("plugin_entry_id = ? AND version = ? AND deleted_at IS NULL",
                                      {entry_id, version});
  return !n.ok() || *n > 0;  // a failed count publishes nothing twice
}

global::Result<pluginmgr::types::PluginInfo> PluginRepoApp::ReadUploadedMeta(const context::Context& parent,
                                                                             const std::string& path) {
  // The file is the developer's code: it runs with inert host functions,
  // the module memory cap and at most kMetaDeadline, joined with the
  // request's own end.
  auto [ctx, cancel] = context::WithTimeout(parent, kMetaDeadline);
  auto meta = pm_->GetMetaByPath(path, ctx);
  cancel();
  if (!meta.ok()) return meta.error();
  // The plugin host confines write paths to this server's area for the
  // plugin; they are kept relative to that area, so that entries and the
  // public index never carry this server's directories.
  pluginmgr::types::PluginInfo info = std::move(meta->record);
  const std::string area = files::CleanPath(pm_->GetFsAccessBasePath(info));
  std::map<std::string, std::string> relative;
  for (auto& [host, guest] : info.Resources.FsWriteAccess) {
    if (host == area) {
      relative["/"] = guest;
    } else if (host.starts_with(area + "/")) {
      relative[host.substr(area.size())] = guest;
    }
  }
  info.Resources.FsWriteAccess = std::move(relative);
  return info;
}

void PluginRepoApp::EnqueueNotification(const conf::TextKey& key, std::uint64_t owner_id,
                                        notifications::MessageContext data) {
  const std::string text = cfg_->Get(0, key);
  if (text.empty() || text == "{}") return;
  notifications::NotificationConfig nc;
  if (auto err = rec::FromJSON(text, nc)) {
    Log().Errorf("failed to parse notification config (%s): %v", key.name, err);
    return;
  }
  if (nc.ID == 0) return;
  // Only a channel of the owner who issued the developer key: the setting
  // is global, and a channel carries its owner's credentials.
  auto svc = notifications::DefaultRegistry().GetForUser(owner_id, nc.ID);
  if (!svc.ok() || !*svc) {
    Log().Errorf("notification service %d not found (%s): %v", nc.ID, key.name,
                 svc.ok() ? global::Error::New("no service") : svc.error());
    return;
  }
  auto built = notifications::NewMessage()
                   .SetTitle(nc.Config.Title)
                   .SetMessage(nc.Config.Message)
                   .SetRcpt(nc.Config.Rcpt)
                   .SetContext(std::move(data))
                   .Build();
  if (auto err = (*svc)->Send(built.title, built.message, built.rcpt)) {
    Log().Errorf("failed to send notification (%s): %v", key.name, err);
  }
}

// ---------------------------------------------------------------- upload

void PluginRepoApp::UploadSizeCheck(web::Ctx& c) {
  const std::int64_t mb = cfg_->Get(0, kUploadMaxFileSizeMB);
  const std::int64_t limit = mb * kMB;
  const std::string_view declared_text = c.Header("Content-Length");
  std::int64_t declared = -1;
  if (!declared_text.empty()) {
    declared = 0;
    for (char ch : declared_text) {
      if (ch < '0' || ch > '9' || declared > (INT64_MAX - 9) / 10) {
        declared = INT64_MAX;
        break;
      }
      declared = declared * 10 + (ch - '0');
    }
  }
  if (declared > limit) {
    global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, {},
                                          global::Sprintf("File too large: %d bytes exceeds the %d MB limit. Ask the "
                                                          "repo owner to increase upload.maxFileSizeMB.",
                                                          declared, mb)),
                      c);
    return;
  }
  // Without a declared length the body is held to the same cap.
  if (static_cast<std::int64_t>(c.Body().size()) > limit) {
    Fail(c, global::kCodeInvalidInput, "No file uploaded.",
         global::Errorf("body of %d bytes over the %d MB limit", c.Body().size(), mb));
    return;
  }
  c.Next();
}

void PluginRepoApp::DevUpload(web::Ctx& c) {
  if (!KeyRepo(c)) return;
  const DevKey* key = GetDevKey(c);
  auto form = c.Multipart();
  const web::FormFile* upload = form.ok() ? (*form)->File("file") : nullptr;
  if (upload == nullptr) {
    Fail(c, global::kCodeInvalidInput, "No file uploaded.");
    return;
  }
  // The temporary file lives in the app's own directory (0700), never in
  // the shared temporary directory.
  const std::string tmp_dir = files::AppDataDir(kID, {"uploads"});
  std::error_code ec;
  std::filesystem::create_directories(tmp_dir, ec);
  if (!ec) ::chmod(tmp_dir.c_str(), 0700);
  const UploadOutcome stored =
      StoreUpload(db::MainDB().WithContext(c.Context()), upload->data, tmp_dir,
                  {.restore_vanished = true,
                   .uploader = key != nullptr ? key->CreatedBy : 0,
                   .user_quota = cfg_->Get(0, kStorageUserQuotaMB) * kMB,
                   .total_quota = cfg_->Get(0, kStorageTotalQuotaMB) * kMB});
  if (!stored.ok()) {
    Fail(c, stored.code, stored.sentence, stored.cause);
    return;
  }
  global::ReplyOK(c, stored.result);
}

// ---------------------------------------------------------------- publish

void PluginRepoApp::DevPublish(web::Ctx& c) {
  auto repo = KeyRepo(c);
  if (!repo) return;
  PublishBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto file = h.First<RepoFile>("sha256 = ?", {body.Sha256});
  if (!file.ok()) {
    Fail(c, global::kCodeInvalidInput, "The referenced file has not been uploaded.",
         global::Errorf("no uploaded file with sha256 %s", body.Sha256));
    return;
  }
  auto meta = ReadUploadedMeta(c.Context(), file->FilePath);
  if (!meta.ok()) {
    Fail(c, global::kCodeInvalidInput, "Failed to read plugin metadata from WASM — the binary may be invalid.",
         meta.error());
    return;
  }
  const DevKey& key = *GetDevKey(c);
  const ReleaseFields fields{
      .channel = body.Channel, .changelog = body.Changelog, .ticket = body.Ticket, .ticket_sig = body.TicketSig};
  if (repo->RequiresReview) {
    PublishPayload payload{.Changelog = body.Changelog,
                           .Channel = body.Channel,
                           .Meta = *meta,
                           .Sha256 = body.Sha256,
                           .Ticket = body.Ticket,
                           .TicketSig = body.TicketSig};
    Submission s{.DevKeyID = key.ID,
                 .PluginRepoID = repo->ID,
                 .Kind = "publish",
                 .Payload = rec::ToJSON(payload),
                 .Sha256 = body.Sha256,
                 .Status = "pending",
                 .SubmittedAt = global::Time::Now().UTC()};
    if (auto err = h.Insert(s)) {
      Fail(c, global::kCodeInternal, "Failed to create submission.", err);
      return;
    }
    EnqueueNotification(kSubmissionNotification, key.CreatedBy, {{"kind", "publish"}});
    global::ReplyOK(c, json::Value{{"submissionId", s.ID}, {"status", "pending"}, {"review", true}});
    return;
  }
  auto entry = EnsurePluginEntry(h, repo->ID, key.ID, *meta);
  if (!entry.ok()) {
    Fail(c, global::kCodeInternal, "Failed to create or update plugin entry.", entry.error());
    return;
  }
  if (HasLiveRelease(h, entry->ID, meta->Version)) {
    Fail(c, global::kCodeAlreadyExists, "Version " + meta->Version + " already exists for this plugin.",
         global::Error::New("version exists"));
    return;
  }
  auto release = InsertRelease(h, *entry, meta->Version, *file, fields);
  if (!release.ok()) {
    Fail(c, global::kCodeInternal, "Failed to create release.", release.error());
    return;
  }
  (void)h.Exec("UPDATE plugin_repo_entries SET version = ?, updated_at = ? WHERE id = ?",
               {meta->Version, global::Time::Now().UTC(), entry->ID});
  BumpRepoSeq(h, repo->ID);
  global::ReplyOK(c, *release);
}

// ---------------------------------------------------------------- submissions

void PluginRepoApp::DevListSubmissions(web::Ctx& c) {
  auto repo = KeyRepo(c);
  if (!repo) return;
  // The body is optional: absent or unreadable means no filter.
  SubmissionFilter f;
  if (!c.Body().empty() && rec::FromJSON(c.Body(), f)) f = {};
  auto rows = ListSubmissions(db::MainDB().WithContext(c.Context()), f, repo->ID, GetDevKey(c)->ID);
  if (!rows.ok()) {
    Fail(c, global::kCodeInternal, "Failed to list submissions.", rows.error());
    return;
  }
  global::ReplyOK(c, *rows);
}

void PluginRepoApp::DevCancelSubmission(web::Ctx& c) {
  CancelBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto s = h.First<Submission>("id = ? AND dev_key_id = ?", {body.SubmissionID, GetDevKey(c)->ID});
  if (!s.ok()) {
    Fail(c, global::kCodeNotFound, "Submission not found.", s.error());
    return;
  }
  // Only a pending row changes, so a decision taken meanwhile stays.
  auto n = h.Exec("UPDATE plugin_repo_submissions SET status = 'cancelled', decided_at = ? WHERE id = ? AND "
                  "status = 'pending'",
                  {global::Time::Now().UTC(), s->ID});
  if (!n.ok() || *n == 0) {
    Fail(c, global::kCodeInvalidInput, "Only pending submissions can be cancelled.",
         n.ok() ? global::Errorf("submission %d is %s", s->ID, s->Status) : n.error());
    return;
  }
  global::ReplyOK(c);
}

// ---------------------------------------------------------------- entries and releases

void PluginRepoApp::DevListPlugins(web::Ctx& c) {
  auto repo = KeyRepo(c);
  if (!repo) return;
  auto rows = db::MainDB().WithContext(c.Context()).Find<RepoPluginEntry>(
      "deleted_at IS NULL AND id IN (SELECT repo_plugin_entry_id FROM plugin_repo_associations WHERE "
      "repo_plugin_repo_id = ?)",
      {repo->ID}, {.order = "id"});
  if (!rows.ok()) {
    Log().Errorf("failed to list the entries of repo %d: %v", repo->ID, rows.error());
    global::ReplyOK(c, std::vector<RepoPluginEntry>{});
    return;
  }
  global::ReplyOK(c, *rows);
}

void PluginRepoApp::DevSetActive(web::Ctx& c) {
  ChangeEntry<SetActiveBody>(c, [](web::Ctx& c, const db::DB& h, const RepoPluginRepo& repo,
                                   const RepoPluginEntry& entry, const SetActiveBody& body) {
    (void)h.Exec("UPDATE plugin_repo_entries SET active = ?, updated_at = ? WHERE id = ?",
                 {body.Active, global::Time::Now().UTC(), entry.ID});
    BumpRepoSeq(h, repo.ID);
    global::ReplyOK(c);
  });
}

void PluginRepoApp::DevDeletePlugin(web::Ctx& c) {
  ChangeEntry<PluginBody>(c, [](web::Ctx& c, const db::DB& h, const RepoPluginRepo& repo,
                                const RepoPluginEntry& entry, const PluginBody&) {
    (void)h.Exec("UPDATE plugin_repo_entries SET deleted_at = ? WHERE id = ?", {global::Time::Now().UTC(), entry.ID});
    BumpRepoSeq(h, repo.ID);
    global::ReplyOK(c);
  });
}

void PluginRepoApp::DevDeleteRelease(web::Ctx& c) {
  ChangeEntry<PluginBody>(c, [](web::Ctx& c, const db::DB& h, const RepoPluginRepo& repo,
                                const RepoPluginEntry& entry, const PluginBody& body) {
    auto n = h.Exec("UPDATE plugin_repo_releases SET deleted_at = ? WHERE plugin_entry_id = ? AND version = ? AND "
                    "deleted_at IS NULL",
                    {global::Time::Now().UTC(), entry.ID, body.Version});
    if (!n.ok() || *n == 0) {
      Fail(c, global::kCodeNotFound, "Release not found.",
           n.ok() ? global::Errorf("no live release %s of %s", body.Version, body.PluginID) : n.error());
      return;
    }
    BumpRepoSeq(h, repo.ID);
    global::ReplyOK(c);
  });
}

void PluginRepoApp::DevPruneReleases(web::Ctx& c) {
  ChangeEntry<PluginBody>(c, [](web::Ctx& c, const db::DB& h, const RepoPluginRepo& repo,
                                const RepoPluginEntry& entry, const PluginBody& body) {
    std::int64_t pruned = 0;
    if (!body.OlderThan.empty()) {
      auto live = h.Find<RepoPluginRelease>("plugin_entry_id = ? AND deleted_at IS NULL", {entry.ID});
      if (live.ok()) {
        const global::Time now = global::Time::Now().UTC();
        for (const RepoPluginRelease& r : *live) {
          if (CompareSemver(r.Version, body.OlderThan) >= 0) continue;
          auto n = h.Exec("UPDATE plugin_repo_releases SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL",
                          {now, r.ID});
          if (n.ok() && *n == 1) ++pruned;
        }
      } else {
        Log().Errorf("failed to load the releases of %s: %v", body.PluginID, live.error());
      }
    }
    if (pruned > 0) BumpRepoSeq(h, repo.ID);
    global::ReplyOK(c, PruneResult{.Pruned = pruned});
  });
}

// ---------------------------------------------------------------- keys

void PluginRepoApp::DevUpdateEmail(web::Ctx& c) {
  EmailBody body;
  if (!global::ReadJSON(c, body)) return;
  (void)db::MainDB().WithContext(c.Context()).Exec("UPDATE plugin_repo_dev_keys SET email = ? WHERE id = ?",
                                                   {body.Email, GetDevKey(c)->ID});
  global::ReplyOK(c);
}

void PluginRepoApp::DevRegisterAuthorKey(web::Ctx& c) {
  auto repo = KeyRepo(c);
  if (!repo) return;
  RegisterKeyBody body;
  if (!global::ReadJSON(c, body)) return;
  const DevKey& key = *GetDevKey(c);
  const db::DB h = db::MainDB().WithContext(c.Context());
  auto found = h.Find<RepoAuthorKey>("plugin_repo_id = ? AND key_id = ?", {repo->ID, body.KeyID}, {.limit = 1});
  const bool fresh = found.ok() && found->empty();
  if (!found.ok() || fresh) {
    RepoAuthorKey a{.PluginRepoID = repo->ID,
                    .DevKeyID = key.ID,
                    .KeyID = body.KeyID,
                    .Pubkey = body.Pubkey,
                    .KeyVersion = body.KeyVersion,
                    .MinKeyVersion = body.KeyVersion,
                    .Revoked = false,
                    .CreatedAt = global::Time::Now().UTC()};
    if (auto err = found.ok() ? h.Insert(a) : found.error()) {
      Fail(c, global::kCodeInternal, "Failed to register author key.", err);
      return;
    }
  } else {
    RepoAuthorKey& a = found->front();
    a.Pubkey = body.Pubkey;
    a.KeyVersion = body.KeyVersion;
    a.MinKeyVersion = std::max(a.MinKeyVersion, body.KeyVersion);
    (void)h.Save(a);
  }
  BumpRepoSeq(h, repo->ID);
  if (fresh) {
    EnqueueNotification(kAuthorKeyNotification, key.CreatedBy,
                        {{"keyId", body.KeyID}, {"devName", key.Name}, {"repo", repo->Slug}});
  }
  global::ReplyOK(c);
}

// ---------------------------------------------------------------- declaration

global::Error PluginRepoApp::RegisterDeveloperAPI() {
  // The gateway's own key check is off: developer keys are this app's,
  // checked by DevKeyAuth after the gateway's switches, block list and rate
  // limit (and, for an upload, before its size check).
  using Step = void (PluginRepoApp::*)(web::Ctx&);
  static constexpr Step kKeyCheck[] = {&PluginRepoApp::DevKeyAuth};
  static constexpr Step kUploadChecks[] = {&PluginRepoApp::DevKeyAuth, &PluginRepoApp::UploadSizeCheck};
  static constexpr externalapi::Endpoint<PluginRepoApp> kEndpoints[] = {
      {.method = "POST",
       .path = "/whoami",
       .scope = "plugin_repo.write",
       .description = "Get repo info for authenticated dev key",
       .handler = &PluginRepoApp::WhoAmI,
       .options = {.keyless = true, .hidden = true},
       .steps = kKeyCheck},
      {.method = "POST",
       .path = "/files/upload",
       .scope = "plugin_repo.write",
       .description = "Upload a wasm binary (dev key auth)",
       .handler = &PluginRepoApp::DevUpload,
       .options = {.keyless = true, .hidden = true, .max_body = kMaxUploadBytes},
       .steps = kUploadChecks},
      {.method = "POST",
       .path = "/releases/publish",
       .scope = "plugin_repo.write",
       .description = "Publish a release — reads plugin meta from WASM to auto-create entry (dev key auth)",
       .handler = &PluginRepoApp::DevPublish,
       .options = {.keyless = true, .hidden = true},
       .steps = kKeyCheck},
      {.method = "POST",
       .path = "/submissions/list",
       .scope = "plugin_repo.write",
       .description = "List your submissions (dev key auth)",
       .handler = &PluginRepoApp::DevListSubmissions,
       .options = {.keyless = true, .hidden = true},
       .steps = kKeyCheck},
      {.method = "POST",
       .path = "/submissions/cancel",
       .scope = "plugin_repo.write",
       .description = "Cancel a pending submission (dev key auth)",
       .handler = &PluginRepoApp::DevCancelSubmission,
       .options = {.keyless = true, .hidden = true},
       .steps = kKeyCheck},
      {.method = "POST",
       .path = "/plugins/list",
       .scope = "plugin_repo.write",
       .description = "List your plugin entries (dev key auth)",
       .handler = &PluginRepoApp::DevListPlugins,
       .options = {.keyless = true, .hidden = true},
       .steps = kKeyCheck},
      {.method = "POST",
       .path = "/plugins/set-active",
       .scope = "plugin_repo.write",
       .description = "Activate or deactivate a plugin (dev key auth)",
       .handler = &PluginRepoApp::DevSetActive,
       .options = {.keyless = true, .hidden = true},
       .steps = kKeyCheck},
      {.method = "POST",
       .path = "/plugins/delete",
       .scope = "plugin_repo.write",
       .description = "Soft-delete a plugin entry (dev key auth)",
       .handler = &PluginRepoApp::DevDeletePlugin,
       .options = {.keyless = true, .hidden = true},
       .steps = kKeyCheck},
      {.method = "POST",
       .path = "/releases/delete",
       .scope = "plugin_repo.write",
       .description = "Soft-delete a release (dev key auth)",
       .handler = &PluginRepoApp::DevDeleteRelease,
       .options = {.keyless = true, .hidden = true},
       .steps = kKeyCheck},
      {.method = "POST",
       .path = "/releases/prune",
       .scope = "plugin_repo.write",
       .description = "Delete releases older than a semver (dev key auth)",
       .handler = &PluginRepoApp::DevPruneReleases,
       .options = {.keyless = true, .hidden = true},
       .steps = kKeyCheck},
      {.method = "POST",
       .path = "/keys/update-email",
       .scope = "plugin_repo.write",
       .description = "Request an email change for your dev key (dev key auth)",
       .handler = &PluginRepoApp::DevUpdateEmail,
       .options = {.keyless = true, .hidden = true},
       .steps = kKeyCheck},
      {.method = "POST",
       .path = "/keys/register",
       .scope = "plugin_repo.write",
       .description = "Register an author signing key (dev key auth)",
       .handler = &PluginRepoApp::DevRegisterAuthorKey,
       .options = {.keyless = true, .hidden = true},
       .steps = kKeyCheck},
  };
  return externalapi::Mount(
      {.app_id = kID, .app_scope = "plugin_repo", .limit = {.rps = 2, .burst = 5, .scope = externalapi::kScopeIP}},
      *this, kEndpoints);
}

}  // namespace plugin_repo
