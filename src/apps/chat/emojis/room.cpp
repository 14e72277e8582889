// The custom emojis' routes: uploads, deletion and reordering of server and
// personal emojis, the lists, the image files and a server's pack import,
// and the member API's list and image rows; and the room's tables, which
// also hold the chat-wide avatar rows of sync_handlers.cpp.
#include "apps/chat/emojis/room.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "apps/chat/app_id.hpp"
#include "apps/chat/emojis/import.hpp"
#include "apps/chat/emojis/limits.hpp"
#include "apps/chat/emojis/sync.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/picture_names.hpp"
#include "apps/chat/settings.hpp"
#include "externalapi/caller.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"

namespace chat::emojis {
namespace {

struct EmojiIDBody {
  std::string ID;
  static void Describe(rec::Record<EmojiIDBody>& r) {
    r.Name("chat.emojiIdBody");
    r.Field("ID", &EmojiIDBody::ID).Json("id");
  }
};

struct EmojiReorderBody {
  std::vector<EmojiReorderItem> Emojis;
  static void Describe(rec::Record<EmojiReorderBody>& r) {
    r.Name("chat.emojiReorderBody");
    r.Field("Emojis", &EmojiReorderBody::Emojis).Json("emojis");
  }
};

struct ServerEmojiPack {
  std::string ServerID;
  std::string ServerName;
  std::string ServerPicture;
  std::vector<EmojiView> Emojis;
  static void Describe(rec::Record<ServerEmojiPack>& r) {
    r.Name("chat.serverEmojiPack");
    r.Field("ServerID", &ServerEmojiPack::ServerID).Json("serverId");
    r.Field("ServerName", &ServerEmojiPack::ServerName).Json("serverName");
    r.Field("ServerPicture", &ServerEmojiPack::ServerPicture).Json("serverPicture").OmitEmpty();
    r.Field("Emojis", &ServerEmojiPack::Emojis).Json("emojis");
  }
};

void Answer(web::Ctx& c, const logging::Logger& log, const EmojiRefusal& r) {
  if (r.sentence.empty()) return internal::FailNull(c, r.code);
  global::ReplyFail(c, log, r.code, r.sentence, r.cause);
}

std::vector<EmojiView> Views(const std::vector<ChatEmoji>& rows) {
  std::vector<EmojiView> out;
  out.reserve(rows.size());
  for (const ChatEmoji& e : rows) out.push_back(EmojiViewFor(e));
  return out;
}

// The server-scope views of a server for a list: its rows when hosted here;
// a mirrored server is listed from the host's manifest that travels with
// the roster, and is empty until one came. Nothing on a store failure.
std::optional<std::vector<EmojiView>> ServerViews(const EmojiStore& store, const ChatServer& server) {
  if (!server.HostURL.empty()) return Views(EmojiManifestRows(server.EmojiManifest, kEmojiScopeServer, server.ID));
  auto rows = store.List({.type = std::string(kEmojiScopeServer), .server = server.ID});
  if (!rows.ok()) return std::nullopt;
  return Views(*rows);
}

struct ImportCandidateView {
  std::string ID;
  std::string Name;
  std::string Mime;
  bool Animated = false;
  int Width = 0;
  int Height = 0;
  std::int64_t SizeBytes = 0;
  std::string URL;
  static void Describe(rec::Record<ImportCandidateView>& r) {
    r.Name("chat.emojiImportCandidateView");
    r.Field("ID", &ImportCandidateView::ID).Json("id");
    r.Field("Name", &ImportCandidateView::Name).Json("name");
    r.Field("Mime", &ImportCandidateView::Mime).Json("mime");
    r.Field("Animated", &ImportCandidateView::Animated).Json("animated");
    r.Field("Width", &ImportCandidateView::Width).Json("width");
    r.Field("Height", &ImportCandidateView::Height).Json("height");
    r.Field("SizeBytes", &ImportCandidateView::SizeBytes).Json("sizeBytes");
    r.Field("URL", &ImportCandidateView::URL).Json("url");
  }
};

struct ImportPreviewReply {
  std::string Token;
  std::vector<ImportCandidateView> Candidates;
  std::optional<std::vector<EmojiImportSkip>> Skipped;
  std::int64_t SkippedCount = 0;
  std::int64_t CapRemaining = 0;
  static void Describe(rec::Record<ImportPreviewReply>& r) {
    r.Name("chat.emojiImportPreview");
    r.Field("Token", &ImportPreviewReply::Token).Json("token");
    r.Field("Candidates", &ImportPreviewReply::Candidates).Json("candidates");
    r.Field("Skipped", &ImportPreviewReply::Skipped).Json("skipped");
    r.Field("SkippedCount", &ImportPreviewReply::SkippedCount).Json("skippedCount");
    r.Field("CapRemaining", &ImportPreviewReply::CapRemaining).Json("capRemaining");
  }
};

struct ImportCommitReply {
  std::int64_t Imported = 0;
  std::int64_t Failed = 0;
  std::optional<std::vector<std::string>> Failures;
  std::vector<EmojiView> Emojis;
  static void Describe(rec::Record<ImportCommitReply>& r) {
    r.Name("chat.emojiImportCommitReply");
    r.Field("Imported", &ImportCommitReply::Imported).Json("imported");
    r.Field("Failed", &ImportCommitReply::Failed).Json("failed");
    r.Field("Failures", &ImportCommitReply::Failures).Json("failures");
    r.Field("Emojis", &ImportCommitReply::Emojis).Json("emojis");
  }
};

EmojiImporter Importer() { return EmojiImporter(files::AppDataDir(kAppID, {kEmojiImportDir})); }

void ServeEmojiFile(web::Ctx& c, const EmojiStore& store, const ChatEmoji& e) {
  if (!SafePictureName(e.File) || c.SendFile(store.Dir() + "/" + e.File)) c.Status(404);
}

}  // namespace

Room::Room(db::DB store, Env env) : store_(std::move(store)), env_(std::move(env)) {}

std::string Room::Dir() { return files::AppDataDir(kAppID, {kEmojiDir}); }

EmojiStore Room::Store(const db::DB& h) const { return EmojiStore(h, Dir(), locks_); }

void Room::SweepImportsOnce() { Importer().Sweep(global::Time::Now()); }

bool Room::ManagesServerEmojis(const db::DB& h, web::Ctx& c, const std::string& server) {
  auto row = h.First<ChatServer>("id = ?", {server});
  if (row.ok() && !row->HostURL.empty()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Custom emojis are managed on the hosting instance");
    return false;
  }
  if (!env_.user_manages_emojis(h, externalapi::CallerUserID(c), server)) {
    internal::Refuse(c);
    return false;
  }
  return true;
}

std::string Room::RequireIdentity(const db::DB& h, web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  std::string pubkey = env_.identity_pubkey(h, uid);
  if (pubkey.empty()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Chat identity not found", global::Errorf("user %d", uid));
  }
  return pubkey;
}

std::optional<ChatEmoji> Room::UploadEmojiCore(web::Ctx& c, const EmojiScope& scope) {
  const db::DB h = store_.WithContext(c.Context());
  // A body that declared no length is held to the same limit once read.
  if (static_cast<std::int64_t>(c.Body().size()) > EmojiLimitBytes()) {
    c.Status(413);
    return std::nullopt;
  }
  if (auto err = files::EnsureAppDir(kAppID, {kEmojiDir})) {
    global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to create emojis directory", err);
    return std::nullopt;
  }
  auto form = c.Multipart();
  if (!form.ok() || (*form)->files.empty()) {
    c.Status(400);
    return std::nullopt;
  }
  const conf::Config& settings = env_.settings();
  const auto* name = (*form)->Value("name");
  const auto* pack = (*form)->Value("pack");
  // Only the first file part becomes the emoji; further parts are ignored.
  EmojiStore::Upload up{.name = name ? *name : std::string(), .pack = pack ? *pack : std::string(),
                        .data = (*form)->files.front().data,
                        .allowed = settings.Get(0, kEmojiAllowedFileTypes),
                        .cap = scope.type == kEmojiScopeServer ? settings.Get(0, kEmojiMaxPerServer)
                                                               : settings.Get(0, kEmojiMaxPerUser)};
  auto added = Store(h).Add(scope, up);
  if (auto* r = std::get_if<EmojiRefusal>(&added)) {
    Answer(c, Log(), *r);
    return std::nullopt;
  }
  return std::get<ChatEmoji>(std::move(added));
}

void Room::UploadServerEmoji(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!ManagesServerEmojis(h, c, server)) return;
  const std::string pubkey = RequireIdentity(h, c);
  if (pubkey.empty()) return;
  auto row = UploadEmojiCore(c, {.type = std::string(kEmojiScopeServer), .server = server, .owner = pubkey});
  if (!row) return;
  env_.announce_server_updated(externalapi::CallerUserID(c));
  env_.broadcast_roster(server);
  global::ReplyOK(c, EmojiViewFor(*row));
}

