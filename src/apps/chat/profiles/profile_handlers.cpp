// Members' per-server names and pictures: the web client reads and sets
// the own ones, a member of another instance sets them through the member
// API, and a change on a joined server is handed to its host, which owns
// the profile; the mirror follows the host's roster.
#include "apps/chat/app_id.hpp"
#include "apps/chat/identity_crypto.hpp"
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
#include "global/json_valid.hpp"

namespace chat::profiles {
namespace {

using internal::Log;

/// The app data directory of the members' per-server pictures.
constexpr std::string_view kMemberAvatarDir = "member_avatars";

struct ProfileBody {
  std::string DisplayName;
  static void Describe(rec::Record<ProfileBody>& r) {
    r.Field("DisplayName", &ProfileBody::DisplayName).Json("displayName").Rules("max=100");
  }
};

struct ProfileNameReply {
  std::string DisplayName;
  static void Describe(rec::Record<ProfileNameReply>& r) {
    r.Field("DisplayName", &ProfileNameReply::DisplayName).Json("displayName");
  }
};

// The own profile of a user without one on the server: the identity's
// handle and chat-wide picture.
struct ProfileDefaultReply {
  std::string DisplayName, Handle, AvatarURL;
  static void Describe(rec::Record<ProfileDefaultReply>& r) {
    r.Field("DisplayName", &ProfileDefaultReply::DisplayName).Json("displayName");
    r.Field("Handle", &ProfileDefaultReply::Handle).Json("handle");
    r.Field("AvatarURL", &ProfileDefaultReply::AvatarURL).Json("avatarUrl");
  }
};

struct ProfileReply {
  std::string DisplayName, Handle, AvatarURL, FallbackAvatarURL;
  static void Describe(rec::Record<ProfileReply>& r) {
    r.Field("DisplayName", &ProfileReply::DisplayName).Json("displayName");
    r.Field("Handle", &ProfileReply::Handle).Json("handle");
    r.Field("AvatarURL", &ProfileReply::AvatarURL).Json("avatarUrl");
    r.Field("FallbackAvatarURL", &ProfileReply::FallbackAvatarURL).Json("fallbackAvatarUrl");
  }
};

std::string IdentityAvatarURL(const ChatIdentity& id) {
  return id.Avatar.empty() ? "" : global::Sprintf("/api/chat/identity/avatar/%s", id.Avatar);
}

}  // namespace

// The roster frame to the relay peers goes with the handler's roster
// broadcast.
void Room::ProfileChanged(const db::DB& h, const std::string& server) {
  env_.push_to_members(h, server, "chat-member-joined");
}

void Room::SetMemberProfileCore(web::Ctx& c, const db::DB& h, const std::string& server, const std::string& pubkey,
                          const std::string& name) {
  auto p = h.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, pubkey});
  if (!p.ok()) {
    const global::Time now = global::Time::Now();
    ChatMemberProfile row{.ServerID = server, .Pubkey = pubkey, .DisplayName = name, .CreatedAt = now,
                          .UpdatedAt = now};
    if (auto err = h.Insert(row)) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create profile", err);
    }
  } else if (p->DisplayName != name) {
    auto u = h.Exec("UPDATE chat_member_profiles SET display_name = ?, updated_at = ? WHERE id = ?",
                    {name, global::Time::Now(), p->ID});
    if (!u.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save profile", u.error());
  }
  ProfileChanged(h, server);
  global::ReplyOK(c, ProfileNameReply{name});
}

namespace {

struct AvatarURLReply {
  std::string URL;
  static void Describe(rec::Record<AvatarURLReply>& r) { r.Field("URL", &AvatarURLReply::URL).Json("avatarUrl"); }
};

}  // namespace

