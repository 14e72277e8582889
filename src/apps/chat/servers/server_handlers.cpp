// The server routes: list the caller's servers and create a hosted server
// with its built-in roles, owner membership and first channel.
#include "apps/chat/emojis/store.hpp"
#include "apps/chat/ids.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/pictures.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/servers/room.hpp"
#include "apps/chat/servers/summaries.hpp"
#include "enc/enc.hpp"
#include "externalapi/caller.hpp"
#include "global/format.hpp"
#include "user/twofa.hpp"
#include "global/readjson.hpp"
#include "ws/ws.hpp"

namespace chat::servers {
namespace {

using internal::Log;

struct CreateServerResponse {
  std::string ID, Name;
  bool IsHost = true;
  std::string Role, CreatedAt;
  static void Describe(rec::Record<CreateServerResponse>& r) {
    r.Name("chat.createServerResponse");
    r.Field("ID", &CreateServerResponse::ID).Json("id");
    r.Field("Name", &CreateServerResponse::Name).Json("name");
    r.Field("IsHost", &CreateServerResponse::IsHost).Json("isHost");
    r.Field("Role", &CreateServerResponse::Role).Json("role");
    r.Field("CreatedAt", &CreateServerResponse::CreatedAt).Json("createdAt");
  }
};

struct CreateServerBody {
  std::string Name;
  static void Describe(rec::Record<CreateServerBody>& r) {
    r.Field("Name", &CreateServerBody::Name).Json("name").Rules("required,min=1,max=100");
  }
};

struct RenameServerBody {
  std::string ID, Name;
  static void Describe(rec::Record<RenameServerBody>& r) {
    r.Field("ID", &RenameServerBody::ID).Json("id").Rules("required");
    r.Field("Name", &RenameServerBody::Name).Json("name").Rules("required,min=1,max=100");
  }
};

struct UpdateServerBody {
  std::string ID, WelcomeChannelID;
  std::optional<std::string> GreetingChannelID;
  static void Describe(rec::Record<UpdateServerBody>& r) {
    r.Field("ID", &UpdateServerBody::ID).Json("id").Rules("required");
    r.Field("WelcomeChannelID", &UpdateServerBody::WelcomeChannelID).Json("welcomeChannelId");
    r.Field("GreetingChannelID", &UpdateServerBody::GreetingChannelID).Json("greetingChannelId");
  }
};

struct DeleteServerBody {
  std::string ID, Code;
  static void Describe(rec::Record<DeleteServerBody>& r) {
    r.Field("ID", &DeleteServerBody::ID).Json("id").Rules("required");
    r.Field("Code", &DeleteServerBody::Code).Json("code");
  }
};

ChatRole BuiltInRole(std::string id, std::string_view server_id, const char* name, int position,
                     std::int64_t permissions, const char* color, const global::Time& now) {
  ChatRole r;
  r.ID = std::move(id);
  r.ServerID = std::string(server_id);
  r.Name = name;
  r.Position = position;
  r.Permissions = permissions;
  r.Color = color;
  r.CreatedAt = now;
  r.UpdatedAt = now;
  return r;
}

}  // namespace

void Room::ListServers(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  std::vector<ServerSummary> out;
  auto identity = h.First<ChatIdentity>("user_id = ?", {externalapi::CallerUserID(c)});
  if (!identity.ok()) return global::ReplyOK(c, out);
  auto servers = h.Find<ChatServer>(
      "id IN (SELECT server_id FROM chat_members WHERE pubkey = ? AND removed_at IS NULL)", {identity->PublicKey},
      {.order = "created_at ASC"});
  if (!servers.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list servers", servers.error());
  for (const ChatServer& s : *servers) {
    ServerSummary sum;
    auto member = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {s.ID, identity->PublicKey});
    if (member.ok()) {
      auto owner = MemberIsOwner(h, s.ID, member->ID);
      sum.Role = owner.ok() && *owner ? "owner" : "member";
      sum.MyPermissions = MemberPermissionBits(h, member->ID, s.ID, "");
    }
    auto count = h.Count<ChatMember>("server_id = ? AND removed_at IS NULL", {s.ID});
    if (count.ok()) sum.MemberCount = *count;
    else Log().Errorf("Failed to count members for server %s: %v", s.ID, count.error());
    // Here: the unread and mention counts of the caller's channels.
    sum.ID = s.ID;
    sum.Name = s.Name;
    sum.Picture = s.Picture;
    sum.IsHost = s.HostURL.empty();
    sum.HostURL = s.HostURL;
    sum.WelcomeChannelID = s.WelcomeChannelID;
    sum.GreetingChannelID = s.GreetingChannelID;
    sum.CreatedAt = ReplyTime(s.CreatedAt);
    out.push_back(std::move(sum));
  }
  global::ReplyOK(c, out);
}

void Room::CreateServer(web::Ctx& c) {
  CreateServerBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const db::DB h = store_.WithContext(c.Context());
  auto identity = h.First<ChatIdentity>("user_id = ?", {uid});
  if (!identity.ok()) {
    if (!identity.error().Is(global::errs::kNotFound)) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity", identity.error());
    }
    identity = env_.create_identity(h, uid, "");
    if (!identity.ok()) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create identity", identity.error());
    }
  }
  auto server_id = NewID("srv_");
  if (!server_id.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to generate server ID", server_id.error());
  }
  const global::Time now = global::Time::Now();
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    ChatServer server{.ID = *server_id, .Name = body.Name, .OwnerPubkey = identity->PublicKey, .CreatedAt = now,
                      .UpdatedAt = now};
    if (auto e = tx.Insert(server)) return e;
    ChatRole everyone = BuiltInRole(EveryoneRoleID(*server_id), *server_id, "@everyone", 0, perm::kEveryoneDefault,
                                    "#9e9e9e", now);
    everyone.IsEveryone = true;
    ChatRole owner = BuiltInRole(OwnerRoleID(*server_id), *server_id, "@owner \xF0\x9F\x91\x91", 1, perm::kAll,
                                 "#f6ca06", now);
    owner.IsOwner = true;
    ChatRole guest = BuiltInRole(GuestRoleID(*server_id), *server_id, "@guest", 1, 0, "#9e9e9e", now);
    guest.IsGuest = true;
    for (ChatRole* r : {&everyone, &owner, &guest}) {
      if (auto e = tx.Insert(*r)) return e;
    }
    // The owner's row carries the identity's key and switches from the
    // start, as a joiner's does (the start-up backfill copies them too).
    ChatMember member{.ServerID = *server_id, .Pubkey = identity->PublicKey,
                      .X25519Pubkey = identity->X25519PublicKey, .Handle = identity->Handle, .AddedAt = now,
                      .DMDefault = identity->DMsEnabled.value_or(true),
                      .FriendReqDefault = identity->FriendReqEnabled.value_or(true)};
    if (auto e = tx.Insert(member)) return e;
    ChatMemberRole link{.MemberID = member.ID, .RoleID = owner.ID, .ServerID = *server_id, .CreatedAt = now};
    if (auto e = tx.Insert(link)) return e;
    auto channel_id = NewID("ch_");
    if (!channel_id.ok()) return channel_id.error();
    auto key = GenerateAESKey();
    if (!key.ok()) return key.error();
    auto sealed = enc::ForUser(uid)->Encrypt(*key);
    if (!sealed.ok()) return sealed.error();
    ChatChannel general{.ID = *channel_id, .ServerID = *server_id, .Name = "general", .ChannelKeyEnc = *sealed,
                        .CreatedAt = now, .UpdatedAt = now};
    if (auto e = tx.Insert(general)) return e;
    if (auto n = tx.Exec("UPDATE chat_servers SET welcome_channel_id = ? WHERE id = ?", {general.ID, *server_id});
        !n.ok()) {
      return n.error();
    }
    // Last: the server's system bot, so that a failure leaves no server.
    auto bot = env_.provision_system_bot(tx, *server_id, uid);
    if (!bot.ok()) return bot.error();
    return {};
  });
  if (err) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create server", err);
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = "chat-server-created"}.Send();
  global::ReplyOK(c, CreateServerResponse{*server_id, body.Name, true, "owner", ReplyTime(now)});
}