void Room::UploadMyEmoji(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string pubkey = RequireIdentity(h, c);
  if (pubkey.empty()) return;
  auto row = UploadEmojiCore(c, {.type = std::string(kEmojiScopeUser), .owner = pubkey});
  if (!row) return;
  SendEmojiSyncToForeignHosts(externalapi::CallerUserID(c), pubkey, {BuildEmojiSyncFrame(store_, Dir(), false, *row)});
  global::ReplyOK(c, EmojiViewFor(*row));
}

void Room::RemoveServerEmoji(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!ManagesServerEmojis(h, c, server)) return;
  EmojiIDBody body;
  if (rec::FromJSON(c.Body(), body)) return internal::Refuse(c);
  auto removed = Store(h).Remove(body.ID, [&](const ChatEmoji& e) {
    return e.ScopeType == kEmojiScopeServer && e.ServerID == server;
  });
  if (auto* r = std::get_if<EmojiRefusal>(&removed)) return Answer(c, Log(), *r);
  env_.broadcast_roster(server);
  global::ReplyOK(c);
}

void Room::RemoveMyEmoji(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string pubkey = RequireIdentity(h, c);
  if (pubkey.empty()) return;
  EmojiIDBody body;
  if (rec::FromJSON(c.Body(), body)) return internal::Refuse(c);
  auto removed = Store(h).Remove(body.ID, [&](const ChatEmoji& e) {
    return e.ScopeType == kEmojiScopeUser && e.OwnerPubkey == pubkey;
  });
  // The hosts hear the current manifest whatever the outcome, so a copy
  // that drifted converges too.
  json::Value f = BuildManifestSyncFrame(store_, pubkey, true);
  if (auto* gone = std::get_if<ChatEmoji>(&removed)) f["emojiId"] = gone->ID;
  SendEmojiSyncToForeignHosts(externalapi::CallerUserID(c), pubkey, {f});
  if (auto* r = std::get_if<EmojiRefusal>(&removed)) return Answer(c, Log(), *r);
  global::ReplyOK(c);
}