void Room::UploadMemberAvatarCore(web::Ctx& c, const db::DB& h, const std::string& server, const std::string& pubkey) {
  const std::string name = StoreFormPicture(c, kMemberAvatarDir, "Failed to create member avatars directory");
  if (name.empty()) return;
  auto p = h.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, pubkey});
  if (!p.ok()) {
    const global::Time now = global::Time::Now();
    ChatMemberProfile row{.ServerID = server, .Pubkey = pubkey, .CreatedAt = now, .UpdatedAt = now};
    if (auto err = h.Insert(row)) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create profile", err);
    }
    p = row;
  }
  auto u = h.Exec("UPDATE chat_member_profiles SET avatar_blob_id = ?, updated_at = ? WHERE id = ?",
                  {name, global::Time::Now(), p->ID});
  if (!u.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update member avatar", u.error());
  }
  if (!p->AvatarBlobID.empty() && p->AvatarBlobID != name) RemoveStoredPicture(kMemberAvatarDir, p->AvatarBlobID);
  ProfileChanged(h, server);
  global::ReplyOK(c, AvatarURLReply{global::Sprintf("/api/chat/servers/%s/members/%s/avatar/%s", server, pubkey,
                                                    name)});
}

void Room::RemoveMemberAvatarCore(web::Ctx& c, const db::DB& h, const std::string& server, const std::string& pubkey) {
  auto p = h.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, pubkey});
  if (p.ok() && !p->AvatarBlobID.empty()) {
    auto u = h.Exec("UPDATE chat_member_profiles SET avatar_blob_id = '', updated_at = ? WHERE id = ?",
                    {global::Time::Now(), p->ID});
    if (!u.ok()) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to clear member avatar", u.error());
    }
    RemoveStoredPicture(kMemberAvatarDir, p->AvatarBlobID);
    ProfileChanged(h, server);
  }
  global::ReplyOK(c);
}

namespace {

// Serves a member's picture of a server hosted here: the named file, or
// with no name the member's current one.
void ServeMemberAvatar(web::Ctx& c, const db::DB& h, const std::string& server) {
  std::string name(c.Param("name"));
  if (name.empty()) {
    auto p = h.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, std::string(c.Param("pubkey"))});
    if (!p.ok()) return (void)c.Status(404);
    name = p->AvatarBlobID;
  }
  if (!SafePictureName(name)) return (void)c.Status(404);
  if (auto err = c.SendFile(files::AppDataDir(kAppID, {kMemberAvatarDir}) + "/" + name)) c.Status(404);
}

}  // namespace

// A member's picture of a joined server, only under the name the host's
// roster gave that member: the copy kept here, else the host's file,
// fetched once and kept in the server's own directory. The fetch runs on
// the host fetch gate while the request's task is parked, so a slow host
// holds no worker of the web layer.
void Room::ServeJoinedMemberAvatar(web::Ctx& c, const db::DB& h, const std::string& server) {
  const std::string pubkey(c.Param("pubkey"));
  if (!SafeJoinedPictureServer(server) || !IsCanonicalEd25519Pubkey(pubkey)) return (void)c.Status(404);
  auto p = h.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, pubkey});
  if (!p.ok()) return (void)c.Status(404);
  std::string name(c.Param("name"));
  if (name.empty()) name = p->AvatarBlobID;
  if (name != p->AvatarBlobID || !SafePictureName(name)) return (void)c.Status(404);
  if (!c.SendFile(files::AppDataDir(kAppID, {kJoinedMemberAvatarDir, server}) + "/" + name)) return;
  if (env_.serve_host_picture(c, h, server, kJoinedMemberAvatarDir, server, name,
                              "/extapi/chat/v1/member/servers/" + server + "/members/" + pubkey + "/avatar/" +
                                  name)) {
    return;
  }
  Log().Warnf("Member picture %s/%s not here and the host fetch failed \xE2\x80\x94 serving 404", server, name);
  c.Status(404);
}

void Room::UploadMemberAvatar(web::Ctx& c) {
  env_.roster_change(c, [&] {
    const db::DB h = store_.WithContext(c.Context());
    const std::string server(c.Param("serverId"));
    const std::uint64_t uid = externalapi::CallerUserID(c);
    const std::string pubkey = env_.identity_pubkey(h, uid);
    if (!env_.live_member(h, server, pubkey)) return internal::Refuse(c);
    // On a joined server the form goes to the host as it came.
    if (env_.forward_body_to_host(c, h, server, uid, "/extapi/chat/v1/member/servers/" + server + "/avatar",
                                  PictureLimitBytes(), "Failed to upload avatar to host")) {
      return;
    }
    UploadMemberAvatarCore(c, h, server, pubkey);
  });
}

