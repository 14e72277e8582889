// A joined server's mirror follows the host's roster and structure frames:
// channels, categories and folders are upserted (channels are deleted only
// when the host names them removed), roles and overrides replaced whole
// when they differ, members inserted, updated or soft-removed when the
// roster no longer lists them, and their role links converged; the
// server's settings take the host's values. A key version is never lowered.
#include <set>

#include "apps/chat/mirror_sync.hpp"
#include "apps/chat/emojis/sync.hpp"

#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/pictures.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/server_settings.hpp"
#include "db/db.hpp"
#include "global/format.hpp"
#include "global/time.hpp"

namespace chat {
namespace {

using internal::Log;
namespace f = frame;

std::string WireType(const std::string& t) { return t == "kb" || t == "voice" ? t : "chat"; }

// The object entries of a list member.
std::vector<const json::Value*> Entries(const json::Value& frame, std::string_view key) {
  std::vector<const json::Value*> out;
  if (const json::Value* l = f::List(frame, key)) {
    for (const json::Value& e : *l) {
      if (e.is_object()) out.push_back(&e);
    }
  }
  return out;
}

// Deletes the server's rows of `table` whose id is not among `keep`.
void PruneExcept(const db::DB& h, const char* table, const std::string& server, const std::vector<std::string>& keep,
                 const char* what) {
  auto r = keep.empty()
               ? h.Exec(global::Sprintf("DELETE FROM %s WHERE server_id = ?", table), {server})
               : h.Exec(global::Sprintf("DELETE FROM %s WHERE server_id = ? AND id NOT IN (?)", table), {server, keep});
  if (!r.ok()) Log().Errorf("Relay client: failed to prune stale %s: %v", what, r.error());
}

}  // namespace

std::vector<std::string> MirrorSync::UpsertChannels(const std::string& server, const json::Value& frame) {
  std::vector<std::string> added;
  const global::Time now = global::Time::Now();
  for (const json::Value* e : Entries(frame, "channels")) {
    const std::string id = f::Str(*e, "id");
    if (id.empty()) continue;
    const std::string type = WireType(f::Str(*e, "type"));
    const std::int64_t version = f::IntTrunc(*e, "keyVersion");
    auto have = h_.First<ChatChannel>("id = ? AND server_id = ?", {id, server});
    if (!have.ok() && have.error().Is(global::errs::kNotFound)) {
      ChatChannel c{.ID = id, .ServerID = server, .CategoryID = f::Str(*e, "categoryId"), .Type = type,
                    .Name = f::Str(*e, "name"), .Position = static_cast<int>(f::IntTrunc(*e, "position")),
                    .KeyVersion = version > 0 ? version : 1, .CreatedAt = now, .UpdatedAt = now};
      if (auto err = h_.Insert(c)) {
        Log().Errorf("Relay client: failed to store roster channel %s: %v", id, err);
      } else {
        added.push_back(id);
      }
      continue;
    }
    if (!have.ok()) continue;
    auto r = h_.Exec(
        "UPDATE chat_channels SET name = ?, category_id = ?, position = ?, type = ?, key_version = ?, updated_at = ? "
        "WHERE id = ? AND server_id = ?",
        {f::Str(*e, "name"), f::Str(*e, "categoryId"), f::IntTrunc(*e, "position"), type,
         std::max(version, have->KeyVersion), now, id, server});
    if (!r.ok()) Log().Errorf("Relay client: failed to update roster channel %s: %v", id, r.error());
  }
  // Here: the keys of the channels added are fetched from the host.
  return added;
}

void MirrorSync::UpsertCategories(const std::string& server, const json::Value& frame) {
  if (!f::List(frame, "categories")) return;
  std::vector<std::string> seen;
  const global::Time now = global::Time::Now();
  for (const json::Value* e : Entries(frame, "categories")) {
    const std::string id = f::Str(*e, "id");
    if (id.empty()) continue;
    seen.push_back(id);
    auto n = h_.Count<ChatCategory>("id = ? AND server_id = ?", {id, server});
    if (!n.ok()) continue;
    if (*n == 0) {
      ChatCategory c{.ID = id, .ServerID = server, .Name = f::Str(*e, "name"),
                     .Position = static_cast<int>(f::IntTrunc(*e, "position")), .CreatedAt = now, .UpdatedAt = now};
      if (auto err = h_.Insert(c)) Log().Errorf("Relay client: failed to store roster category %s: %v", id, err);
      continue;
    }
    auto r = h_.Exec("UPDATE chat_categories SET name = ?, position = ?, updated_at = ? WHERE id = ? AND server_id = ?",
                         {f::Str(*e, "name"), f::IntTrunc(*e, "position"), now, id, server});
    if (!r.ok()) Log().Errorf("Relay client: failed to update roster category %s: %v", id, r.error());
  }
  PruneExcept(h_, "chat_categories", server, seen, "categories");
}

void MirrorSync::UpsertKbFolders(const std::string& server, const json::Value& frame) {
  if (!f::List(frame, "kbFolders")) return;
  std::vector<std::string> seen;
  const global::Time now = global::Time::Now();
  for (const json::Value* e : Entries(frame, "kbFolders")) {
    const std::string id = f::Str(*e, "id"), channel = f::Str(*e, "channelId");
    if (id.empty() || channel.empty()) continue;
    seen.push_back(id);
    auto n = h_.Count<ChatKbFolder>("id = ? AND server_id = ?", {id, server});
    if (!n.ok()) continue;
    if (*n == 0) {
      ChatKbFolder k{.ID = id, .ServerID = server, .ChannelID = channel, .Name = f::Str(*e, "name"),
                     .LegacyName = f::Str(*e, "legacyName"), .Position = static_cast<int>(f::IntTrunc(*e, "position")),
                     .CreatedAt = now, .UpdatedAt = now};
      if (auto err = h_.Insert(k)) Log().Errorf("Relay client: failed to store kb folder %s: %v", id, err);
      continue;
    }
    auto r = h_.Exec(
        "UPDATE chat_kb_folders SET name = ?, legacy_name = ?, position = ?, channel_id = ?, updated_at = ? "
        "WHERE id = ? AND server_id = ?",
        {f::Str(*e, "name"), f::Str(*e, "legacyName"), f::IntTrunc(*e, "position"), channel, now, id, server});
    if (!r.ok()) Log().Errorf("Relay client: failed to update kb folder %s: %v", id, r.error());
  }
  PruneExcept(h_, "chat_kb_folders", server, seen, "kb folders");
}

void MirrorSync::SyncOverrides(const std::string& server, const json::Value& frame) {
  if (!f::List(frame, "overrides")) return;
  const global::Time now = global::Time::Now();
  auto err = h_.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto r = tx.DeleteWhere<ChatPermissionOverride>("server_id = ?", {server}); !r.ok()) return r.error();
    for (const json::Value* e : Entries(frame, "overrides")) {
      const std::int64_t id = f::IntTrunc(*e, "id");
      if (id <= 0) continue;
      ChatPermissionOverride o{.ID = static_cast<std::uint64_t>(id), .ServerID = server,
                               .CategoryID = f::Str(*e, "categoryId"), .ChannelID = f::Str(*e, "channelId"),
                               .RoleID = f::Str(*e, "roleId"), .AllowBits = f::IntTrunc(*e, "allowBits"),
                               .DenyBits = f::IntTrunc(*e, "denyBits"), .CreatedAt = now, .UpdatedAt = now};
      if (auto e2 = tx.Insert(o)) return e2;
    }
    return {};
  });
  if (err) Log().Errorf("Relay client: failed to converge permission overrides: %v", err);
}