void Room::ReorderServerEmojis(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!ManagesServerEmojis(h, c, server)) return;
  EmojiReorderBody body;
  if (rec::FromJSON(c.Body(), body) || body.Emojis.empty()) return internal::Refuse(c);
  if (auto err = Store(h).Reorder({.type = std::string(kEmojiScopeServer), .server = server}, body.Emojis)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to reorder emojis", err);
  }
  env_.announce_server_updated(externalapi::CallerUserID(c));
  env_.broadcast_roster(server);
  global::ReplyOK(c);
}

void Room::ReorderMyEmojis(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string pubkey = RequireIdentity(h, c);
  if (pubkey.empty()) return;
  EmojiReorderBody body;
  if (rec::FromJSON(c.Body(), body) || body.Emojis.empty()) return internal::Refuse(c);
  if (auto err = Store(h).Reorder({.type = std::string(kEmojiScopeUser), .owner = pubkey}, body.Emojis)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to reorder emojis", err);
  }
  SendEmojiSyncToForeignHosts(externalapi::CallerUserID(c), pubkey, {BuildManifestSyncFrame(store_, pubkey, false)});
  global::ReplyOK(c);
}

void Room::ListServerEmojis(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!env_.require_server_member(h, c, server)) return;
  auto row = h.First<ChatServer>("id = ?", {server});
  if (!row.ok()) return global::ReplyFail(c, Log(), global::kCodeNotFound, "Server not found", row.error());
  auto views = ServerViews(Store(h), *row);
  if (!views) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list emojis");
  global::ReplyOK(c, *views);
}

