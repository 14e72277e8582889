// The web client's media routes: one-shot uploads to a channel or a direct
// conversation, chunked upload sessions, and discarding a blob.
#include <sys/stat.h>
#include <charconv>
#include <cstring>
#include <cerrno>
#include <unistd.h>

#include "apps/chat/dm/pairs.hpp"
#include "apps/chat/dm/records.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/media/room.hpp"
#include "apps/chat/media/upload_form.hpp"
#include "apps/chat/media/store.hpp"
#include "apps/chat/records.hpp"
#include "externalapi/caller.hpp"
#include "externalapi/types.hpp"
#include "apps/chat/moderation/timeouts.hpp"
#include "apps/chat/permissions.hpp"
#include "clk/clock.hpp"
#include "codec/uuid.hpp"
#include "files/filetype.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"

namespace chat::media {
namespace {

using internal::Log;

void Deny(web::Ctx& c, int code, const std::string& sentence) { c.SendJSON(global::FailBody(code, sentence)); }

bool OwnsConversation(const db::DB& h, std::uint64_t uid, const std::string& dm) {
  auto n = h.Count<ChatDMConversation>("id = ? AND owner_user_id = ?", {dm, static_cast<std::int64_t>(uid)});
  return n.ok() && *n > 0;
}

std::int64_t ContentLength(web::Ctx& c) {
  const std::string_view v = c.Header("Content-Length");
  std::int64_t n = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 0) return 0;
  return n;
}

struct InitBody {
  std::string ServerID;
  std::string ChannelID;
  std::string DmID;
  std::string MimeType;
  std::int64_t TotalSize = 0;
  std::string FileName;
  std::int64_t ChunkSize = 0;
  std::int64_t TotalChunks = 0;
  std::string BlobID;
  static void Describe(rec::Record<InitBody>& r) {
    r.Field("BlobID", &InitBody::BlobID).Json("blobId");
    r.Field("ServerID", &InitBody::ServerID).Json("serverId");
    r.Field("ChannelID", &InitBody::ChannelID).Json("channelId");
    r.Field("DmID", &InitBody::DmID).Json("dmId");
    r.Field("MimeType", &InitBody::MimeType).Json("mimeType");
    r.Field("TotalSize", &InitBody::TotalSize).Json("totalSize");
    r.Field("FileName", &InitBody::FileName).Json("fileName");
    r.Field("ChunkSize", &InitBody::ChunkSize).Json("chunkSize");
    r.Field("TotalChunks", &InitBody::TotalChunks).Json("totalChunks");
  }
};

constexpr std::int64_t kMaxChunks = 1 << 20;

// The live member key the request's API key is bound to; empty for a
// session, an unbound key or a key whose member left everywhere.
std::string BoundMemberPubkey(web::Ctx& c, const db::DB& h) {
  const externalapi::APIKey* held = externalapi::RequestKey(c);
  if (held == nullptr || held->Subject.empty()) return {};
  auto n = h.Count<ChatMember>("pubkey = ? AND removed_at IS NULL", {held->Subject});
  return n.ok() && *n > 0 ? held->Subject : std::string();
}

// The key is a party of the DM blob: its uploader, its peer, or the peer of
// the conversation it was stored under.
bool DMBlobPairHas(const db::DB& h, const std::string& pubkey, const ChatMediaBlob& b) {
  if (pubkey.empty()) return false;
  if (pubkey == b.UploaderPubkey || pubkey == b.PeerPubkey) return true;
  if (b.ChannelID.empty()) return false;
  auto conv = h.First<ChatDMConversation>("id = ?", {b.ChannelID});
  return conv.ok() && conv->PeerPubkey == pubkey;
}

// The caller's pending session of `id`, with the session's lock held by the
// caller; nothing after a refusal, which is answered.
std::optional<ChatMediaBlob> PendingSession(web::Ctx& c, const db::DB& h, const std::string& id,
                                            const std::function<bool(const ChatMediaBlob&)>& is_uploader) {
  auto row = h.First<ChatMediaBlob>("blob_id = ?", {id});
  if (!row.ok()) {
    internal::NotFound(c);
    return std::nullopt;
  }
  if (!is_uploader(*row)) {
    internal::Refuse(c);
    return std::nullopt;
  }
  if (row->Status != kBlobPending) {
    Deny(c, global::kCodeInvalidInput, "Upload session is not pending");
    return std::nullopt;
  }
  return std::move(*row);
}

}  // namespace