bool MirrorSync::SyncRoles(const std::string& server, const json::Value& frame) {
  if (!f::List(frame, "roles")) return false;
  const global::Time now = global::Time::Now();
  std::vector<ChatRole> incoming;
  std::set<std::string> keys;
  for (const json::Value* e : Entries(frame, "roles")) {
    ChatRole r{.ID = f::Str(*e, "id"), .ServerID = server, .Name = f::Str(*e, "name"),
               .Position = static_cast<int>(f::IntTrunc(*e, "position")), .Permissions = f::IntTrunc(*e, "permissions"),
               .Color = f::Str(*e, "color"), .IsEveryone = f::Flag(*e, "isEveryone"), .IsOwner = f::Flag(*e, "isOwner"),
               .IsGuest = f::Flag(*e, "isGuest"), .IsSystem = f::Flag(*e, "isSystem"), .CreatedAt = now,
               .UpdatedAt = now};
    if (r.ID.empty()) continue;
    keys.insert(json::Dump({r.ID, r.Permissions, r.Position, r.Name, r.Color}));
    incoming.push_back(std::move(r));
  }
  if (auto local = h_.Find<ChatRole>("server_id = ?", {server}); local.ok() && local->size() == incoming.size()) {
    bool same = true;
    for (const ChatRole& r : *local) same = same && keys.contains(json::Dump({r.ID, r.Permissions, r.Position, r.Name, r.Color}));
    if (same) return false;
  }
  auto err = h_.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto r = tx.DeleteWhere<ChatRole>("server_id = ?", {server}); !r.ok()) return r.error();
    for (ChatRole& r : incoming) {
      if (auto e = tx.Insert(r)) return e;
    }
    return {};
  });
  if (err) {
    Log().Errorf("Relay client: failed to converge roles: %v", err);
    return false;
  }
  return true;
}

