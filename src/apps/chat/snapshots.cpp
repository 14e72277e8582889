#include "apps/chat/snapshots.hpp"

#include <map>
#include <set>

#include "apps/chat/emojis/sync.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/server_settings.hpp"
#include "db/store.hpp"
#include "global/time.hpp"
#include "ws/ws.hpp"

namespace chat {
namespace {

std::string WireType(const std::string& t) { return t == "kb" || t == "voice" ? t : "chat"; }

}  // namespace

json::Value ChannelListFor(const db::DB& h, std::string_view server_id) {
  json::Value out = json::Value::array();
  auto rows = h.Find<ChatChannel>("server_id = ?", {std::string(server_id)}, {.order = "position, created_at"});
  if (!rows.ok()) return out;
  for (const ChatChannel& c : *rows) {
    out.push_back({{"id", c.ID}, {"name", c.Name}, {"categoryId", c.CategoryID}, {"position", c.Position},
                   {"keyVersion", c.KeyVersion}, {"type", WireType(c.Type)}});
  }
  return out;
}

json::Value CategoryListFor(const db::DB& h, std::string_view server_id) {
  json::Value out = json::Value::array();
  auto rows = h.Find<ChatCategory>("server_id = ?", {std::string(server_id)}, {.order = "position, created_at"});
  if (!rows.ok()) return out;
  for (const ChatCategory& c : *rows) out.push_back({{"id", c.ID}, {"name", c.Name}, {"position", c.Position}});
  return out;
}

json::Value KbFolderListFor(const db::DB& h, std::string_view server_id) {
  json::Value out = json::Value::array();
  auto rows = h.Find<ChatKbFolder>("server_id = ?", {std::string(server_id)}, {.order = "position, created_at"});
  if (!rows.ok()) return out;
  for (const ChatKbFolder& f : *rows) {
    out.push_back({{"id", f.ID}, {"channelId", f.ChannelID}, {"name", f.Name}, {"legacyName", f.LegacyName},
                   {"position", f.Position}});
  }
  return out;
}

json::Value RoleListFor(const db::DB& h, std::string_view server_id) {
  json::Value out = json::Value::array();
  auto rows = h.Find<ChatRole>("server_id = ?", {std::string(server_id)}, {.order = "position, id"});
  if (!rows.ok()) return out;
  for (const ChatRole& r : *rows) {
    out.push_back({{"id", r.ID}, {"name", r.Name}, {"color", r.Color}, {"position", r.Position},
                   {"permissions", r.Permissions}, {"isEveryone", r.IsEveryone}, {"isOwner", r.IsOwner},
                   {"isGuest", r.IsGuest}, {"isSystem", r.IsSystem}});
  }
  return out;
}

json::Value OverrideListFor(const db::DB& h, std::string_view server_id) {
  json::Value out = json::Value::array();
  auto rows = h.Find<ChatPermissionOverride>("server_id = ?", {std::string(server_id)}, {.order = "id"});
  if (!rows.ok()) return out;
  for (const ChatPermissionOverride& o : *rows) {
    out.push_back({{"id", o.ID}, {"categoryId", o.CategoryID}, {"channelId", o.ChannelID}, {"roleId", o.RoleID},
                   {"allowBits", o.AllowBits}, {"denyBits", o.DenyBits}});
  }
  return out;
}

std::string BuildRosterFrame(const db::DB& h, std::string_view server_id, const PresenceRegistry& presence) {
  const std::string server(server_id);
  std::vector<ChatMember> members;
  if (auto m = h.Find<ChatMember>("server_id = ? AND removed_at IS NULL", {server}, {.order = "id"}); m.ok()) {
    members = std::move(*m);
  }
  ChatServer row;
  const bool have_row = [&] {
    auto s = h.First<ChatServer>("id = ?", {server});
    if (s.ok()) row = std::move(*s);
    return s.ok();
  }();
  std::vector<std::string> keys;
  std::vector<std::uint64_t> member_ids;
  for (const ChatMember& m : members) {
    keys.push_back(m.Pubkey);
    member_ids.push_back(m.ID);
  }
  std::map<std::string, ChatIdentity> identities;
  std::map<std::string, std::string> usernames;
  std::map<std::string, ChatMemberProfile> profiles;
  std::map<std::uint64_t, std::vector<std::string>> links;
  std::set<std::uint64_t> browsing;
  if (!members.empty()) {
    if (auto ids = h.Find<ChatIdentity>("public_key IN (?)", {keys}); ids.ok()) {
      for (ChatIdentity& i : *ids) identities.emplace(i.PublicKey, std::move(i));
    }
    std::vector<std::uint64_t> uids;
    for (const auto& [_, i] : identities) {
      uids.push_back(i.UserID);
      if (!ws::Connections().Get(i.UserID)->empty()) browsing.insert(i.UserID);
    }
    if (!uids.empty()) {
      if (auto r = db::MainDB().Query("SELECT id, username FROM users WHERE id IN (?)", {uids}); r.ok()) {
        std::map<std::uint64_t, std::string> names;
        for (const auto& rw : r->rows) names[static_cast<std::uint64_t>(rw[0].Int())] = rw[1].IsNull() ? "" : rw[1].Text();
        for (const auto& [key, i] : identities) usernames[key] = names[i.UserID];
      }
    }
    if (auto p = h.Find<ChatMemberProfile>("server_id = ?", {server}); p.ok()) {
      for (ChatMemberProfile& pr : *p) profiles.emplace(pr.Pubkey, std::move(pr));
    }
    if (auto l = h.Find<ChatMemberRole>("server_id = ?", {server}, {.order = "id"}); l.ok()) {
      for (const ChatMemberRole& link : *l) links[link.MemberID].push_back(link.RoleID);
    }
  }
  json::Value entries = json::Value::array();
  for (const ChatMember& m : members) {
    auto id = identities.find(m.Pubkey);
    const bool local = id != identities.end();
    json::Value e{{"pubkey", m.Pubkey}, {"isBot", m.IsBot}, {"slowModeSeconds", m.SlowModeSeconds},
                  {"dmEnabled", m.DMOverride.value_or(m.DMDefault)}};
    // A user of this instance: DMs to it are delivered here whether or not
    // it is online, so members hand them to this host.
    if (local) e["hostLocal"] = true;
    e["handle"] = m.Handle.empty() && local ? id->second.Handle : m.Handle;
    std::string account = m.AccountName;
    if (account.empty() && local) account = usernames[m.Pubkey];
    e["accountName"] = account;
    bool online = m.IsBot && !row.SystemBotPubkey.empty() && m.Pubkey == row.SystemBotPubkey;
    if (!online) online = presence.FindPeer(m.Pubkey) != nullptr;
    if (!online && local) online = browsing.contains(id->second.UserID);
    e["online"] = online;
    e["timeoutUntil"] = m.TimeoutUntil ? m.TimeoutUntil->Format(global::kRFC3339) : std::string();
    json::Value role_ids = json::Value::array();
    for (const std::string& r : links[m.ID]) role_ids.push_back(r);
    e["roleIds"] = role_ids;
    const std::string x = local ? id->second.X25519PublicKey : m.X25519Pubkey;
    if (!x.empty() || local) e["x25519Pubkey"] = x;
    auto p = profiles.find(m.Pubkey);
    if (p != profiles.end()) {
      if (!p->second.AvatarBlobID.empty()) e["avatar"] = p->second.AvatarBlobID;
      if (!p->second.DisplayName.empty()) e["displayName"] = p->second.DisplayName;
      if (!p->second.EmojiManifest.empty()) e["emojiManifest"] = p->second.EmojiManifest;
    }
    if (local) {
      // A member of this instance owns its personal emojis here.
      if (std::string own = BuildEmojiManifest(h, m.Pubkey).text; own != "[]") e["emojiManifest"] = own;
    }
    if (local && !id->second.Avatar.empty()) {
      e["identityAvatar"] = id->second.Avatar;
    } else if (p != profiles.end() && !p->second.IdentityAvatar.empty()) {
      e["identityAvatar"] = p->second.IdentityAvatar;
    }
    entries.push_back(std::move(e));
  }
  json::Value frame{{"type", "members"},
                    {"serverId", server},
                    {"members", std::move(entries)},
                    {"channels", ChannelListFor(h, server)},
                    {"categories", CategoryListFor(h, server)},
                    {"kbFolders", KbFolderListFor(h, server)},
                    {"overrides", OverrideListFor(h, server)},
                    {"roles", RoleListFor(h, server)},
                    {"everyonePermissions", EveryonePermissionsFor(h, server)},
                    {"ownerPubkey", have_row ? row.OwnerPubkey : std::string()},
                    {"serverEmojiManifest", row.HostURL.empty() ? BuildServerEmojiManifest(h, server)
                                                                : (row.EmojiManifest.empty() ? std::string("[]")
                                                                                             : row.EmojiManifest)},
                    {"serverName", row.Name},
                    {"serverPicture", row.Picture},
                    {"callsEnabled", ServerSettingBool(h, server, "callsEnabled")},
                    {"settings", ServerSettingValues(h, server)}};
  return json::Dump(frame);
}

std::string BuildChannelsChangedFrame(const db::DB& h, std::string_view server_id,
                                      const std::vector<std::string>& removed) {
  json::Value gone = nullptr;
  if (!removed.empty()) gone = removed;
  json::Value frame{{"type", "channels_changed"},
                    {"serverId", std::string(server_id)},
                    {"channels", ChannelListFor(h, server_id)},
                    {"categories", CategoryListFor(h, server_id)},
                    {"kbFolders", KbFolderListFor(h, server_id)},
                    {"overrides", OverrideListFor(h, server_id)},
                    {"roles", RoleListFor(h, server_id)},
                    {"removed", gone}};
  return json::Dump(frame);
}

}  // namespace chat
