// The identity's chat-wide avatar: upload behind the picture guard, serve
// by a safe stored name, remove.
#include "apps/chat/app_id.hpp"
#include "apps/chat/emojis/sync.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/pictures.hpp"
#include "apps/chat/profiles/picture_upload.hpp"
#include "apps/chat/profiles/room.hpp"
#include "apps/chat/records.hpp"
#include "externalapi/caller.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "ws/ws.hpp"

namespace chat::profiles {
namespace {

using internal::Log;

constexpr std::string_view kAvatarDir = kIdentityAvatarDir;

std::string AvatarDir() { return files::AppDataDir(kAppID, {kAvatarDir}); }

struct AvatarURL {
  std::string URL;
  static void Describe(rec::Record<AvatarURL>& r) { r.Field("URL", &AvatarURL::URL).Json("avatarUrl"); }
};

void RemoveStored(std::string_view name) { RemoveStoredPicture(kAvatarDir, name); }

}  // namespace

void Room::UploadIdentityAvatar(web::Ctx& c) {
  // The limit and the directory come before the identity, as they always
  // have; the store checks them again.
  if (static_cast<std::int64_t>(c.Body().size()) > PictureLimitBytes()) {
    c.Status(413);
    return;
  }
  if (auto err = files::EnsureAppDir(kAppID, {kAvatarDir})) {
    return global::ReplyFail(c, Log(), global::kCodeFileUnreadable, "Failed to create identity avatars directory", err);
  }
  const db::DB h = store_.WithContext(c.Context());
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto row = h.First<ChatIdentity>("user_id = ?", {uid});
  if (!row.ok()) return global::ReplyFail(c, Log(), global::kCodeNotFound, "Chat identity not found", row.error());
  const std::string name = StoreFormPicture(c, kAvatarDir, "Failed to create identity avatars directory");
  if (name.empty()) return;
  const std::string old = row->Avatar;
  if (auto n = h.Exec("UPDATE chat_identities SET avatar = ?, updated_at = ? WHERE id = ?",
                      {name, global::Time::Now(), row->ID});
      !n.ok()) {
    RemoveStored(name);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update identity avatar", n.error());
  }
  if (!old.empty() && old != name) RemoveStored(old);
  (void)ws::UserMsg{.UserIDs = {uid}, .SenderCtx = &c, .Event = "chat-member-joined"}.Send();
  env_.push_avatar_to_hosts(uid, row->PublicKey, AvatarDir() + "/" + name);
  global::ReplyOK(c, AvatarURL{"/api/chat/identity/avatar/" + name});
}

void Room::GetIdentityAvatar(web::Ctx& c) {
  const std::string name(c.Param("name"));
  if (!SafePictureName(name)) {
    c.Status(404);
    return;
  }
  if (auto err = c.SendFile(AvatarDir() + "/" + name)) c.Status(404);
}

// A chat-wide avatar for an instance whose identity is a live member of
// some server here.
void Room::ExtIdentityAvatar(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = env_.caller_pubkey(c, h);
  auto n = caller.empty() ? global::Result<std::int64_t>(0)
                          : h.Count<ChatMember>("pubkey = ? AND removed_at IS NULL", {caller});
  if (!n.ok() || *n == 0) return internal::Refuse(c);
  GetIdentityAvatar(c);
}

void Room::RemoveIdentityAvatar(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto row = h.First<ChatIdentity>("user_id = ?", {uid});
  if (!row.ok()) return global::ReplyFail(c, Log(), global::kCodeNotFound, "Chat identity not found", row.error());
  if (!row->Avatar.empty()) {
    if (auto n = h.Exec("UPDATE chat_identities SET avatar = '', updated_at = ? WHERE id = ?",
                        {global::Time::Now(), row->ID});
        !n.ok()) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to clear identity avatar", n.error());
    }
    RemoveStored(row->Avatar);
  }
  (void)ws::UserMsg{.UserIDs = {uid}, .SenderCtx = &c, .Event = "chat-member-joined"}.Send();
  env_.push_avatar_to_hosts(uid, row->PublicKey, "");
  global::ReplyOK(c);
}

}  // namespace chat::profiles
