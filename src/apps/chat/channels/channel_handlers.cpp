// Channels and categories of a server: list what the caller may see, and
// create, rename, delete and reorder them with MANAGE_CHANNELS.
#include <optional>
#include <set>

#include "apps/chat/channels/room.hpp"
#include "apps/chat/channels/summaries.hpp"
#include "apps/chat/ids.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "enc/enc.hpp"
#include "externalapi/caller.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"

namespace chat::channels {
namespace {

using internal::Log;

struct CreateChannelBody {
  std::string Name, CategoryID, Type;
  static void Describe(rec::Record<CreateChannelBody>& r) {
    r.Field("Name", &CreateChannelBody::Name).Json("name").Rules("required,min=1,max=100");
    r.Field("CategoryID", &CreateChannelBody::CategoryID).Json("categoryId");
    r.Field("Type", &CreateChannelBody::Type).Json("type").Rules("omitempty,oneof=chat kb voice");
  }
};

struct NameBody {
  std::string Name;
  static void Describe(rec::Record<NameBody>& r) {
    r.Field("Name", &NameBody::Name).Json("name").Rules("required,min=1,max=100");
  }
};

struct RenameBody {
  std::string ID, Name;
  static void Describe(rec::Record<RenameBody>& r) {
    r.Field("ID", &RenameBody::ID).Json("id").Rules("required");
    r.Field("Name", &RenameBody::Name).Json("name").Rules("required,min=1,max=100");
  }
};

struct IDBody {
  std::string ID;
  static void Describe(rec::Record<IDBody>& r) { r.Field("ID", &IDBody::ID).Json("id").Rules("required"); }
};

struct OrderedIDsBody {
  std::vector<std::string> OrderedIDs;
  static void Describe(rec::Record<OrderedIDsBody>& r) {
    r.Field("OrderedIDs", &OrderedIDsBody::OrderedIDs).Json("orderedIds").Rules("required,min=1");
  }
};

struct ChannelReorderGroup {
  std::string CategoryID;
  std::vector<std::string> ChannelIDs;
  static void Describe(rec::Record<ChannelReorderGroup>& r) {
    r.Name("chat.channelReorderGroup");
    r.Field("CategoryID", &ChannelReorderGroup::CategoryID).Json("categoryId");
    r.Field("ChannelIDs", &ChannelReorderGroup::ChannelIDs).Json("channelIds");
  }
};

struct GroupsBody {
  std::vector<ChannelReorderGroup> Groups;
  static void Describe(rec::Record<GroupsBody>& r) {
    r.Field("Groups", &GroupsBody::Groups).Json("groups").Rules("required,min=1");
  }
};

std::string NormalType(const std::string& t) { return t == "kb" || t == "voice" ? t : "chat"; }

ChannelSummary SummaryOf(const ChatChannel& c, std::int64_t perms) {
  return {c.ID, c.Name, c.CategoryID, c.Position, NormalType(c.Type), perms, 0, 0};
}

bool CanManageChannels(const Env& env, const db::DB& h, web::Ctx& c, const std::string& server) {
  return (env.permission_bits(h, externalapi::CallerUserID(c), server, "") & perm::kManageChannels) != 0;
}

// The request of a write under MANAGE_CHANNELS: the JSON body read, the
// store's handle on the request's context, the path's server and the
// caller, or the request answered (a bad body by ReadJSON, a missing bit by
// a refusal).
struct Managed {
  db::DB h;
  std::string server;
  std::uint64_t user = 0;
};

template <class Body>
std::optional<Managed> ManageChannels(web::Ctx& c, const db::DB& store, const Env& env, Body& body) {
  if (!global::ReadJSON(c, body)) return std::nullopt;
  Managed m{store.WithContext(c.Context()), std::string(c.Param("serverId")), externalapi::CallerUserID(c)};
  if ((env.permission_bits(m.h, m.user, m.server, "") & perm::kManageChannels) == 0) {
    internal::Refuse(c);
    return std::nullopt;
  }
  return m;
}

// Tells the app, as a handler that changes the server's structure ends,
// how it ended (the app broadcasts the change after a success).
class StructureChange {
 public:
  StructureChange(const Env& env, web::Ctx& c) : env_(env), c_(c) {}
  ~StructureChange() { env_.structure_changed(c_, removed); }
  StructureChange(const StructureChange&) = delete;
  StructureChange& operator=(const StructureChange&) = delete;
  std::vector<std::string> removed;