void Room::ExtListServerEmojis(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  if (!env_.require_member(c, h)) return;
  auto row = h.First<ChatServer>("id = ?", {std::string(c.Param("serverId"))});
  if (!row.ok()) return global::ReplyFail(c, Log(), global::kCodeNotFound, "Server not found", row.error());
  auto views = ServerViews(Store(h), *row);
  if (!views) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list emojis");
  global::ReplyOK(c, *views);
}

void Room::ListAllServerEmojis(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string pubkey = env_.identity_pubkey(h, externalapi::CallerUserID(c));
  std::vector<ServerEmojiPack> out;
  if (pubkey.empty()) return global::ReplyOK(c, out);
  auto members = h.Find<ChatMember>("pubkey = ? AND removed_at IS NULL", {pubkey});
  if (!members.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load memberships", members.error());
  }
  if (members->empty()) return global::ReplyOK(c, out);
  std::string in;
  db::Args ids;
  for (const ChatMember& m : *members) {
    in += in.empty() ? "?" : ", ?";
    ids.emplace_back(m.ServerID);
  }
  auto servers = h.Find<ChatServer>("id IN (" + in + ")", ids, {.order = "created_at ASC"});
  if (!servers.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load servers", servers.error());
  const EmojiStore store = Store(h);
  for (const ChatServer& s : *servers) {
    auto views = ServerViews(store, s);
    if (!views) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list emojis");
    out.push_back({.ServerID = s.ID, .ServerName = s.Name, .ServerPicture = s.Picture, .Emojis = std::move(*views)});
  }
  global::ReplyOK(c, out);
}

void Room::ListMyEmojis(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string pubkey = RequireIdentity(h, c);
  if (pubkey.empty()) return;
  auto rows = Store(h).List({.type = std::string(kEmojiScopeUser), .owner = pubkey});
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list emojis", rows.error());
  global::ReplyOK(c, Views(*rows));
}

void Room::ListOwnerEmojis(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string owner(c.Param("pubkey"));
  if (owner.empty()) return internal::Refuse(c);
  const EmojiStore store = Store(h);
  auto own = store.List({.type = std::string(kEmojiScopeUser), .owner = owner});
  if (!own.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list emojis", own.error());
  std::vector<EmojiView> out = Views(*own);
  std::set<std::string> seen;
  for (const EmojiView& v : out) seen.insert(v.ID);
  // The host's copies of the owner's personal emojis on its servers; a
  // failure here adds nothing.
  auto copies = h.Find<ChatEmoji>("scope_type = ? AND owner_pubkey = ?", {std::string(kEmojiScopeMember), owner},
                                  {.order = "sort_order ASC, created_at ASC, id ASC"});
  if (copies.ok()) {
    for (const ChatEmoji& e : *copies) {
      if (seen.insert(e.ID).second) out.push_back(EmojiViewFor(e));
    }
  }
  // What the hosts' rosters say the owner has on the servers mirrored here.
  auto profiles = h.Find<ChatMemberProfile>("pubkey = ? AND emoji_manifest <> '' AND emoji_manifest <> '[]'", {owner});
  if (profiles.ok()) {
    for (const ChatMemberProfile& p : *profiles) {
      for (const ChatEmoji& e : EmojiManifestRows(p.EmojiManifest, kEmojiScopeMember, p.ServerID, owner)) {
        if (seen.insert(e.ID).second) out.push_back(EmojiViewFor(e));
      }
    }
  }
  global::ReplyOK(c, out);
}

void Room::GetUserEmojiFile(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const EmojiStore store = Store(h);
  auto row = h.First<ChatEmoji>("id = ?", {std::string(c.Param("emojiId"))});
  if (!row.ok() || row->ScopeType != kEmojiScopeUser) return (void)c.Status(404);
  ServeEmojiFile(c, store, *row);
}

void Room::GetServerEmojiFile(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!env_.require_server_member(h, c, server)) return;
  const EmojiStore store = Store(h);
  auto row = h.First<ChatEmoji>("id = ?", {std::string(c.Param("emojiId"))});
  if (!row.ok() || row->ScopeType != kEmojiScopeServer || row->ServerID != server) {
    // A server hosted elsewhere: from the copy kept here, or its host.
    if (!ServeMirroredServerEmoji(c, h, server)) c.Status(404);
    return;
  }
  ServeEmojiFile(c, store, *row);
}

void Room::GetMemberEmojiFile(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!env_.require_server_member(h, c, server)) return;
  const EmojiStore store = Store(h);
  auto row = h.First<ChatEmoji>("id = ? AND scope_type = ? AND server_id = ? AND owner_pubkey = ?",
                                {std::string(c.Param("emojiId")), std::string(kEmojiScopeMember), server,
                                 std::string(c.Param("pubkey"))});
  if (!row.ok()) {
    if (!ServeMirroredMemberEmoji(c, h, server)) c.Status(404);
    return;
  }
  ServeEmojiFile(c, store, *row);
}