void Room::RemoveMemberAvatar(web::Ctx& c) {
  env_.roster_change(c, [&] {
    const db::DB h = store_.WithContext(c.Context());
    const std::string server(c.Param("serverId"));
    const std::uint64_t uid = externalapi::CallerUserID(c);
    const std::string pubkey = env_.identity_pubkey(h, uid);
    if (!env_.live_member(h, server, pubkey)) return internal::Refuse(c);
    // A host that cannot be reached leaves the change to this mirror.
    if (env_.hosted_elsewhere(h, server) &&
        env_.get_from_host(c, h, server, uid, "/extapi/chat/v1/member/servers/" + server + "/avatar/remove",
                           "Failed to remove avatar on host")) {
      return;
    }
    RemoveMemberAvatarCore(c, h, server, pubkey);
  });
}

void Room::GetMemberAvatar(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!env_.live_member(h, server, env_.identity_pubkey(h, externalapi::CallerUserID(c)))) {
    return internal::Refuse(c);
  }
  if (env_.hosted_elsewhere(h, server)) return ServeJoinedMemberAvatar(c, h, server);
  ServeMemberAvatar(c, h, server);
}

void Room::ExtUploadMemberAvatar(web::Ctx& c) {
  env_.roster_change(c, [&] {
    const db::DB h = store_.WithContext(c.Context());
    auto m = env_.require_member(c, h);
    if (m) UploadMemberAvatarCore(c, h, m->ServerID, m->Pubkey);
  });
}

void Room::ExtRemoveMemberAvatar(web::Ctx& c) {
  env_.roster_change(c, [&] {
    const db::DB h = store_.WithContext(c.Context());
    auto m = env_.require_member(c, h);
    if (m) RemoveMemberAvatarCore(c, h, m->ServerID, m->Pubkey);
  });
}

void Room::ExtMemberAvatar(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  auto m = env_.require_member(c, h);
  if (m) ServeMemberAvatar(c, h, m->ServerID);
}

void Room::GetMemberProfile(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  auto identity = h.First<ChatIdentity>("user_id = ?", {externalapi::CallerUserID(c)});
  if (!identity.ok()) return global::ReplyOK(c, ProfileNameReply{});
  auto p = h.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, identity->PublicKey});
  if (!p.ok()) return global::ReplyOK(c, ProfileDefaultReply{"", identity->Handle, IdentityAvatarURL(*identity)});
  ProfileReply out{.DisplayName = p->DisplayName, .Handle = identity->Handle,
                   .FallbackAvatarURL = IdentityAvatarURL(*identity)};
  if (!p->AvatarBlobID.empty()) {
    out.AvatarURL = global::Sprintf("/api/chat/servers/%s/members/%s/avatar/%s", server, identity->PublicKey,
                                    p->AvatarBlobID);
  }
  global::ReplyOK(c, out);
}

void Room::SetMemberProfile(web::Ctx& c) {
  env_.roster_change(c, [&] {
    ProfileBody body;
    if (!global::ReadJSON(c, body)) return;
    const db::DB h = store_.WithContext(c.Context());
    const std::string server(c.Param("serverId"));
    const std::uint64_t uid = externalapi::CallerUserID(c);
    const std::string pubkey = env_.identity_pubkey(h, uid);
    if (!env_.live_member(h, server, pubkey)) return internal::Refuse(c);
    // On a joined server the name goes to the host, and the host's reply
    // is the answer.
    if (env_.hosted_elsewhere(h, server)) {
      return env_.post_to_host(c, h, server, uid, "/extapi/chat/v1/member/servers/" + server + "/profile",
                               rec::ToJSON(ProfileBody{body.DisplayName}), "Failed to update profile on host");
    }
    SetMemberProfileCore(c, h, server, pubkey, body.DisplayName);
  });
}

void Room::ExtSetMemberProfile(web::Ctx& c) {
  env_.roster_change(c, [&] {
    const db::DB h = store_.WithContext(c.Context());
    const std::string server(c.Param("serverId"));
    const std::string caller = env_.caller_pubkey(c, h);
    if (!env_.live_member(h, server, caller)) return internal::Refuse(c);
    ProfileBody body;
    if (!global::ReadJSON(c, body)) return;
    SetMemberProfileCore(c, h, server, caller, body.DisplayName);
  });
}

}  // namespace chat::profiles