 private:
  const Env& env_;
  web::Ctx& c_;
};

// Renames row `id` of `table` (a name of this file's, never input) on the
// server.
// True when a row was renamed.
bool RenameOn(web::Ctx& c, const Managed& req, const char* table, const RenameBody& body,
              std::string_view failure) {
  auto n = req.h.Exec(global::Sprintf("UPDATE %s SET name = ?, updated_at = ? WHERE id = ? AND server_id = ?", table),
                      {body.Name, global::Time::Now(), body.ID, req.server});
  if (!n.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, failure, n.error());
    return false;
  }
  global::ReplyOK(c);
  return *n > 0;
}

// A new channel at the end of the server's channels, its fresh key sealed
// for the server's owner (who must be a local user).
global::Result<ChatChannel> CreateChannelRecord(const db::DB& h, std::string_view server_id, std::string_view name,
                                                std::string_view category_id, std::string_view type) {
  auto id = NewID("ch_");
  if (!id.ok()) return id.error();
  auto key = GenerateAESKey();
  if (!key.ok()) return key.error();
  auto owner = h.Query(
      "SELECT chat_identities.user_id FROM chat_servers JOIN chat_identities ON chat_identities.public_key = "
      "chat_servers.owner_pubkey WHERE chat_servers.id = ?",
      {std::string(server_id)});
  if (!owner.ok()) return global::Errorf("resolve server owner: %w", owner.error());
  if (owner->empty()) return global::Errorf("resolve server owner: %w", global::Error::New("owner is not local"));
  auto sealed = enc::ForUser(static_cast<std::uint64_t>(owner->rows[0][0].Int()))->Encrypt(*key);
  if (!sealed.ok()) return sealed.error();
  auto max = h.Query("SELECT COALESCE(MAX(position), -1) FROM chat_channels WHERE server_id = ?",
                     {std::string(server_id)});
  if (!max.ok()) return max.error();
  const global::Time now = global::Time::Now();
  ChatChannel ch{.ID = *id, .ServerID = std::string(server_id), .CategoryID = std::string(category_id),
                 .Type = std::string(type), .Name = std::string(name),
                 .Position = static_cast<int>(max->rows[0][0].Int()) + 1, .KbFoldersMigrated = true,
                 .ChannelKeyEnc = *sealed, .KeyVersion = 1, .CreatedAt = now, .UpdatedAt = now};
  if (auto err = h.Insert(ch)) return err;
  return ch;
}

// Positions 0, 1, ... in list order; every id must be a category of the
// server, once.
global::Error ReorderCategoriesCore(const db::DB& h, std::string_view server_id, const std::vector<std::string>& ids) {
  return h.Transaction([&](const db::DB& tx) -> global::Error {
    auto n = tx.Count<ChatCategory>("id IN (?) AND server_id = ?", {ids, std::string(server_id)});
    if (!n.ok()) return n.error();
    if (*n != static_cast<std::int64_t>(ids.size())) {
      return global::Error::New("one or more categories do not belong to this server");
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto u = tx.Exec("UPDATE chat_categories SET position = ?, updated_at = ? WHERE id = ? AND server_id = ?",
                       {static_cast<std::int64_t>(i), global::Time::Now(), ids[i], std::string(server_id)});
      if (!u.ok()) return u.error();
    }
    return {};
  });
}

// Each group's channels get its category and positions 0, 1, ...; every
// channel must be the server's and appear once, every named category the
// server's and named once.
global::Error ReorderChannelsCore(const db::DB& h, std::string_view server_id,
                                  const std::vector<ChannelReorderGroup>& groups) {
  return h.Transaction([&](const db::DB& tx) -> global::Error {
    const std::string server(server_id);
    std::vector<std::string> all, categories;
    for (const auto& g : groups) {
      all.insert(all.end(), g.ChannelIDs.begin(), g.ChannelIDs.end());
      if (!g.CategoryID.empty()) categories.push_back(g.CategoryID);
    }
    auto n = all.empty() ? global::Result<std::int64_t>(0)
                         : tx.Count<ChatChannel>("id IN (?) AND server_id = ?", {all, server});
    if (!n.ok()) return n.error();
    if (*n != static_cast<std::int64_t>(all.size())) {
      return global::Error::New("one or more channels do not belong to this server");
    }
    if (!categories.empty()) {
      auto m = tx.Count<ChatCategory>("id IN (?) AND server_id = ?", {categories, server});
      if (!m.ok()) return m.error();
      if (*m != static_cast<std::int64_t>(categories.size())) {
        return global::Error::New("one or more categories do not belong to this server");
      }
    }
    for (const auto& g : groups) {
      for (std::size_t j = 0; j < g.ChannelIDs.size(); ++j) {
        auto u = tx.Exec(
            "UPDATE chat_channels SET category_id = ?, position = ?, updated_at = ? WHERE id = ? AND server_id = ?",
            {g.CategoryID, static_cast<std::int64_t>(j), global::Time::Now(), g.ChannelIDs[j], server});
        if (!u.ok()) return u.error();
      }
    }
    return {};
  });
}

}  // namespace

