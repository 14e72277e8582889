// The knowledge-base folder routes: the web client's, which on a joined
// server hand the request to the host, and the member API's, which always
// act on this instance's store for the calling member.
#include "apps/chat/channels.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/kb_folders.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "global/readjson.hpp"

namespace chat {
namespace {

using internal::Log;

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

enum class Op { kCreate, kRename, kDelete, kReorder };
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
void Reply(web::Ctx& c, const db::DB& h, const std::string& server, const global::Result<T>& r,
           const std::string& refusal, const char* failure, bool with_data) {
  if (!r.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, failure, r.error());
  if (!refusal.empty()) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, refusal);
  if constexpr (std::is_same_v<T, KbFolderChange>) {
    if (with_data) return global::ReplyOK(c, SummaryOf(r->folder));
  }
  global::ReplyOK(c);
}

void RunOp(web::Ctx& c, std::mutex& folder_mu, const db::DB& h, const std::string& server, Op op,
           const KbFolderBits& bits) {
  auto refuse = [&] { internal::FailNull(c, global::kCodeAdminRequired); };
  const auto manage = [&] { return (bits("") & perm::kManageChannels) != 0; };
  switch (op) {
    case Op::kCreate: {
      CreateFolderBody b;
      if (!global::ReadJSON(c, b)) return;
      const std::int64_t w = bits(b.ChannelID);
      if ((w & perm::kViewChannel) == 0 || (w & perm::kSendMessages) == 0) return refuse();
      auto r = CreateKbFolderCore(folder_mu, h, server, b.ChannelID, b.Name);
      return Reply(c, h, server, r, r.ok() ? r->refusal : "", "Failed to create folder", true);
    }
    case Op::kRename: {
      RenameFolderBody b;
      if (!global::ReadJSON(c, b)) return;
      if (!manage()) return refuse();
      auto r = RenameKbFolderCore(folder_mu, h, server, b.ID, b.Name);
      return Reply(c, h, server, r, r.ok() ? r->refusal : "", "Failed to rename folder", true);
    }
    case Op::kDelete: {
      DeleteFolderBody b;
      if (!global::ReadJSON(c, b)) return;
      if (!manage()) return refuse();
      auto r = DeleteKbFolderCore(h, server, b.ID);
      return Reply(c, h, server, r, r.ok() ? *r : "", "Failed to delete folder", false);
    }
    case Op::kReorder: {
      ReorderFoldersBody b;
      if (!global::ReadJSON(c, b)) return;
      if (!manage()) return refuse();
      auto r = ReorderKbFoldersCore(h, server, b.ChannelID, b.OrderedIDs);
      return Reply(c, h, server, r, r.ok() ? *r : "", "Failed to reorder folders", false);
    }
  }
}

// On a joined server the host applies the change; its answer comes back
// when it is a JSON document. False when this is no joined server the user
// holds credentials for.
bool MirrorOpToHost(web::Ctx& c, HostRequestGate& gate, const db::DB& h, const std::string& server,
                    std::uint64_t uid, Op op) {
  auto creds = RelayCredsFor(h, server, uid);
  if (!creds.ok()) return false;
  if (c.Body().size() > kForwardBodyMax) {
    internal::Refuse(c);
    return true;
  }
  auto [ctx, cancel] = HostRequestContext(c.Context());
  auto r = HostRequestPost(gate, ctx, *creds,
                           "/extapi/chat/v1/member/servers/" + server + "/kb-folders/" + OpName(op),
                           "application/json", c.Body());
  cancel();
  ReplyHostResult(c, r, "Failed to reach the host");
  return true;
}

void SessionOp(web::Ctx& c, std::mutex& folder_mu, HostRequestGate& gate, const db::DB& store, Op op) {
  const db::DB h = store.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!RequireServerMember(h, c, server)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (MirrorOpToHost(c, gate, h, server, uid, op)) return;
  auto row = h.First<ChatServer>("id = ?", {server});
  if (!row.ok() || !row->HostURL.empty()) {
    return global::ReplyFail(c, Log(), global::kCodeInvalidInput,
                             "Folders can only be changed while connected to the server's host.");
  }
  RunOp(c, folder_mu, h, server, op, [&](std::string_view ch) { return UserPermissionBits(h, uid, server, ch); });
}

void ExtOp(web::Ctx& c, std::mutex& folder_mu, const db::DB& store, Op op) {
  const db::DB h = store.WithContext(c.Context());
  auto m = RequireMember(c, h);
  if (!m) return;
  RunOp(c, folder_mu, h, m->ServerID, op,
        [&](std::string_view ch) { return MemberPermissionBits(h, m->ID, m->ServerID, ch); });
}

void ReplyFolders(web::Ctx& c, const db::DB& h, const std::string& server, const KbFolderBits& bits) {
  auto r = FoldersForChannels(h, server, bits);
  if (!r.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list kb folders", r.error());
  global::ReplyOK(c, *r);
}

}  // namespace

void ChatApp::ListKbFolders(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  ReplyFolders(c, h, server, [&](std::string_view ch) { return UserPermissionBits(h, uid, server, ch); });
}
void ChatApp::CreateKbFolder(web::Ctx& c) {
  StructureBroadcast broadcast(*this, c);
  SessionOp(c, kb_folder_mu_, host_requests_, store_, Op::kCreate);
}
void ChatApp::RenameKbFolder(web::Ctx& c) {
  StructureBroadcast broadcast(*this, c);
  SessionOp(c, kb_folder_mu_, host_requests_, store_, Op::kRename);
}
void ChatApp::DeleteKbFolder(web::Ctx& c) {
  StructureBroadcast broadcast(*this, c);
  SessionOp(c, kb_folder_mu_, host_requests_, store_, Op::kDelete);
}
void ChatApp::ReorderKbFolders(web::Ctx& c) {
  StructureBroadcast broadcast(*this, c);
  SessionOp(c, kb_folder_mu_, host_requests_, store_, Op::kReorder);
}

void ChatApp::ExtKbFolders(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  auto m = RequireMember(c, h);
  if (!m) return;
  ReplyFolders(c, h, m->ServerID,
               [&](std::string_view ch) { return MemberPermissionBits(h, m->ID, m->ServerID, ch); });
}
void ChatApp::ExtCreateKbFolder(web::Ctx& c) {
  StructureBroadcast broadcast(*this, c);
  ExtOp(c, kb_folder_mu_, store_, Op::kCreate);
}
void ChatApp::ExtRenameKbFolder(web::Ctx& c) {
  StructureBroadcast broadcast(*this, c);
  ExtOp(c, kb_folder_mu_, store_, Op::kRename);
}
void ChatApp::ExtDeleteKbFolder(web::Ctx& c) {
  StructureBroadcast broadcast(*this, c);
  ExtOp(c, kb_folder_mu_, store_, Op::kDelete);
}
void ChatApp::ExtReorderKbFolders(web::Ctx& c) {
  StructureBroadcast broadcast(*this, c);
  ExtOp(c, kb_folder_mu_, store_, Op::kReorder);
}

}  // namespace chat