void Room::ImportEmojisPreview(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!ManagesServerEmojis(h, c, server)) return;
  const EmojiImporter importer = Importer();
  SweepImportsOnce();
  if (auto err = files::EnsureAppDir(kAppID, {kEmojiImportDir})) {
    return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to create import staging directory", err);
  }
  auto form = c.Multipart();
  const web::FormFile* file = form.ok() ? (*form)->File("file") : nullptr;
  if (file == nullptr) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Attach a .zip file.");
  const conf::Config& settings = env_.settings();
  const EmojiStore store = Store(h);
  const EmojiScope scope{.type = std::string(kEmojiScopeServer), .server = server};
  auto names = store.Names(scope);
  if (!names.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list emojis", names.error());
  auto got = importer.Preview(server, file->data, settings.Get(0, kEmojiAllowedFileTypes), *names);
  if (auto* r = std::get_if<EmojiRefusal>(&got)) return Answer(c, Log(), *r);
  auto& preview = std::get<EmojiImportPreview>(got);
  const std::int64_t cap = settings.Get(0, kEmojiMaxPerServer);
  ImportPreviewReply reply{.Token = preview.token, .SkippedCount = preview.skipped_count,
                           .CapRemaining = cap < 1 ? -1 : std::max<std::int64_t>(0, cap - std::int64_t(names->size()))};
  if (!preview.skipped.empty()) reply.Skipped = preview.skipped;
  for (const EmojiImportCandidate& cand : preview.candidates) {
    reply.Candidates.push_back({.ID = cand.ID, .Name = cand.Name, .Mime = cand.Mime, .Animated = cand.Animated,
                                .Width = cand.Width, .Height = cand.Height, .SizeBytes = cand.SizeBytes,
                                .URL = global::Sprintf("/api/chat/servers/%s/emojis/import/%s/%s/preview", server,
                                                       preview.token, cand.ID)});
  }
  global::ReplyOK(c, reply);
}