void Room::ListChannels(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!env_.require_server_member(h, c, server)) return;
  auto channels = h.Find<ChatChannel>("server_id = ?", {server}, {.order = "position ASC, created_at ASC"});
  if (!channels.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list channels", channels.error());
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const std::string pubkey = env_.identity_pubkey(h, uid);
  const std::map<std::string, std::int64_t> unread = env_.unread_by_channel(h, uid, server, pubkey);
  const std::map<std::string, std::int64_t> mentions = env_.mentions_by_channel(h, uid, server, pubkey);
  auto count = [](const std::map<std::string, std::int64_t>& m, const std::string& id) {
    auto it = m.find(id);
    return it == m.end() ? 0 : static_cast<int>(it->second);
  };
  std::vector<ChannelSummary> out;
  for (const ChatChannel& ch : *channels) {
    const std::int64_t bits = env_.permission_bits(h, uid, server, ch.ID);
    if ((bits & perm::kViewChannel) == 0) continue;
    ChannelSummary s = SummaryOf(ch, bits);
    s.Unread = count(unread, ch.ID);
    s.Mentions = count(mentions, ch.ID);
    out.push_back(std::move(s));
  }
  global::ReplyOK(c, out);
}

void Room::CreateChannel(web::Ctx& c) {
  StructureChange broadcast(env_, c);
  CreateChannelBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  auto exists = h.Count<ChatServer>("id = ?", {server});
  if (!exists.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load server", exists.error());
  if (*exists == 0) return internal::NotFound(c);
  if (!CanManageChannels(env_, h, c, server)) return internal::Refuse(c);
  if (!body.CategoryID.empty()) {
    auto cat = h.Count<ChatCategory>("id = ? AND server_id = ?", {body.CategoryID, server});
    if (!cat.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load category", cat.error());
    if (*cat == 0) return internal::Refuse(c);
  }
  auto ch = CreateChannelRecord(h, server, body.Name, body.CategoryID, body.Type.empty() ? "chat" : body.Type);
  if (!ch.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create channel", ch.error());
  env_.dispatch_hook(server, "channel.created", {{"channelId", ch->ID}, {"name", ch->Name}});
  global::ReplyOK(c, SummaryOf(*ch, env_.permission_bits(h, externalapi::CallerUserID(c), server, ch->ID)));
}

void Room::RenameChannel(web::Ctx& c) {
  StructureChange broadcast(env_, c);
  RenameBody body;
  auto req = ManageChannels(c, store_, env_, body);
  if (req && RenameOn(c, *req, "chat_channels", body, "Failed to rename channel")) {
    env_.dispatch_hook(req->server, "channel.renamed", {{"channelId", body.ID}, {"name", body.Name}});
  }
}

void Room::DeleteChannel(web::Ctx& c) {
  StructureChange broadcast(env_, c);
  IDBody body;
  auto req = ManageChannels(c, store_, env_, body);
  if (!req) return;
  broadcast.removed = {body.ID};
  const auto& [h, server, user] = *req;
  bool deleted = false;
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    auto n = tx.Count<ChatChannel>("id = ? AND server_id = ?", {body.ID, server});
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    deleted = true;
    // Here: the channel's messages and read markers.
    if (auto r = tx.DeleteWhere<ChatKbFolder>("channel_id = ? AND server_id = ?", {body.ID, server}); !r.ok()) {
      return global::Errorf("delete channel folders: %w", r.error());
    }
    if (auto r = tx.DeleteWhere<ChatPermissionOverride>("channel_id = ?", {body.ID}); !r.ok()) {
      return global::Errorf("delete channel overrides: %w", r.error());
    }
    if (auto r = tx.DeleteWhere<ChatChannel>("id = ? AND server_id = ?", {body.ID, server}); !r.ok()) {
      return global::Errorf("delete channel: %w", r.error());
    }
    for (const char* column : {"welcome_channel_id", "greeting_channel_id"}) {
      auto r = tx.Exec(global::Sprintf("UPDATE chat_servers SET %s = '' WHERE id = ? AND %s = ?", column, column),
                       {server, body.ID});
      if (!r.ok()) return r.error();
    }
    return {};
  });
  if (err) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete channel", err);
  if (deleted) env_.dispatch_hook(server, "channel.deleted", {{"channelId", body.ID}});
  global::ReplyOK(c);
}

void Room::ReorderChannels(web::Ctx& c) {
  StructureChange broadcast(env_, c);
  GroupsBody body;
  auto req = ManageChannels(c, store_, env_, body);
  if (!req) return;
  const auto& [h, server, user] = *req;
  if (auto err = ReorderChannelsCore(h, server, body.Groups)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to reorder channels", err);
  }
  global::ReplyOK(c);
}

void Room::ListCategories(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!env_.require_server_member(h, c, server)) return;
  auto cats = h.Find<ChatCategory>("server_id = ?", {server}, {.order = "position ASC, created_at ASC"});
  if (!cats.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list categories", cats.error());
  const std::uint64_t uid = externalapi::CallerUserID(c);
  std::set<std::string> visible;
  const bool manage = (env_.permission_bits(h, uid, server, "") & perm::kManageChannels) != 0;
  if (!manage) {
    auto channels = h.Find<ChatChannel>("server_id = ?", {server});
    if (!channels.ok()) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list channels", channels.error());
    }
    for (const ChatChannel& ch : *channels) {
      if (!ch.CategoryID.empty() && (env_.permission_bits(h, uid, server, ch.ID) & perm::kViewChannel) != 0) {
        visible.insert(ch.CategoryID);
      }
    }
  }
  std::vector<CategorySummary> out;
  for (const ChatCategory& cat : *cats) {
    if (manage || visible.contains(cat.ID)) out.push_back({cat.ID, cat.Name, cat.Position});
  }
  global::ReplyOK(c, out);
}

