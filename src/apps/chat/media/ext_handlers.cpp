// The media routes of the external API: outside bots and other instances
// (copying their members' uploads to this host) act by the member key bound
// to their API key. A caller may bring its own blob id so that a copy keeps
// the id its message already names; an id may only name a new blob or one
// of the caller's own.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/media/room.hpp"
#include "apps/chat/media/upload_form.hpp"
#include "apps/chat/media/store.hpp"
#include "apps/chat/media/uploads.hpp"
#include "apps/chat/moderation/timeouts.hpp"
#include "apps/chat/permissions.hpp"
#include "codec/uuid.hpp"
#include "files/filetype.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"

namespace chat::media {
namespace {

using internal::Log;

void Deny(web::Ctx& c, int code, const std::string& sentence) { c.SendJSON(global::FailBody(code, sentence)); }

std::int64_t DeclaredLength(web::Ctx& c) {
  const std::string_view v = c.Header("Content-Length");
  std::int64_t n = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || n < 0) {
    return static_cast<std::int64_t>(c.Body().size());
  }
  return n;
}

std::int64_t FormInt(const web::MultipartForm& form, std::string_view name) {
  const std::string* v = form.Value(name);
  std::int64_t n = 0;
  if (!v) return 0;
  const auto r = std::from_chars(v->data(), v->data() + v->size(), n);
  return r.ec == std::errc() && r.ptr == v->data() + v->size() ? n : 0;
}

// Shared by both live members of some server of this instance.
bool PairSharesServer(const db::DB& h, const std::string& a, const std::string& b) {
  auto rows = h.Query(
      "SELECT 1 FROM chat_members x JOIN chat_members y ON x.server_id = y.server_id WHERE x.pubkey = ? AND "
      "y.pubkey = ? AND x.removed_at IS NULL AND y.removed_at IS NULL LIMIT 1",
      {a, b});
  return rows.ok() && !rows->empty();
}

}  // namespace

bool Room::ExtOneShotLimitHolds(web::Ctx& c, const char* what) {
  const OneShotCap cap = OneShotCapBytes(0);
  const std::int64_t length = DeclaredLength(c);
  if (cap.limit >= length) return true;
  if (cap.clamped) {
    Log().Errorf("%s rejected: %d bytes exceeds the externalapi.auth.maxBodyBytes body cap %d, below "
                 "chat.oneShotMaxKB \xE2\x80\x94 raise the host setting or lower chat.oneShotMaxKB",
                 what, length, cap.limit);
  }
  Deny(c, global::kCodeInvalidInput,
       global::Sprintf("File too large: %d bytes exceeds the effective %d byte limit (chat.oneShotMaxKB clamped by "
                       "externalapi.auth.maxBodyBytes).",
                       length, cap.limit));
  return false;
}

void Room::ExtUploadMedia(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const MediaStore media = env_.media(h);
  const std::string server(c.Param("serverId"));
  const std::string channel(c.Param("channelId"));
  const std::string pubkey = env_.member_pubkey(c, h);
  if (pubkey.empty() || !ValidMediaServerID(server) ||
      !env_.member_has_permission(h, pubkey, server, channel, perm::kAttachFiles)) {
    return internal::Refuse(c);
  }
  if (moderation::MemberTimedOut(h, server, pubkey)) {
    return Deny(c, global::kCodeInvalidInput, "You are timed out and cannot upload files in this server.");
  }
  if (const std::int64_t wait = env_.slow_mode_wait(h, server, pubkey); wait > 0) {
    return Deny(c, global::kCodeInvalidInput,
                global::Sprintf("Slow mode is active \xE2\x80\x94 try again in %ds.", wait));
  }
  if (!ExtOneShotLimitHolds(c, "extapi media upload")) return;
  const std::int64_t declared = DeclaredLength(c);
  if (std::string s = media.QuotaRejects(server, pubkey, declared); !s.empty()) {
    return Deny(c, global::kCodeInvalidInput, s);
  }
  if (std::string s = media.CapRejects(declared); !s.empty()) return Deny(c, global::kCodeInvalidInput, s);
  const OneShotParts parts = OneShotFilePart(c, h, media, server, env_);
  if (!parts.file) return;
  const std::string* wanted = parts.form->Value("blobId");
  const BlobIDChoice choice = SettleBlobID(h, wanted ? *wanted : std::string(), pubkey);
  if (choice.taken) return Deny(c, global::kCodeInvalidInput, "blobId already in use");
  if (choice.existing) {
    return global::ReplyOK(c, json::Value{{"blobId", choice.id}, {"sizeBytes", choice.existing->SizeBytes}});
  }
  const std::string* mime = parts.form->Value("mimeType");
  StoreUploadedBlob(c, media, ChatMediaBlob{.BlobID = choice.id, .ServerID = server, .ChannelID = channel,
                                            .UploaderPubkey = pubkey, .MimeType = mime ? *mime : std::string()},
                    parts.file->data);
}

void Room::ExtUploadDMMedia(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const MediaStore media = env_.media(h);
  const std::string pubkey = env_.member_pubkey(c, h);
  if (pubkey.empty()) return internal::Refuse(c);
  auto form = c.Multipart();
  const std::string* peer = form.ok() ? (*form)->Value("peerPubkey") : nullptr;
  if (!peer || peer->empty() || *peer == pubkey || !PairSharesServer(h, pubkey, *peer)) {
    return Deny(c, global::kCodeInvalidInput, "peerPubkey must name a co-member");
  }
  if (!ExtOneShotLimitHolds(c, "extapi dm media upload")) return;
  const std::int64_t declared = DeclaredLength(c);
  if (std::string s = media.QuotaRejects(std::string(kDMMediaServer), pubkey, declared); !s.empty()) {
    return Deny(c, global::kCodeInvalidInput, s);
  }
  if (std::string s = media.CapRejects(declared); !s.empty()) return Deny(c, global::kCodeInvalidInput, s);
  if (auto err = media.EnsureDir(kDMMediaServer)) {
    return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to create media directory", err);
  }
  const web::FormFile* file = (*form)->File("file");
  if (!file) {
    return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to read uploaded file",
                             global::Error::New("no file part"));
  }
  const std::string* wanted = (*form)->Value("blobId");
  const BlobIDChoice choice = SettleBlobID(h, wanted ? *wanted : std::string(), pubkey);
  if (choice.taken) return Deny(c, global::kCodeInvalidInput, "blobId already in use");
  if (choice.existing) {
    return global::ReplyOK(c, json::Value{{"blobId", choice.id}, {"sizeBytes", choice.existing->SizeBytes}});
  }
  const std::string* mime = (*form)->Value("mimeType");
  const std::int64_t format = FormInt(**form, "formatVersion");
  const std::int64_t chunk = FormInt(**form, "chunkSize");
  const std::int64_t chunks = FormInt(**form, "totalChunks");
  ChatMediaBlob row{.BlobID = choice.id, .ServerID = std::string(kDMMediaServer), .UploaderPubkey = pubkey,
                    .PeerPubkey = *peer, .MimeType = mime ? *mime : std::string(),
                    .FormatVersion = format == 2 ? 2 : 1,
                    .ChunkSize = chunk > 0 && chunk <= INT32_MAX ? static_cast<int>(chunk) : 0,
                    .TotalChunks = chunks > 0 && chunks <= INT32_MAX ? static_cast<int>(chunks) : 0};
  StoreUploadedBlob(c, media, std::move(row), file->data);
}

}  // namespace chat::media
