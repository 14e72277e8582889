// The knowledge-base folder routes: the web client's, which on a joined
// server hand the request to the host, and the member API's, which always
// act on this instance's store for the calling member.
#include "apps/chat/kb/room.hpp"

#include <type_traits>
#include <utility>

#include "externalapi/caller.hpp"
#include "global/readjson.hpp"

namespace chat::kb {
namespace {

inline constexpr std::size_t kForwardBodyMax = 16384;

struct CreateFolderBody {
  std::string ChannelID, Name;
  static void Describe(rec::Record<CreateFolderBody>& r) {
    r.Field("ChannelID", &CreateFolderBody::ChannelID).Json("channelId").Rules("required");
    r.Field("Name", &CreateFolderBody::Name).Json("name").Rules("required");
  }
};
struct RenameFolderBody {
  std::string ID, Name;
  static void Describe(rec::Record<RenameFolderBody>& r) {
    r.Field("ID", &RenameFolderBody::ID).Json("id").Rules("required");
    r.Field("Name", &RenameFolderBody::Name).Json("name").Rules("required");
  }
};
struct DeleteFolderBody {
  std::string ID;
  static void Describe(rec::Record<DeleteFolderBody>& r) {
    r.Field("ID", &DeleteFolderBody::ID).Json("id").Rules("required");
  }
};
struct ReorderFoldersBody {
  std::string ChannelID;
  std::vector<std::string> OrderedIDs;
  static void Describe(rec::Record<ReorderFoldersBody>& r) {
    r.Field("ChannelID", &ReorderFoldersBody::ChannelID).Json("channelId").Rules("required");
    r.Field("OrderedIDs", &ReorderFoldersBody::OrderedIDs).Json("orderedIds").Rules("required,min=1");
  }
};

// The member API's path segment of each change.
template <class Op>
const char* OpName(Op op) {
  switch (op) {
    case Op::kCreate: return "create";
    case Op::kRename: return "rename";
    case Op::kDelete: return "delete";
    case Op::kReorder: return "reorder";
  }
  return "";
}

// Refusals for the user are code 1009 with the sentence; store failures
// code 1000 with the operation's sentence.
template <class T>
void Reply(web::Ctx& c, const logging::Logger& log, const global::Result<T>& r, const std::string& refusal,
           const char* failure, bool with_data) {
  if (!r.ok()) return global::ReplyFail(c, log, global::kCodeInternal, failure, r.error());
  if (!refusal.empty()) return global::ReplyFail(c, log, global::kCodeInvalidInput, refusal);
  if constexpr (std::is_same_v<T, KbFolderChange>) {
    if (with_data) return global::ReplyOK(c, SummaryOf(r->folder));
  }
  global::ReplyOK(c);
}

}  // namespace

Room::Room(db::DB store, Env env) : store_(std::move(store)), env_(std::move(env)) {}

void Room::RunOp(web::Ctx& c, const db::DB& h, const std::string& server, Op op, const RightsIn& rights) {
  auto refuse = [&] { c.SendJSON(global::FailNullBody(global::kCodeAdminRequired)); };
  const auto manage = [&] { return rights("").manage; };
  switch (op) {
    case Op::kCreate: {
      CreateFolderBody b;
      if (!global::ReadJSON(c, b)) return;
      const Rights w = rights(b.ChannelID);
      if (!w.view || !w.post) return refuse();
      auto r = CreateKbFolderCore(folder_mu_, h, env_.channel_type, server, b.ChannelID, b.Name);
      return Reply(c, Log(), r, r.ok() ? r->refusal : "", "Failed to create folder", true);
    }
    case Op::kRename: {
      RenameFolderBody b;
      if (!global::ReadJSON(c, b)) return;
      if (!manage()) return refuse();
      auto r = RenameKbFolderCore(folder_mu_, h, server, b.ID, b.Name);
      return Reply(c, Log(), r, r.ok() ? r->refusal : "", "Failed to rename folder", true);
    }
    case Op::kDelete: {
      DeleteFolderBody b;
      if (!global::ReadJSON(c, b)) return;
      if (!manage()) return refuse();
      auto r = DeleteKbFolderCore(h, server, b.ID);
      return Reply(c, Log(), r, r.ok() ? *r : "", "Failed to delete folder", false);
    }
    case Op::kReorder: {
      ReorderFoldersBody b;
      if (!global::ReadJSON(c, b)) return;
      if (!manage()) return refuse();
      auto r = ReorderKbFoldersCore(h, server, b.ChannelID, b.OrderedIDs);
      return Reply(c, Log(), r, r.ok() ? *r : "", "Failed to reorder folders", false);
    }
  }
}

// On a joined server the host applies the change; its answer comes back
// when it is a JSON document.
void Room::SessionOp(web::Ctx& c, Op op) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!env_.require_server_member(h, c, server)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (env_.forward_to_host(c, h, server, uid,
                           "/extapi/chat/v1/member/servers/" + server + "/kb-folders/" + OpName(op),
                           kForwardBodyMax)) {
    return;
  }
  if (!env_.hosted_here(h, server)) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput,
                             "Folders can only be changed while connected to the server's host.");
  }
  RunOp(c, h, server, op, [&](std::string_view ch) { return env_.user_rights(h, uid, server, ch); });
}