bool MirrorSync::SyncMemberRoleJunctions(const std::string& server,
                                      const std::map<std::string, std::vector<std::string>>& links) {
  bool rewrote = false;
  for (const auto& [pubkey, roles] : links) {
    auto m = h_.First<ChatMember>("server_id = ? AND pubkey = ?", {server, pubkey});
    if (!m.ok()) continue;
    std::set<std::string> current;
    if (auto have = h_.Find<ChatMemberRole>("member_id = ?", {m->ID}); have.ok()) {
      for (const ChatMemberRole& l : *have) current.insert(l.RoleID);
    }
    bool same = current.size() == roles.size();
    for (const std::string& r : roles) same = same && current.contains(r);
    if (same) continue;
    rewrote = true;
    auto err = h_.Transaction([&](const db::DB& tx) -> global::Error {
      if (auto r = tx.DeleteWhere<ChatMemberRole>("member_id = ?", {m->ID}); !r.ok()) return r.error();
      for (const std::string& role : roles) {
        ChatMemberRole l{.MemberID = m->ID, .RoleID = role, .ServerID = server, .CreatedAt = global::Time::Now()};
        if (auto e = tx.Insert(l)) return e;
      }
      return {};
    });
    if (err) Log().Errorf("Relay client: failed to converge role junctions for %s: %v", pubkey, err);
  }
  return rewrote;
}