bool Room::UserTimedOut(const db::DB& h, std::uint64_t user_id, std::string_view server) const {
  const std::string pubkey = env_.identity_pubkey(h, user_id);
  return !pubkey.empty() && moderation::MemberTimedOut(h, server, pubkey);
}

std::string Room::SlowModeDeny(const db::DB& h, const std::string& server, const std::string& pubkey) const {
  if (const std::int64_t wait = env_.slow_mode_wait(h, server, pubkey); wait > 0) {
    return global::Sprintf("Slow mode is active \xE2\x80\x94 try again in %ds.", wait);
  }
  return {};
}

std::string ExtensionTestName(const web::MultipartForm& form, const web::FormFile& file) {
  if (!file.filename.empty() && file.filename != "blob") return file.filename;
  const std::string* v = form.Value("fileName");
  return v ? *v : std::string();
}

OneShotParts OneShotFilePart(web::Ctx& c, const db::DB& h, const MediaStore& media,
                              const std::string& server, const Env& env) {
  if (auto err = media.EnsureDir(server)) {
    global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to create media directory", err);
    return {};
  }
  auto form = c.Multipart();
  const web::FormFile* file = form.ok() ? (*form)->File("file") : nullptr;
  if (!file) {
    global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to read uploaded file",
                      form.ok() ? global::Error::New("no file part") : form.error());
    return {};
  }
  if (std::string s = env.blocked_extension(h, server, ExtensionTestName(**form, *file)); !s.empty()) {
    Deny(c, global::kCodeInvalidInput, s);
    return {};
  }
  return {*form, file};
}

bool Room::DMBlobViewable(const db::DB& h, const std::string& bound, std::uint64_t uid,
                          const ChatMediaBlob& row) const {
  std::string viewer = bound, other;
  if (!bound.empty()) {
    if (!DMBlobPairHas(h, bound, row)) return false;
  } else {
    if (uid == 0) return false;
    viewer = env_.identity_pubkey(h, uid);
    auto conv = row.ChannelID.empty() ? global::Result<ChatDMConversation>(global::errs::kNotFound)
                                      : h.First<ChatDMConversation>("id = ? AND owner_user_id = ?",
                                                                    {row.ChannelID, static_cast<std::int64_t>(uid)});
    if (conv.ok()) {
      other = conv->PeerPubkey;
    } else if (!DMBlobPairHas(h, viewer, row)) {
      return false;
    }
  }
  // The other party of the pair: a block either way hides the blob.
  if (other.empty()) other = viewer == row.UploaderPubkey ? row.PeerPubkey : row.UploaderPubkey;
  return !dm::BlockedBetween(store_, viewer, other);
}