void Room::ExtOp(web::Ctx& c, Op op) {
  const db::DB h = store_.WithContext(c.Context());
  auto m = env_.require_member(c, h);
  if (!m) return;
  RunOp(c, h, m->server_id, op, [&](std::string_view ch) { return env_.member_rights(h, m->id, m->server_id, ch); });
}

void Room::ReplyFolders(web::Ctx& c, const db::DB& h, const std::string& server, const RightsIn& rights) {
  auto r = FoldersForChannels(h, server, rights);
  if (!r.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list kb folders", r.error());
  global::ReplyOK(c, *r);
}

void Room::ListFolders(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  ReplyFolders(c, h, server, [&](std::string_view ch) { return env_.user_rights(h, uid, server, ch); });
}
void Room::CreateFolder(web::Ctx& c) {
  env_.structure_change(c, [&] { SessionOp(c, Op::kCreate); });
}
void Room::RenameFolder(web::Ctx& c) {
  env_.structure_change(c, [&] { SessionOp(c, Op::kRename); });
}
void Room::DeleteFolder(web::Ctx& c) {
  env_.structure_change(c, [&] { SessionOp(c, Op::kDelete); });
}
void Room::ReorderFolders(web::Ctx& c) {
  env_.structure_change(c, [&] { SessionOp(c, Op::kReorder); });
}

void Room::ExtListFolders(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  auto m = env_.require_member(c, h);
  if (!m) return;
  ReplyFolders(c, h, m->server_id,
               [&](std::string_view ch) { return env_.member_rights(h, m->id, m->server_id, ch); });
}
void Room::ExtCreateFolder(web::Ctx& c) {
  env_.structure_change(c, [&] { ExtOp(c, Op::kCreate); });
}
void Room::ExtRenameFolder(web::Ctx& c) {
  env_.structure_change(c, [&] { ExtOp(c, Op::kRename); });
}
void Room::ExtDeleteFolder(web::Ctx& c) {
  env_.structure_change(c, [&] { ExtOp(c, Op::kDelete); });
}
void Room::ExtReorderFolders(web::Ctx& c) {
  env_.structure_change(c, [&] { ExtOp(c, Op::kReorder); });
}

std::span<const web::Route<Room>> Room::Routes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"GET", "/servers/{serverId:string}/kb-folders", &Room::ListFolders},
      {"POST", "/servers/{serverId:string}/kb-folders/create", &Room::CreateFolder},
      {"POST", "/servers/{serverId:string}/kb-folders/rename", &Room::RenameFolder},
      {"POST", "/servers/{serverId:string}/kb-folders/delete", &Room::DeleteFolder},
      {"POST", "/servers/{serverId:string}/kb-folders/reorder", &Room::ReorderFolders},
  };
  return kRoutes;
}

std::span<const externalapi::Endpoint<Room>> Room::MemberEndpoints() {
  static constexpr externalapi::Endpoint<Room> kMember[] = {
      {.method = "GET",
       .path = "/member/servers/{serverId:string}/kb-folders",
       .scope = "chat.member.read",
       .description = "List the ordered KB folders per viewable kb channel",
       .handler = &Room::ExtListFolders},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/kb-folders/create",
       .scope = "chat.member.write",
       .description = "Create a KB folder (needs post rights in the channel; runs on this host)",
       .handler = &Room::ExtCreateFolder},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/kb-folders/rename",
       .scope = "chat.member.write",
       .description = "Rename a KB folder (channel-manager action, runs on this host)",
       .handler = &Room::ExtRenameFolder},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/kb-folders/delete",
       .scope = "chat.member.write",
       .description = "Delete a KB folder; its articles become unfiled (channel-manager action, runs on this host)",
       .handler = &Room::ExtDeleteFolder},
      {.method = "POST",
       .path = "/member/servers/{serverId:string}/kb-folders/reorder",
       .scope = "chat.member.write",
       .description = "Reorder the folders of a KB channel (channel-manager action, runs on this host)",
       .handler = &Room::ExtReorderFolders},
  };
  return kMember;
}

}  // namespace chat::kb