void Room::ImportEmojisCommit(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!ManagesServerEmojis(h, c, server)) return;
  const EmojiImporter importer = Importer();
  SweepImportsOnce();
  if (auto err = files::EnsureAppDir(kAppID, {kEmojiDir})) {
    return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to create emojis directory", err);
  }
  EmojiImportCommitRequest req;
  if (rec::FromJSON(c.Body(), req)) return internal::Refuse(c);
  const conf::Config& settings = env_.settings();
  auto got = importer.Commit(server, req, Store(h), settings.Get(0, kEmojiMaxPerServer));
  if (auto* r = std::get_if<EmojiRefusal>(&got)) return Answer(c, Log(), *r);
  auto& result = std::get<EmojiImportCommitResult>(got);
  ImportCommitReply reply{.Imported = result.imported, .Failed = result.failed, .Emojis = Views(result.emojis)};
  if (!result.failures.empty()) reply.Failures = result.failures;
  env_.announce_server_updated(externalapi::CallerUserID(c));
  if (result.imported > 0) env_.broadcast_roster(server);
  global::ReplyOK(c, reply);
}

void Room::GetEmojiImportPreview(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  auto row = h.First<ChatServer>("id = ?", {server});
  if ((row.ok() && !row->HostURL.empty()) ||
      !env_.user_manages_emojis(h, externalapi::CallerUserID(c), server)) {
    return (void)c.Status(403);
  }
  const std::string path =
      Importer().CandidatePath(server, std::string(c.Param("token")), std::string(c.Param("candidateId")));
  if (path.empty() || c.SendFile(path)) c.Status(404);
}

void Room::ExtMemberServerEmojiFile(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  auto m = env_.require_member(c, h);
  if (!m) return;
  auto row = h.First<ChatEmoji>("id = ?", {std::string(c.Param("emojiId"))});
  if (!row.ok() || row->ScopeType != kEmojiScopeServer || row->ServerID != m->ServerID) return (void)c.Status(404);
  ServeEmojiFile(c, Store(h), *row);
}

void Room::ExtMemberMemberEmojiFile(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  auto m = env_.require_member(c, h);
  if (!m) return;
  const std::string owner(c.Param("pubkey"));
  const EmojiStore store = Store(h);
  auto row = h.First<ChatEmoji>("id = ? AND scope_type = ? AND server_id = ? AND owner_pubkey = ?",
                                {std::string(c.Param("emojiId")), std::string(kEmojiScopeMember), m->ServerID, owner});
  if (row.ok()) return ServeEmojiFile(c, store, *row);
  // A member of this instance: its own personal emoji.
  auto own = h.First<ChatEmoji>("id = ? AND scope_type = ? AND owner_pubkey = ?",
                                {std::string(c.Param("emojiId")), std::string(kEmojiScopeUser), owner});
  if (own.ok() && env_.is_live_member(h, m->ServerID, owner)) return ServeEmojiFile(c, store, *own);
  c.Status(404);
}

namespace {
constexpr web::Guard kEmojiGuard[] = {EmojiSizeGuard};
}  // namespace

std::span<const web::Route<Room>> Room::Routes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"GET", "/servers/{serverId:string}/emojis", &Room::ListServerEmojis},
      {"POST", "/servers/{serverId:string}/emojis", &Room::UploadServerEmoji, kEmojiRoute, kEmojiGuard},
      {"POST", "/servers/{serverId:string}/emojis/delete", &Room::RemoveServerEmoji},
      {"POST", "/servers/{serverId:string}/emojis/reorder", &Room::ReorderServerEmojis},
      {"POST", "/servers/{serverId:string}/emojis/import", &Room::ImportEmojisPreview, kEmojiImportRoute},
      {"POST", "/servers/{serverId:string}/emojis/import/commit", &Room::ImportEmojisCommit},
      {"GET", "/servers/{serverId:string}/emojis/import/{token:string}/{candidateId:string}/preview",
       &Room::GetEmojiImportPreview},
      {"GET", "/servers/{serverId:string}/emojis/{emojiId:string}/file", &Room::GetServerEmojiFile},
      {"GET", "/servers/{serverId:string}/members/{pubkey:string}/emoji/{emojiId:string}/file",
       &Room::GetMemberEmojiFile},
      {"GET", "/emojis", &Room::ListMyEmojis},
      {"GET", "/emojis/all-servers", &Room::ListAllServerEmojis},
      {"POST", "/emojis", &Room::UploadMyEmoji, kEmojiRoute, kEmojiGuard},
      {"POST", "/emojis/delete", &Room::RemoveMyEmoji},
      {"POST", "/emojis/reorder", &Room::ReorderMyEmojis},
      {"GET", "/emojis/owner/{pubkey:string}", &Room::ListOwnerEmojis},
      {"GET", "/emojis/{emojiId:string}/file", &Room::GetUserEmojiFile},
  };
  return kRoutes;
}