void MirrorSync::ApplyRosterMember(const std::string& server, const std::string& own, const json::Value& e) {
  const std::string pubkey = f::Str(e, "pubkey");
  const std::string handle = f::Str(e, "handle"), account = f::Str(e, "accountName");
  const std::string x25519 = f::Str(e, "x25519Pubkey");
  const std::int64_t slow = f::IntTrunc(e, "slowModeSeconds");
  const bool dm = f::Flag(e, "dmEnabled");
  std::optional<global::Time> timeout;
  if (auto t = global::ParseRFC3339(f::Str(e, "timeoutUntil")); t.ok()) timeout = *t;
  auto row = h_.First<ChatMember>("server_id = ? AND pubkey = ?", {server, pubkey});
  if (!row.ok() && row.error().Is(global::errs::kNotFound)) {
    ChatMember m{.ServerID = server, .Pubkey = pubkey, .X25519Pubkey = x25519, .IsBot = f::Flag(e, "isBot"),
                 .Handle = handle, .AccountName = account, .AddedAt = global::Time::Now(), .TimeoutUntil = timeout,
                 .SlowModeSeconds = slow, .Source = "peer", .DMDefault = dm};
    auto err = h_.Insert(m);
    // A local user's join (or another relay connection's roster) stored
    // the member since the look-up: the roster's values go onto that row.
    if (err && err.Is(db::kUniqueViolation)) row = h_.First<ChatMember>("server_id = ? AND pubkey = ?", {server, pubkey});
    else if (err) Log().Errorf("failed to persist roster member: %v", err);
  }
  if (row.ok()) {
    std::vector<std::string> sets;
    db::Args args;
    auto set = [&](const char* col, db::Value v) {
      sets.push_back(std::string(col) + " = ?");
      args.push_back(std::move(v));
    };
    if (row->RemovedAt) set("removed_at", nullptr);
    if (row->Handle != handle) set("handle", handle);
    if (!account.empty() && account != row->AccountName) set("account_name", account);
    if (row->X25519Pubkey.empty() && !x25519.empty()) set("x25519_pubkey", x25519);
    if (timeout && (!row->TimeoutUntil || !row->TimeoutUntil->Equal(*timeout))) set("timeout_until", *timeout);
    if (!timeout && row->TimeoutUntil) set("timeout_until", nullptr);
    if (row->SlowModeSeconds != slow) set("slow_mode_seconds", slow);
    if (row->DMDefault != dm) set("dm_default", dm);
    if (!sets.empty()) {
      std::string sql = "UPDATE chat_members SET ";
      for (std::size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
      args.push_back(row->ID);
      if (auto r = h_.Exec(sql + " WHERE id = ?", args); !r.ok()) {
        Log().Errorf("failed to update roster member: %v", r.error());
      }
    }
  }
  const std::string avatar = f::Str(e, "avatar"), ident = f::Str(e, "identityAvatar");
  const std::string display = f::Str(e, "displayName"), emoji = f::Str(e, "emojiManifest");
  auto profile = h_.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, pubkey});
  if (profile.ok()) {
    if (profile->AvatarBlobID != avatar || profile->IdentityAvatar != ident || profile->DisplayName != display ||
        profile->EmojiManifest != emoji) {
      // Here: cached picture files the change orphans are removed.
      auto r = h_.Exec(
          "UPDATE chat_member_profiles SET avatar_blob_id = ?, identity_avatar = ?, display_name = ?, "
          "emoji_manifest = ?, updated_at = ? WHERE id = ?",
          {avatar, ident, display, emoji, global::Time::Now(), profile->ID});
      if (!r.ok()) Log().Errorf("failed to update roster member profile: %v", r.error());
      // The copy kept of the picture the host replaced goes with it.
      if (r.ok() && profile->AvatarBlobID != avatar) RemoveJoinedMemberAvatar(server, profile->AvatarBlobID);
    }
  } else if (!avatar.empty() || !ident.empty() || !display.empty() || !emoji.empty()) {
    ChatMemberProfile p{.ServerID = server, .Pubkey = pubkey, .DisplayName = display, .AvatarBlobID = avatar,
                        .IdentityAvatar = ident, .EmojiManifest = emoji, .CreatedAt = global::Time::Now(),
                        .UpdatedAt = global::Time::Now()};
    if (auto err = h_.Insert(p)) Log().Errorf("failed to persist roster member profile: %v", err);
  }
  if (pubkey == own) return;
  if (f::Flag(e, "online")) {
    presence_.AddPeer(std::make_shared<RelayPeer>(server, pubkey, handle));
  } else {
    presence_.RemovePeerIfNoConns(server, pubkey);
  }
}