void Room::CreateCategory(web::Ctx& c) {
  StructureChange broadcast(env_, c);
  NameBody body;
  auto req = ManageChannels(c, store_, env_, body);
  if (!req) return;
  const auto& [h, server, user] = *req;
  auto id = NewID("cat_");
  global::Error err = id.ok() ? global::Error{} : id.error();
  ChatCategory cat;
  if (!err) {
    auto max = h.Query("SELECT COALESCE(MAX(position), -1) FROM chat_categories WHERE server_id = ?", {server});
    if (!max.ok()) {
      err = max.error();
    } else {
      const global::Time now = global::Time::Now();
      cat = {.ID = *id, .ServerID = server, .Name = body.Name, .Position = static_cast<int>(max->rows[0][0].Int()) + 1,
             .CreatedAt = now, .UpdatedAt = now};
      err = h.Insert(cat);
    }
  }
  if (err) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create category", err);
  global::ReplyOK(c, CategorySummary{cat.ID, cat.Name, cat.Position});
}

void Room::RenameCategory(web::Ctx& c) {
  StructureChange broadcast(env_, c);
  RenameBody body;
  auto req = ManageChannels(c, store_, env_, body);
  if (req) RenameOn(c, *req, "chat_categories", body, "Failed to rename category");
}

void Room::DeleteCategory(web::Ctx& c) {
  StructureChange broadcast(env_, c);
  IDBody body;
  auto req = ManageChannels(c, store_, env_, body);
  if (!req) return;
  broadcast.removed = {body.ID};
  const auto& [h, server, user] = *req;
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto n = tx.Exec("UPDATE chat_channels SET category_id = '' WHERE category_id = ? AND server_id = ?",
                         {body.ID, server});
        !n.ok()) {
      return n.error();
    }
    if (auto n = tx.DeleteWhere<ChatCategory>("id = ? AND server_id = ?", {body.ID, server}); !n.ok()) {
      return n.error();
    }
    return {};
  });
  if (err) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete category", err);
  global::ReplyOK(c);
}

void Room::ReorderCategories(web::Ctx& c) {
  StructureChange broadcast(env_, c);
  OrderedIDsBody body;
  auto req = ManageChannels(c, store_, env_, body);
  if (!req) return;
  const auto& [h, server, user] = *req;
  if (auto err = ReorderCategoriesCore(h, server, body.OrderedIDs)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to reorder categories", err);
  }
  global::ReplyOK(c);
}

}  // namespace chat::channels