void Room::ServeMedia(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const MediaStore media = env_.media(h);
  const std::string id(c.Param("blobId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  // A session viewer allowed this blob a moment ago (the previous range of
  // a video) is served without the row and the rights being read again.
  MediaViewCache* views = media.Views();
  const bool cacheable = views != nullptr && uid != 0 && externalapi::RequestKey(c) == nullptr;
  const clk::TimePoint now = clk::Default().Now();
  if (cacheable) {
    if (auto hit = views->Get(id, uid, now)) return SendBlob(c, media, *hit);
  }
  const std::uint64_t epoch = views != nullptr ? views->Epoch() : 0;
  auto row = h.First<ChatMediaBlob>("blob_id = ?", {id});
  if (!row.ok()) {
    // A blob of a joined server that is not here yet comes from its host:
    // a byte range straight through, a whole request into the cache.
    const std::string server(c.Query("serverId"));
    const std::string dm(c.Query("dmId"));
    if (!server.empty()) {
      if (!UserIsServerMember(h, uid, server)) return (void)c.Status(404);
      if (auto range = ClampProxyRange(c.Header("Range"))) return ProxyRangeFromHost(c, h, *range, id, server, uid);
      if (auto err = FetchAndCacheBlobFromHost(c.Context(), h, id, server, uid)) {
        if (err.Is(kErrTooManyProxyFetches)) return (void)c.Status(429);
        Log().Errorf("Cross-instance media fetch failed for %s: %v", id, err);
        return (void)c.Status(404);
      }
    } else if (!dm.empty()) {
      // DM media comes whole from a host both parties share; every refusal,
      // a full set of slots included, reads as not found.
      if (auto err = FetchAndCacheDMBlobFromHost(c.Context(), h, id, dm, uid)) {
        Log().Infof("Cross-instance DM media fetch of %s refused: %v", id, err);
        return (void)c.Status(404);
      }
    } else {
      return (void)c.Status(404);
    }
    row = h.First<ChatMediaBlob>("blob_id = ?", {id});
  }
  if (!row.ok() || row->Status != kBlobComplete) return (void)c.Status(404);
  const std::string bound = BoundMemberPubkey(c, h);
  if (row->ServerID == kDMMediaServer) {
    if (!DMBlobViewable(h, bound, uid, *row)) return (void)c.Status(404);
  } else {
    if (row->ChannelID.empty()) {
      // A server blob with no channel can never be shown to anyone.
      media.DeleteBlobs({row->BlobID});
      return (void)c.Status(404);
    }
    const bool sees = !bound.empty()
                          ? env_.member_has_permission(h, bound, row->ServerID, row->ChannelID, perm::kViewChannel)
                          : uid != 0 && (env_.user_permissions(h, uid, row->ServerID, row->ChannelID) &
                                         perm::kViewChannel) != 0;
    if (!sees) return (void)c.Status(404);
  }
  if (cacheable) views->Put(epoch, *row, uid, now);
  SendBlob(c, media, *row);
}

void Room::SendBlob(web::Ctx& c, const MediaStore& media, const ChatMediaBlob& row) {
  c.Set("X-Chat-Server-Id", row.ServerID);
  c.Set("X-Chat-Channel-Id", row.ChannelID);
  c.Set("X-Chat-Mime-Type", row.MimeType);
  c.Set("X-Chat-Format-Version", std::to_string(row.FormatVersion));
  if (row.ChunkSize > 0) {
    c.Set("X-Chat-Chunk-Size", std::to_string(row.ChunkSize));
    c.Set("X-Chat-Total-Chunks", std::to_string(row.TotalChunks));
  }
  if (auto err = c.SendFile(media.PathOf(row))) c.Status(404);
}

void Room::UploadMedia(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const MediaStore media = env_.media(h);
  const std::string server(c.Param("serverId"));
  const std::string channel(c.Param("channelId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (uid == 0 || !ValidMediaServerID(server)) return internal::Refuse(c);
  if ((env_.user_permissions(h, uid, server, channel) & perm::kAttachFiles) == 0) return internal::Refuse(c);
  if (UserTimedOut(h, uid, server)) {
    return Deny(c, global::kCodeInvalidInput, "You are timed out and cannot upload files in this server.");
  }
  auto ident = env_.identity_key(h, uid);
  if (!ident.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity", ident.error());
  const std::string pubkey = *ident;
  if (std::string s = SlowModeDeny(h, server, pubkey); !s.empty()) return Deny(c, global::kCodeInvalidInput, s);
  const std::int64_t declared = ContentLength(c);
  if (std::string s = media.QuotaRejects(server, pubkey, declared); !s.empty()) {
    return Deny(c, global::kCodeInvalidInput, s);
  }
  if (std::string s = media.CapRejects(declared); !s.empty()) return Deny(c, global::kCodeInvalidInput, s);
  const OneShotParts parts = OneShotFilePart(c, h, media, server, env_);
  if (!parts.file) return;
  const std::string* mime = parts.form->Value("mimeType");
  StoreUploadedBlob(c, media, ChatMediaBlob{.BlobID = NewBlobID(), .ServerID = server, .ChannelID = channel,
                                            .UploaderPubkey = pubkey, .UploaderUserID = uid,
                                            .MimeType = mime ? *mime : std::string()},
                    parts.file->data);
}

void Room::UploadDMMedia(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const MediaStore media = env_.media(h);
  const std::string dm(c.Param("dmId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (uid == 0 || !OwnsConversation(h, uid, dm)) return internal::NotFound(c);
  if (std::string s = media.CapRejects(ContentLength(c)); !s.empty()) return Deny(c, global::kCodeInvalidInput, s);
  if (auto err = media.EnsureDir(kDMMediaServer)) {
    return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to create media directory", err);
  }
  auto form = c.Multipart();
  const web::FormFile* file = form.ok() ? (*form)->File("file") : nullptr;
  if (!file) {
    return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to read uploaded file",
                             form.ok() ? global::Error::New("no file part") : form.error());
  }
  auto ident = env_.identity_key(h, uid);
  if (!ident.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity", ident.error());
  const std::string* mime = (*form)->Value("mimeType");
  StoreUploadedBlob(c, media, ChatMediaBlob{.BlobID = NewBlobID(), .ServerID = std::string(kDMMediaServer),
                                            .ChannelID = dm, .UploaderPubkey = *ident,
                                            .UploaderUserID = uid, .MimeType = mime ? *mime : std::string()},
                    file->data);
}

void Room::StoreUploadedBlob(web::Ctx& c, const MediaStore& media, ChatMediaBlob row, std::string_view data) {
  auto name = codec::NewUUIDv4();
  if (!name.ok()) return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to create media file", name.error());
  row.DiskFilename = *name;
  const std::string path = media.PathOf(row);
  if (auto err = files::WriteNewFile(path, data)) {
    ::unlink(path.c_str());
    return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to write media file", err);
  }
  row.SizeBytes = static_cast<std::int64_t>(data.size());
  auto [refusal, err] = media.StoreChecked(row);
  if (err) {
    ::unlink(path.c_str());
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to store media metadata", err);
  }
  if (!refusal.empty()) {
    ::unlink(path.c_str());
    return Deny(c, global::kCodeInvalidInput, refusal);
  }
  global::ReplyOK(c, json::Value{{"blobId", row.BlobID}, {"sizeBytes", row.SizeBytes}});
  if (row.UploaderUserID != 0) MirrorInBackground(row.UploaderUserID, row);
}

void Room::DiscardMediaBlob(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const MediaStore media = env_.media(h);
  const std::string id(c.Param("blobId"));
  auto row = h.First<ChatMediaBlob>("blob_id = ?", {id});
  if (!row.ok()) return internal::NotFound(c);
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (uid == 0 || uid != row->UploaderUserID) {
    return Deny(c, global::kCodeInvalidInput, "Only the uploader can discard this blob");
  }
  // A session under way finishes its request first.
  std::lock_guard lock(media.Locks().For(id));
  media.DeleteBlobs({id});
  global::ReplyOK(c);
}

// Steps common to both inits: the declared sizes, the layout and the
// chunked size limit. False after a refusal.
static bool InitSizesHold(web::Ctx& c, const MediaStore& media, const InitBody& body) {
  if (body.ChunkSize <= 0 || body.TotalChunks <= 0 || body.TotalSize <= 0) {
    Deny(c, global::kCodeInvalidInput, "chunkSize, totalChunks, and totalSize must be positive");
    return false;
  }
  if (std::string s = ChunkGeometryRejects(body.TotalSize, body.ChunkSize, body.TotalChunks); !s.empty()) {
    Deny(c, global::kCodeInvalidInput, s);
    return false;
  }
  // The chunk fields are 32-bit columns.
  if (body.ChunkSize > INT32_MAX || body.TotalChunks > kMaxChunks) {
    Deny(c, global::kCodeInvalidInput, "chunkSize or totalChunks is too large");
    return false;
  }
  const auto limits = media.Limits();
  const std::int64_t limit_mb = limits ? limits->chunked_max_mb : 2048;
  if (limit_mb * 1048576 < body.TotalSize) {
    Deny(c, global::kCodeInvalidInput,
         global::Sprintf("File too large: %d bytes exceeds the %d MB limit.", body.TotalSize, limit_mb));
    return false;
  }
  return true;
}

void Room::ExtInitMediaUpload(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const MediaStore media = env_.media(h);
  const std::string pubkey = env_.member_pubkey(c, h);
  if (pubkey.empty()) return internal::Refuse(c);
  InitBody body;
  if (!global::ReadJSON(c, body)) return;
  if (!InitSizesHold(c, media, body)) return;
  const std::string& server = body.ServerID;
  if (!ValidMediaServerID(server) ||
      !env_.member_has_permission(h, pubkey, server, body.ChannelID, perm::kAttachFiles)) {
    return internal::Refuse(c);
  }
  if (moderation::MemberTimedOut(h, server, pubkey)) {
    return Deny(c, global::kCodeInvalidInput, "You are timed out and cannot upload files in this server.");
  }
  if (std::string s = SlowModeDeny(h, server, pubkey); !s.empty()) return Deny(c, global::kCodeInvalidInput, s);
  if (std::string s = env_.blocked_extension(h, server, body.FileName); !s.empty()) {
    return Deny(c, global::kCodeInvalidInput, s);
  }
  if (std::string s = media.QuotaRejects(server, pubkey, body.TotalSize); !s.empty()) {
    return Deny(c, global::kCodeInvalidInput, s);
  }
  if (std::string s = media.CapRejects(body.TotalSize); !s.empty()) return Deny(c, global::kCodeInvalidInput, s);
  if (auto err = media.EnsureDir(server)) {
    return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to create media directory", err);
  }
  const BlobIDChoice choice = SettleBlobID(h, body.BlobID, pubkey);
  if (choice.taken) return Deny(c, global::kCodeInvalidInput, "blobId already in use");
  if (choice.existing) return global::ReplyOK(c, json::Value{{"blobId", choice.id}, {"status", choice.existing->Status}});
  auto name = codec::NewUUIDv4();
  if (!name.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create media record", name.error());
  ChatMediaBlob row{.BlobID = choice.id, .ServerID = server, .ChannelID = body.ChannelID, .UploaderPubkey = pubkey,
                    .MimeType = body.MimeType, .SizeBytes = body.TotalSize, .DiskFilename = *name,
                    .FormatVersion = 2, .ChunkSize = static_cast<int>(body.ChunkSize),
                    .TotalChunks = static_cast<int>(body.TotalChunks), .ReceivedChunks = 0,
                    .Status = std::string(kBlobPending), .CreatedAt = global::Time::Now()};
  if (auto err = h.Insert(row)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create media record", err);
  }
  global::ReplyOK(c, json::Value{{"blobId", row.BlobID}});
}

void Room::InitMediaUpload(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const MediaStore media = env_.media(h);
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (uid == 0) return internal::Refuse(c);
  InitBody body;
  if (!global::ReadJSON(c, body)) return;
  if (!InitSizesHold(c, media, body)) return;
  std::string server = body.ServerID;
  std::string channel = body.ChannelID;
  const bool dm = !body.DmID.empty();
  if (dm) {
    if (!OwnsConversation(h, uid, body.DmID)) return internal::NotFound(c);
    server = std::string(kDMMediaServer);
    channel = body.DmID;
  } else {
    if (channel.empty()) return Deny(c, global::kCodeInvalidInput, "channelId is required for channel uploads");
    if (!ValidMediaServerID(server)) return internal::Refuse(c);
    if ((env_.user_permissions(h, uid, server, channel) & perm::kAttachFiles) == 0) return internal::Refuse(c);
    if (UserTimedOut(h, uid, server)) {
      return Deny(c, global::kCodeInvalidInput, "You are timed out and cannot upload files in this server.");
    }
  }
  if (auto err = media.EnsureDir(server)) {
    return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to create media directory", err);
  }
  auto ident = env_.identity_key(h, uid);
  if (!ident.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity", ident.error());
  const std::string pubkey = *ident;
  if (!dm) {
    if (std::string s = SlowModeDeny(h, server, pubkey); !s.empty()) return Deny(c, global::kCodeInvalidInput, s);
    if (std::string s = env_.blocked_extension(h, server, body.FileName); !s.empty()) {
      return Deny(c, global::kCodeInvalidInput, s);
    }
    if (std::string s = media.QuotaRejects(server, pubkey, body.TotalSize); !s.empty()) {
      return Deny(c, global::kCodeInvalidInput, s);
    }
    if (std::string s = media.CapRejects(body.TotalSize); !s.empty()) return Deny(c, global::kCodeInvalidInput, s);
  }
  auto name = codec::NewUUIDv4();
  if (!name.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create media record", name.error());
  ChatMediaBlob row{.BlobID = NewBlobID(), .ServerID = server, .ChannelID = channel, .UploaderPubkey = pubkey,
                    .UploaderUserID = uid, .MimeType = body.MimeType, .SizeBytes = body.TotalSize,
                    .DiskFilename = *name, .FormatVersion = 2, .ChunkSize = static_cast<int>(body.ChunkSize),
                    .TotalChunks = static_cast<int>(body.TotalChunks), .ReceivedChunks = 0,
                    .Status = std::string(kBlobPending), .CreatedAt = global::Time::Now()};
  if (auto err = h.Insert(row)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create media record", err);
  }
  global::ReplyOK(c, json::Value{{"blobId", row.BlobID}});
}

void Room::UploadMediaChunk(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  HandleMediaChunk(c, [uid](const ChatMediaBlob& b) { return uid != 0 && uid == b.UploaderUserID; });
}

void Room::FinalizeMediaUpload(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  HandleMediaFinalize(c, [uid](const ChatMediaBlob& b) { return uid != 0 && uid == b.UploaderUserID; });
}

void Room::ExtUploadMediaChunk(web::Ctx& c) {
  const std::string pubkey = env_.member_pubkey(c, store_.WithContext(c.Context()));
  HandleMediaChunk(c, [&](const ChatMediaBlob& b) { return !pubkey.empty() && pubkey == b.UploaderPubkey; });
}

void Room::ExtFinalizeMediaUpload(web::Ctx& c) {
  const std::string pubkey = env_.member_pubkey(c, store_.WithContext(c.Context()));
  HandleMediaFinalize(c, [&](const ChatMediaBlob& b) { return !pubkey.empty() && pubkey == b.UploaderPubkey; });
}

void Room::HandleMediaChunk(web::Ctx& c, const std::function<bool(const ChatMediaBlob&)>& is_uploader) {
  const db::DB h = store_.WithContext(c.Context());
  const MediaStore media = env_.media(h);
  const std::string id(c.Param("blobId"));
  std::lock_guard lock(media.Locks().For(id));
  auto row = PendingSession(c, h, id, is_uploader);
  if (!row) return;
  auto form = c.Multipart();
  const std::string* index = form.ok() ? (*form)->Value("chunkIndex") : nullptr;
  // The index is tested before the part is read, so a repeated or early
  // chunk is answered without its bytes.
  const ChunkOutcome probe = MediaStore::CheckChunkIndex(*row, index ? *index : std::string_view());
  if (probe.code != 0) return Deny(c, probe.code, probe.sentence);
  if (!probe.store) return global::ReplyOK(c, json::Value{{"received", probe.received}, {"written", 0}});
  const web::FormFile* file = form.ok() ? (*form)->File("file") : nullptr;
  if (!file) {
    return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to read chunk",
                             form.ok() ? global::Error::New("no file part") : form.error());
  }
  ChunkOutcome out = media.AppendChunk(*row, file->data);
  if (out.code != 0) return Deny(c, out.code, out.sentence);
  global::ReplyOK(c, json::Value{{"received", out.received}, {"written", out.written}});
}

void Room::HandleMediaFinalize(web::Ctx& c, const std::function<bool(const ChatMediaBlob&)>& is_uploader) {
  const db::DB h = store_.WithContext(c.Context());
  const MediaStore media = env_.media(h);
  const std::string id(c.Param("blobId"));
  std::lock_guard lock(media.Locks().For(id));
  auto row = PendingSession(c, h, id, is_uploader);
  if (!row) return;
  if (row->ReceivedChunks != row->TotalChunks) {
    return Deny(c, global::kCodeInvalidInput,
                global::Sprintf("Incomplete upload: %d/%d chunks received", row->ReceivedChunks, row->TotalChunks));
  }
  struct stat st {};
  if (::stat(media.PathOf(*row).c_str(), &st) != 0) {
    return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to stat media file",
                             global::Error::New(std::strerror(errno)));
  }
  const std::int64_t size = static_cast<std::int64_t>(st.st_size);
  auto [refusal, err] = media.FinalizeChecked(*row, size);
  if (err) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to finalize media record", err);
  if (!refusal.empty()) return Deny(c, global::kCodeInvalidInput, refusal);
  global::ReplyOK(c, json::Value{{"blobId", row->BlobID}, {"sizeBytes", size}});
  if (row->UploaderUserID != 0) MirrorInBackground(row->UploaderUserID, *row);
}

}  // namespace chat::media
