#include "apps/chat/permissions.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "apps/chat/internal/log.hpp"
#include "apps/chat/records.hpp"
#include "db/dialect.hpp"
#include "global/time.hpp"

namespace chat {
namespace {

using internal::Log;

// Reads the live member row of an identity in a server.
global::Result<ChatMember> LiveMember(const db::DB& h, std::string_view server_id, std::string_view pubkey) {
  return h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL",
                             {std::string(server_id), std::string(pubkey)});
}

global::Result<std::string> IdentityPubkey(const db::DB& h, std::uint64_t user_id) {
  auto rows = h.Query("SELECT public_key FROM chat_identities WHERE user_id = ?", {user_id});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return global::Error::New("no chat identity");
  return rows->rows[0][0].Text();
}

// Applies the overrides of one target (a category or a channel), role by
// role in the resolved order; the later row of one role wins.
std::int64_t Apply(std::int64_t word, const std::vector<std::string>& ordered,
                   const std::vector<ChatPermissionOverride>& overrides,
                   std::string ChatPermissionOverride::*target, std::string_view id) {
  std::map<std::string, const ChatPermissionOverride*, std::less<>> by_role;
  for (const ChatPermissionOverride& o : overrides) {
    if (o.*target == id) by_role[o.RoleID] = &o;
  }
  for (const std::string& role : ordered) {
    auto it = by_role.find(role);
    if (it == by_role.end()) continue;
    word = (word | it->second->AllowBits) & ~it->second->DenyBits;
  }
  return word;
}

}  // namespace

void PermissionInfo::Describe(rec::Record<PermissionInfo>& r) {
  r.Name("chat.permissionInfo");
  r.Field("Bit", &PermissionInfo::Bit).Json("bit");
  r.Field("Name", &PermissionInfo::Name).Json("name");
  r.Field("Label", &PermissionInfo::Label).Json("label");
  r.Field("Description", &PermissionInfo::Description).Json("description");
  r.Field("Category", &PermissionInfo::Category).Json("category");
  r.Field("ChannelTypes", &PermissionInfo::ChannelTypes).Json("channelTypes").OmitEmpty();
}

std::vector<PermissionInfo> AllPermissionInfos() {
  const std::vector<std::string> cv = {"chat", "voice"};
  using namespace perm;
  return {
      {kViewChannel, "VIEW_CHANNEL", "View Channel", "See the channel and read messages.", "channel", {}},
      {kSendMessages, "SEND_MESSAGES", "Send Messages", "Post messages in text channels.", "channel", {}},
      {kAddReactions, "ADD_REACTIONS", "Add Reactions", "React to messages with emoji.", "channel", cv},
      {kEmbedLinks, "EMBED_LINKS", "Embed Links", "Post link previews and URL unfurls.", "channel", cv},
      {kAttachFiles, "ATTACH_FILES", "Attach Files", "Upload media attachments.", "channel", {}},
      {kMentionEveryone, "MENTION_EVERYONE", "Mention Everyone", "Use @everyone and @here.", "channel", cv},
      {kManageMessages, "MANAGE_MESSAGES", "Manage Messages", "Delete others' messages.", "channel", {}},
      {kCreatePoll, "CREATE_POLL", "Create Polls", "Create poll payloads.", "channel", cv},
      {kUseSlashCommands, "USE_SLASH_COMMANDS", "Use Slash Commands", "Invoke slash commands and bots.", "channel",
       cv},
      {kPinMessages, "PIN_MESSAGES", "Pin Messages", "Pin messages in channels.", "channel", {}},
      {kReadHistory, "READ_HISTORY", "Read History", "Read messages from before you joined the channel.", "channel",
       {}},
      {kConnectVoice, "CONNECT_VOICE", "Connect to Voice/Video", "Start and join voice/video calls in channels.",
       "channel", cv},
      {kManageChannels, "MANAGE_CHANNELS", "Manage Channels", "Create, edit, and delete channels.", "server", {}},
      {kManageRoles, "MANAGE_ROLES", "Manage Roles", "Assign roles and edit permissions.", "server", {}},
      {kManageMembers, "MANAGE_MEMBERS", "Manage Members", "Kick, ban, and approve joins.", "server", {}},
      {kManageInvites, "MANAGE_INVITES", "Manage Invites", "Create and revoke invite codes.", "server", {}},
      {kManageBots, "MANAGE_BOTS", "Manage Bots", "Register and remove bots.", "server", {}},
      {kManageServer, "MANAGE_SERVER", "Manage Server", "Rename server and edit settings.", "server", {}},
      {kViewAuditLog, "VIEW_AUDIT_LOG", "View Audit Log", "View the server audit log.", "server", {}},
      {kManageEmojis, "MANAGE_EMOJIS", "Manage Emojis", "Upload and remove the server's custom emojis.", "server",
       {}},
      {kDeleteServer, "DELETE_SERVER", "Delete Server", "Delete the server. Owner only.", "owner", {}},
  };
}