MirrorSync::RosterResult MirrorSync::ApplyMemberRoster(const std::string& server, const std::string& own,
                                                     const json::Value& frame) {
  RosterResult out;
  SyncOverrides(server, frame);
  const bool roles_written = SyncRoles(server, frame);
  if (const std::string owner = f::Str(frame, "ownerPubkey"); !owner.empty()) {
    (void)h_.Exec("UPDATE chat_servers SET owner_pubkey = ? WHERE id = ? AND owner_pubkey = ''", {owner, server});
  }
  if (f::List(frame, "channels")) {
    UpsertChannels(server, frame);
    out.channels_listed = true;
  }
  UpsertCategories(server, frame);
  UpsertKbFolders(server, frame);
  if (frame.contains("serverName") && frame["serverName"].is_string() && frame.contains("serverPicture") &&
      frame["serverPicture"].is_string()) {
    const std::string picture = f::Str(frame, "serverPicture");
    auto before = h_.First<ChatServer>("id = ?", {server});
    auto r = h_.Exec("UPDATE chat_servers SET name = ?, picture = ? WHERE id = ? AND (name <> ? OR picture <> ?)",
                         {f::Str(frame, "serverName"), picture, server, f::Str(frame, "serverName"), picture});
    if (r.ok() && *r > 0) {
      out.server_updated = true;
      // The copy kept of the picture the host replaced goes with it.
      if (before.ok() && before->Picture != picture) RemoveJoinedPicture(server, before->Picture);
    }
  }
  // The host's description of the server's emojis, which the lists read.
  if (const std::string manifest = f::Str(frame, "serverEmojiManifest"); !manifest.empty()) {
    if (ConvergeServerEmojiManifest(h_, server, manifest)) out.server_updated = true;
  }
  if (frame.contains("settings")) {
    out.settings_changed = ConvergeServerSettings(h_, server, frame["settings"]);
  } else if (frame.contains("callsEnabled") && frame["callsEnabled"].is_boolean()) {
    out.settings_changed = ConvergeServerCallsEnabled(h_, server, frame["callsEnabled"].get<bool>());
  }
  if (!f::List(frame, "members")) return out;
  std::set<std::string> seen;
  std::map<std::string, std::vector<std::string>> links;
  for (const json::Value* e : Entries(frame, "members")) {
    const std::string pubkey = f::Str(*e, "pubkey");
    if (!IsCanonicalEd25519Pubkey(pubkey)) continue;
    ApplyRosterMember(server, own, *e);
    seen.insert(pubkey);
    if (f::List(*e, "roleIds")) links[pubkey] = f::Strings(*e, "roleIds");
  }
  const bool links_written = !links.empty() && SyncMemberRoleJunctions(server, links);
  out.structure_changed = roles_written || links_written;
  auto live = h_.Find<ChatMember>("server_id = ? AND removed_at IS NULL", {server});
  if (!live.ok()) return out;
  for (const ChatMember& m : *live) {
    if (m.Pubkey == own || seen.contains(m.Pubkey)) continue;
    auto err = h_.Transaction([&](const db::DB& tx) -> global::Error {
      if (auto r = tx.Exec("UPDATE chat_members SET removed_at = ? WHERE id = ?", {global::Time::Now(), m.ID}); !r.ok()) {
        return r.error();
      }
      if (auto r = tx.DeleteWhere<ChatMemberRole>("member_id = ?", {m.ID}); !r.ok()) return r.error();
      if (auto r = tx.DeleteWhere<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, m.Pubkey}); !r.ok()) {
        return r.error();
      }
      return {};
    });
    if (err) {
      Log().Errorf("roster prune %s/%s: %v", server, m.Pubkey, err);
      continue;
    }
    presence_.RemovePeer(server, m.Pubkey);
  }
  return out;
}

std::vector<std::string> MirrorSync::ApplyChannelsChanged(const std::string& server, const json::Value& frame) {
  UpsertChannels(server, frame);
  UpsertCategories(server, frame);
  UpsertKbFolders(server, frame);
  SyncOverrides(server, frame);
  (void)SyncRoles(server, frame);
  std::vector<std::string> removed;
  for (const std::string& id : f::Strings(frame, "removed")) {
    if (auto r = h_.DeleteWhere<ChatChannel>("id = ? AND server_id = ?", {id, server}); !r.ok()) {
      Log().Errorf("Relay client: failed to delete removed channel %s: %v", id, r.error());
    } else {
      removed.push_back(id);
      // Every local member's key of the channel goes with it.
      if (auto k = h_.DeleteWhere<ChatUserChannelKey>("channel_id = ? AND server_id = ?", {id, server}); !k.ok()) {
        Log().Errorf("Relay client: failed to delete the keys of removed channel %s: %v", id, k.error());
      }
    }
  }
  return removed;
}

}  // namespace chat