void Room::RenameServer(web::Ctx& c) {
  RenameServerBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  auto n = h.Count<ChatServer>("id = ?", {body.ID});
  if (!n.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load server", n.error());
  if (*n == 0) return internal::NotFound(c);
  if ((UserPermissionBits(h, externalapi::CallerUserID(c), body.ID, "") & perm::kManageServer) == 0) return internal::Refuse(c);
  if (auto u = h.Exec("UPDATE chat_servers SET name = ?, updated_at = ? WHERE id = ?",
                      {body.Name, global::Time::Now(), body.ID});
      !u.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to rename server", u.error());
  }
  Push(env_.member_users(h, body.ID), "chat-server-updated");
  env_.broadcast_roster(body.ID);
  global::ReplyOK(c);
}

void Room::UpdateServer(web::Ctx& c) {
  UpdateServerBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::shared_ptr<void> broadcast = env_.roster_change(c, body.ID);
  const db::DB h = store_.WithContext(c.Context());
  if ((UserPermissionBits(h, externalapi::CallerUserID(c), body.ID, "") & perm::kManageServer) == 0) return internal::Refuse(c);
  std::vector<std::string> ids;
  if (!body.WelcomeChannelID.empty()) ids.push_back(body.WelcomeChannelID);
  if (body.GreetingChannelID && !body.GreetingChannelID->empty() && *body.GreetingChannelID != body.WelcomeChannelID) {
    ids.push_back(*body.GreetingChannelID);
  }
  if (!ids.empty()) {
    auto n = h.Count<ChatChannel>("id IN (?) AND server_id = ?", {ids, body.ID});
    if (!n.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load channels", n.error());
    if (*n != static_cast<std::int64_t>(ids.size())) return internal::Refuse(c);
  }
  auto u = body.GreetingChannelID
               ? h.Exec("UPDATE chat_servers SET welcome_channel_id = ?, greeting_channel_id = ?, updated_at = ? WHERE "
                        "id = ?",
                        {body.WelcomeChannelID, *body.GreetingChannelID, global::Time::Now(), body.ID})
               : h.Exec("UPDATE chat_servers SET welcome_channel_id = ?, updated_at = ? WHERE id = ?",
                        {body.WelcomeChannelID, global::Time::Now(), body.ID});
  if (!u.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update server", u.error());
  Push(env_.member_users(h, body.ID), "chat-server-updated");
  global::ReplyOK(c);
}

void Room::DeleteServer(web::Ctx& c) {
  DeleteServerBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto n = h.Count<ChatServer>("id = ?", {body.ID});
  if (!n.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load server", n.error());
  if (*n == 0) return internal::NotFound(c);
  if ((UserPermissionBits(h, uid, body.ID, "") & perm::kDeleteServer) == 0) return internal::Refuse(c);
  if (user::Is2FAEnabled(uid)) {
    user::CodeCheck check = user::VerifyCode(uid, body.Code);
    if (check.err) {
      global::ReplyWith(*check.err, c);
      return;
    }
    if (!check.valid) return internal::FailNull(c, global::kCodeWrongCredentials);
  }
  const std::vector<std::uint64_t> members = env_.member_users(h, body.ID);
  auto row = h.First<ChatServer>("id = ?", {body.ID});
  const std::string picture = row.ok() ? row->Picture : "";
  const bool joined = row.ok() && !row->HostURL.empty();
  // The server's and its members' emojis: rows in the transaction, files after it.
  auto emojis = h.Find<ChatEmoji>("server_id = ? AND scope_type IN (?, ?)",
                                  {body.ID, std::string(kEmojiScopeServer), std::string(kEmojiScopeMember)});
  if (!emojis.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete server", emojis.error());
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    // The counters of the server's channels (the host's and the senders'),
    // then the server's rows of every table the store holds now; the tables
    // of read markers, emojis and media join this list in their places.
    auto counters = tx.Exec(
        "DELETE FROM chat_seq_counters WHERE channel_id IN (SELECT id FROM chat_channels WHERE server_id = ?) OR "
        "channel_id IN (SELECT 'sender:' || id FROM chat_channels WHERE server_id = ?)",
        {body.ID, body.ID});
    if (!counters.ok()) return global::Errorf("delete chat_seq_counters: %w", counters.error());
    for (const char* table : {"chat_messages", "chat_outbox", "chat_processed_envelopes", "chat_kb_folders", "chat_bans", "chat_invites", "chat_member_profiles", "chat_permission_overrides", "chat_server_settings", "chat_audit_log", "chat_emojis",
                              "chat_member_roles", "chat_roles", "chat_user_channel_keys", "chat_channels",
                              "chat_categories", "chat_members",
                              "chat_relay_creds", "chat_servers"}) {
      const char* column = std::string_view(table) == "chat_servers" ? "id" : "server_id";
      auto r = tx.Exec(global::Sprintf("DELETE FROM %s WHERE %s = ?", table, column), {body.ID});
      if (!r.ok()) return global::Errorf("delete %s: %w", table, r.error());
    }
    return {};
  });
  if (err) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete server", err);
  // The picture file goes once its row is gone, then the server's hook
  // scripts and their storage. Here: emoji files and calls.
  if (joined) {
    RemoveJoinedPicture(body.ID);
    RemoveJoinedMemberAvatar(body.ID);
  } else if (!picture.empty()) {
    RemoveStoredPicture(kServerPictureDir, picture);
  }
  const EmojiStore emoji_store = env_.emoji_store(h);
  for (const ChatEmoji& e : *emojis) emoji_store.RemoveFile(e.File);
  if (auto hooks_err = env_.delete_server_hooks(body.ID)) {
    Log().Errorf("server delete: hook cleanup failed for %s: %v", body.ID, hooks_err);
  }
  Push(members, "chat-server-deleted");
  global::ReplyOK(c);
}

}  // namespace chat::servers