std::span<const web::Route<Room>> Room::IdentityAvatarRoutes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"GET", "/servers/{serverId:string}/members/{pubkey:string}/identity-avatar/{name:path}",
       &Room::GetMemberIdentityAvatar},
  };
  return kRoutes;
}

std::span<const externalapi::Endpoint<Room>> Room::AccountEndpoints() {
  static constexpr externalapi::Endpoint<Room> kAccount[] = {
      {.method = "GET",
       .path = "/emojis/all-servers",
       .scope = "chat.read",
       .description = "Aggregate emoji packs of every server the account can see",
       .handler = &Room::ListAllServerEmojis},
      {.method = "GET",
       .path = "/emojis/owner/{pubkey:string}",
       .scope = "chat.read",
       .description = "List one identity's personal emoji pack",
       .handler = &Room::ListOwnerEmojis},
  };
  return kAccount;
}

std::span<const externalapi::Endpoint<Room>> Room::PersonalEndpoints() {
  static constexpr externalapi::Endpoint<Room> kPersonal[] = {
      {.method = "GET",
       .path = "/emojis",
       .scope = "chat.identity",
       .description = "List the caller's personal emoji pack",
       .handler = &Room::ListMyEmojis},
      {.method = "POST",
       .path = "/emojis",
       .scope = "chat.identity",
       .description = "Upload a personal emoji (multipart)",
       .handler = &Room::UploadMyEmoji,
       .options = {.max_body = kEmojiUploadBodyCap},
       .guards = kEmojiGuard},
      {.method = "POST",
       .path = "/emojis/delete",
       .scope = "chat.identity",
       .description = "Delete a personal emoji ({id})",
       .handler = &Room::RemoveMyEmoji},
      {.method = "POST",
       .path = "/emojis/reorder",
       .scope = "chat.identity",
       .description = "Reorder the personal emoji pack",
       .handler = &Room::ReorderMyEmojis},
  };
  return kPersonal;
}

std::span<const externalapi::Endpoint<Room>> Room::MemberEndpoints() {
  static constexpr externalapi::Endpoint<Room> kMember[] = {
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/members/{pubkey:string}/identity-avatar/{name:path}",
       .scope = "chat.member.read",
       .description = "Fetch a member's chat-wide identity avatar (host-side/synced)",
       .handler = &Room::ExtMemberIdentityAvatar},
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/members/{pubkey:string}/emoji/{emojiId:string}/file",
       .scope = "chat.member.read",
       .description = "Fetch a member's synced personal emoji",
       .handler = &Room::ExtMemberMemberEmojiFile},
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/emojis",
       .scope = "chat.member.read",
       .description = "List a server's emoji pack (member mirrors)",
       .handler = &Room::ExtListServerEmojis},
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/emojis/{emojiId:string}/file",
       .scope = "chat.member.read",
       .description = "Fetch a server-scope emoji (peer proxy arm)",
       .handler = &Room::ExtMemberServerEmojiFile},
  };
  return kMember;
}

}  // namespace chat::emojis