std::optional<std::int64_t> PermissionBitForName(std::string_view name) {
  for (const PermissionInfo& p : AllPermissionInfos()) {
    if (p.Name.size() == name.size() &&
        std::equal(p.Name.begin(), p.Name.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return p.Bit;
    }
  }
  return std::nullopt;
}

std::string EveryoneRoleID(std::string_view server_id) { return "role_everyone_" + std::string(server_id); }
std::string OwnerRoleID(std::string_view server_id) { return "role_owner_" + std::string(server_id); }
std::string GuestRoleID(std::string_view server_id) { return "role_guest_" + std::string(server_id); }
std::string SystemRoleID(std::string_view server_id) { return "role_system_" + std::string(server_id); }

global::Result<std::vector<std::string>> OrderedOverrideRoles(const db::DB& h,
                                                              const std::vector<std::string>& role_ids,
                                                              std::string_view server_id) {
  std::vector<std::string> out;
  if (role_ids.empty()) return out;
  auto rows = h.Query("SELECT id FROM chat_roles WHERE server_id = ? AND id IN (?) ORDER BY position ASC, id ASC",
                      {std::string(server_id), role_ids});
  if (!rows.ok()) return rows.error();
  for (const auto& row : rows->rows) out.push_back(row[0].Text());
  return out;
}

global::Result<std::vector<std::string>> MemberRoleIDs(const db::DB& h, std::uint64_t member_id) {
  auto rows = h.Query("SELECT role_id FROM chat_member_roles WHERE member_id = ? ORDER BY id", {member_id});
  if (!rows.ok()) return rows.error();
  std::vector<std::string> out;
  for (const auto& row : rows->rows) out.push_back(row[0].Text());
  return out;
}

global::Result<PlacePermissions> PlacePermissions::Load(const db::DB& h, std::string_view server_id,
                                                        std::string_view category_id, std::string_view channel_id) {
  PlacePermissions p;
  p.server_ = std::string(server_id);
  p.category_ = std::string(category_id);
  p.channel_ = std::string(channel_id);
  auto everyone = h.First<ChatRole>("server_id = ? AND is_everyone = ?", {p.server_, true});
  if (!everyone.ok()) return everyone.error();
  p.everyone_ = everyone->Permissions;
  auto roles = h.Find<ChatRole>("server_id = ?", {p.server_});
  if (!roles.ok()) return roles.error();
  for (const ChatRole& r : *roles) p.roles_[r.ID] = RoleBits{r.Position, r.Permissions};
  if (!p.channel_.empty() && p.category_.empty()) {
    auto ch = h.Query("SELECT category_id FROM chat_channels WHERE id = ? AND server_id = ?", {p.channel_, p.server_});
    if (!ch.ok()) return ch.error();
    if (!ch->empty() && !ch->rows[0][0].IsNull()) p.category_ = ch->rows[0][0].Text();
  }
  if (p.category_.empty() && p.channel_.empty()) return p;
  auto overrides = h.Find<ChatPermissionOverride>(
      "server_id = ? AND ((category_id = ? AND category_id <> '') OR (channel_id = ? AND channel_id <> ''))",
      {p.server_, p.category_, p.channel_}, {.order = "id ASC"});
  if (!overrides.ok()) return overrides.error();
  p.overrides_ = std::move(*overrides);
  return p;
}

global::Error PlacePermissions::LoadMembers(const db::DB& h) {
  auto rows = h.Query(
      "SELECT m.id, m.pubkey, r.role_id FROM chat_members m LEFT JOIN chat_member_roles r ON r.member_id = m.id "
      "WHERE m.server_id = ? AND m.removed_at IS NULL ORDER BY m.id ASC, r.id ASC",
      {server_});
  if (!rows.ok()) return rows.error();
  member_roles_.clear();
  // An identity with two live rows (never written so, but possible in old
  // data) keeps the links of its first.
  std::map<std::string, std::int64_t, std::less<>> row_of;
  for (const auto& row : rows->rows) {
    const std::int64_t id = row[0].Int();
    std::string pubkey = row[1].Text();
    auto [it, fresh] = row_of.try_emplace(pubkey, id);
    if (!fresh && it->second != id) continue;
    std::vector<std::string>& links = member_roles_[pubkey];
    if (!row[2].IsNull()) links.push_back(row[2].Text());
  }
  return {};
}

std::int64_t PlacePermissions::Word(const std::vector<std::string>& role_ids) const {
  std::int64_t word = everyone_;
  const std::string owner = OwnerRoleID(server_);
  bool is_owner = false;
  for (const std::string& id : role_ids) {
    if (id == owner) is_owner = true;
    if (auto it = roles_.find(id); it != roles_.end()) word |= it->second.permissions;
  }
  if (is_owner) return perm::kAll;
  if (category_.empty() && channel_.empty()) return word;
  // The overrides apply role by role, @everyone included, ordered by
  // position and then id; a role of another server has none.
  std::vector<std::string> ordered{EveryoneRoleID(server_)};
  ordered.insert(ordered.end(), role_ids.begin(), role_ids.end());
  std::erase_if(ordered, [&](const std::string& id) { return !roles_.contains(id); });
  std::sort(ordered.begin(), ordered.end(), [&](const std::string& a, const std::string& b) {
    const int pa = roles_.find(a)->second.position, pb = roles_.find(b)->second.position;
    return pa != pb ? pa < pb : a < b;
  });
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
  if (!category_.empty()) word = Apply(word, ordered, overrides_, &ChatPermissionOverride::CategoryID, category_);
  if (!channel_.empty()) word = Apply(word, ordered, overrides_, &ChatPermissionOverride::ChannelID, channel_);
  return word;
}

bool PlacePermissions::MemberHas(std::string_view pubkey, std::int64_t bit) const {
  auto it = member_roles_.find(pubkey);
  return it != member_roles_.end() && (Word(it->second) & bit) != 0;
}

global::Result<std::int64_t> ResolvePermissions(const db::DB& h, const std::vector<std::string>& role_ids,
                                                std::string_view server_id, std::string_view category_id,
                                                std::string_view channel_id) {
  auto place = PlacePermissions::Load(h, server_id, category_id, channel_id);
  if (!place.ok()) return place.error();
  return place->Word(role_ids);
}

std::int64_t UserPermissionBits(const db::DB& h, std::uint64_t user_id, std::string_view server_id,
                                std::string_view channel_id) {
  auto pubkey = IdentityPubkey(h, user_id);
  if (!pubkey.ok()) return 0;
  auto member = LiveMember(h, server_id, *pubkey);
  if (!member.ok()) return 0;
  auto roles = MemberRoleIDs(h, member->ID);
  if (!roles.ok()) return 0;
  auto word = ResolvePermissions(h, *roles, server_id, "", channel_id);
  return word.ok() ? *word : 0;
}

bool PubkeyHasPerm(const db::DB& h, std::string_view pubkey, std::string_view server_id,
                   std::string_view channel_id, std::int64_t bit) {
  auto member = LiveMember(h, server_id, pubkey);
  if (!member.ok()) return false;
  auto roles = MemberRoleIDs(h, member->ID);
  if (!roles.ok()) return false;
  auto word = ResolvePermissions(h, *roles, server_id, "", channel_id);
  return word.ok() && (*word & bit) != 0;
}

std::int64_t EveryonePermissionsFor(const db::DB& h, std::string_view server_id) {
  auto everyone = h.First<ChatRole>("server_id = ? AND is_everyone = ?", {std::string(server_id), true});
  return everyone.ok() ? everyone->Permissions : perm::kEveryoneDefault;
}

std::int64_t MemberPermissionBits(const db::DB& h, std::uint64_t member_id, std::string_view server_id,
                                  std::string_view channel_id) {
  auto roles = MemberRoleIDs(h, member_id);
  if (!roles.ok()) return EveryonePermissionsFor(h, server_id);
  auto word = ResolvePermissions(h, *roles, server_id, "", channel_id);
  return word.ok() ? *word : EveryonePermissionsFor(h, server_id);
}

bool SenderChannelPermAllowed(const db::DB& h, std::string_view pubkey, std::string_view server_id,
                              std::string_view channel_id, std::int64_t bit) {
  return PubkeyHasPerm(h, pubkey, server_id, channel_id, perm::kViewChannel) &&
         PubkeyHasPerm(h, pubkey, server_id, channel_id, bit);
}

global::Result<int> MemberTopPosition(const db::DB& h, std::string_view server_id, std::uint64_t member_id) {
  auto rows = h.Query(
      "SELECT COALESCE(MAX(chat_roles.position), 0) AS position FROM chat_roles JOIN chat_member_roles ON "
      "chat_member_roles.role_id = chat_roles.id WHERE chat_member_roles.member_id = ? AND chat_roles.server_id = ?",
      {member_id, std::string(server_id)});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return 0;
  return static_cast<int>(rows->rows[0][0].Int());
}

global::Result<bool> MemberIsOwner(const db::DB& h, std::string_view server_id, std::uint64_t member_id) {
  auto n = h.Count<ChatMemberRole>("member_id = ? AND role_id = ?", {member_id, OwnerRoleID(server_id)});
  if (!n.ok()) return n.error();
  return *n > 0;
}

bool ActorCanManageMemberRow(const db::DB& h, std::string_view server_id, std::uint64_t actor_member_id,
                             std::uint64_t target_member_id) {
  auto target_owner = MemberIsOwner(h, server_id, target_member_id);
  if (!target_owner.ok() || *target_owner) return false;
  auto actor_owner = MemberIsOwner(h, server_id, actor_member_id);
  if (!actor_owner.ok()) return false;
  if (*actor_owner) return true;
  auto actor_top = MemberTopPosition(h, server_id, actor_member_id);
  auto target_top = MemberTopPosition(h, server_id, target_member_id);
  return actor_top.ok() && target_top.ok() && *target_top < *actor_top;
}

bool ActorCanManageRoleRow(const db::DB& h, std::string_view server_id, std::uint64_t actor_member_id,
                           int role_position, bool role_is_owner) {
  auto actor_owner = MemberIsOwner(h, server_id, actor_member_id);
  if (!actor_owner.ok()) return false;
  if (*actor_owner) return true;
  if (role_is_owner) return false;
  auto top = MemberTopPosition(h, server_id, actor_member_id);
  return top.ok() && role_position < *top;
}

void BackfillEveryoneDefaults(const db::DB& h) {
  struct Rewrite {
    std::int64_t from;
    const char* what;
  };
  static constexpr Rewrite kRewrites[] = {
      {1439, "Failed to backfill CONNECT_VOICE into @everyone roles: %v"},
      {3519, "Failed to strip MENTION_EVERYONE from @everyone roles: %v"},
      {3999, "Failed to strip PIN_MESSAGES from @everyone roles: %v"},
  };
  for (const Rewrite& r : kRewrites) {
    auto n = h.Exec("UPDATE chat_roles SET permissions = ?, updated_at = ? WHERE is_everyone = ? AND permissions = ?",
                    {perm::kEveryoneDefault, global::Time::Now(), true, r.from});
    if (!n.ok()) Log().Errorf(r.what, n.error());
  }
}

}  // namespace chat
