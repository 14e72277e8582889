// The system bot's profile on a server hosted here: the name members see,
// its picture and whether it takes direct messages. Only a manager of the
// server's bots edits it; the picture goes through the same guard, checks
// and store as a member's per-server picture.
#include <optional>
#include <string>

#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/profiles/room.hpp"
#include "apps/chat/records.hpp"
#include "externalapi/caller.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"

namespace chat::profiles {
namespace {

using internal::Log;

struct BotProfileReply {
  std::string Handle, Pubkey, DisplayName, AvatarURL;
  bool DMsEnabled = false;
  static void Describe(rec::Record<BotProfileReply>& r) {
    r.Name("chat.botProfile");
    r.Field("Handle", &BotProfileReply::Handle).Json("handle");
    r.Field("Pubkey", &BotProfileReply::Pubkey).Json("pubkey");
    r.Field("DisplayName", &BotProfileReply::DisplayName).Json("displayName");
    r.Field("AvatarURL", &BotProfileReply::AvatarURL).Json("avatarUrl");
    r.Field("DMsEnabled", &BotProfileReply::DMsEnabled).Json("dmsEnabled");
  }
};

struct BotProfileBody {
  std::string DisplayName;
  std::optional<bool> DMsEnabled;
  static void Describe(rec::Record<BotProfileBody>& r) {
    r.Field("DisplayName", &BotProfileBody::DisplayName).Json("displayName").Rules("max=100");
    r.Field("DMsEnabled", &BotProfileBody::DMsEnabled).Json("dmsEnabled");
  }
};

}  // namespace

std::optional<ChatMember> Room::BotProfileTarget(web::Ctx& c, const db::DB& h) {
  const std::string server(c.Param("serverId"));
  if (!env_.user_manages_bots(h, externalapi::CallerUserID(c), server)) {
    internal::Refuse(c);
    return std::nullopt;
  }
  auto row = h.First<ChatServer>("id = ?", {server});
  if (!row.ok()) {
    internal::NotFound(c);
    return std::nullopt;
  }
  // A joined server's bot lives on its host.
  if (!row->HostURL.empty()) {
    internal::Refuse(c);
    return std::nullopt;
  }
  auto bot = env_.system_bot(h, *row);
  if (!bot.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to provision system bot", bot.error());
    return std::nullopt;
  }
  return *std::move(bot);
}

void Room::GetBotProfile(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  auto bot = BotProfileTarget(c, h);
  if (!bot) return;
  // A missing profile row reads as an empty one.
  ChatMemberProfile profile;
  if (auto p = h.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {bot->ServerID, bot->Pubkey}); p.ok()) {
    profile = *p;
  }
  BotProfileReply out{.Handle = bot->Handle,
                      .Pubkey = bot->Pubkey,
                      .DisplayName = profile.DisplayName.empty() ? bot->Handle : profile.DisplayName,
                      .DMsEnabled = bot->DMOverride.value_or(bot->DMDefault)};
  if (!profile.AvatarBlobID.empty()) {
    out.AvatarURL = global::Sprintf("/api/chat/servers/%s/members/%s/avatar/%s", bot->ServerID, bot->Pubkey,
                                    profile.AvatarBlobID);
  }
  global::ReplyOK(c, out);
}

void Room::SetBotProfile(web::Ctx& c) {
  env_.roster_change(c, [&] {
    BotProfileBody body;
    if (!global::ReadJSON(c, body)) return;
    const db::DB h = store_.WithContext(c.Context());
    auto bot = BotProfileTarget(c, h);
    if (!bot) return;
    if (body.DMsEnabled) {
      auto n = h.Exec("UPDATE chat_members SET dm_override = ? WHERE id = ?", {*body.DMsEnabled, bot->ID});
      if (!n.ok()) {
        return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save bot DM setting", n.error());
      }
    }
    SetMemberProfileCore(c, h, bot->ServerID, bot->Pubkey, body.DisplayName);
  });
}

void Room::UploadBotAvatar(web::Ctx& c) {
  env_.roster_change(c, [&] {
    const db::DB h = store_.WithContext(c.Context());
    auto bot = BotProfileTarget(c, h);
    if (bot) UploadMemberAvatarCore(c, h, bot->ServerID, bot->Pubkey);
  });
}

void Room::RemoveBotAvatar(web::Ctx& c) {
  env_.roster_change(c, [&] {
    const db::DB h = store_.WithContext(c.Context());
    auto bot = BotProfileTarget(c, h);
    if (bot) RemoveMemberAvatarCore(c, h, bot->ServerID, bot->Pubkey);
  });
}

}  // namespace chat::profiles
