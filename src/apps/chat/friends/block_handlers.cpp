// Blocks: an identity stops another from reaching it by DM (and by friend
// request). A block is kept on the blocker's instance; the gate of that
// instance, and its receipt of envelopes from a host, drop what the
// blocked identity sends.
#include <vector>

#include "apps/chat/dm/pairs.hpp"
#include "apps/chat/friends/cards.hpp"
#include "apps/chat/friends/room.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/records.hpp"
#include "externalapi/caller.hpp"
#include "global/readjson.hpp"

namespace chat::friends {
namespace {

using internal::Log;

struct CreateBlockBody {
  std::string Pubkey;
  static void Describe(rec::Record<CreateBlockBody>& r) {
    r.Name("chat.createBlockRequest");
    r.Field("Pubkey", &CreateBlockBody::Pubkey).Json("pubkey").Rules("required");
  }
};

struct BlockSummary {
  std::string Pubkey, Handle, DisplayName;
  static void Describe(rec::Record<BlockSummary>& r) {
    r.Name("chat.blockSummary");
    r.Field("Pubkey", &BlockSummary::Pubkey).Json("pubkey");
    r.Field("Handle", &BlockSummary::Handle).Json("handle");
    r.Field("DisplayName", &BlockSummary::DisplayName).Json("displayName");
  }
};

void Sentence(web::Ctx& c, const char* s) { c.SendJSON(global::FailBody(global::kCodeInvalidInput, std::string(s))); }

// The server a block between the two is recorded under: the shared hosted
// server with the smallest id, else the smallest shared server, else none.
std::string BlockServerFor(const db::DB& h, const std::string& me, const std::string& other) {
  auto r = h.Query(
      "SELECT a.server_id, CASE WHEN s.host_url IS NULL OR s.host_url = '' THEN 0 ELSE 1 END AS remote FROM "
      "chat_members a JOIN chat_members b ON b.server_id = a.server_id LEFT JOIN chat_servers s ON s.id = a.server_id "
      "WHERE a.pubkey = ? AND b.pubkey = ? AND a.removed_at IS NULL AND b.removed_at IS NULL ORDER BY remote, "
      "a.server_id LIMIT 1",
      {me, other});
  if (!r.ok() || r->rows.empty()) return "";
  return r->rows[0][0].Text();
}

}  // namespace

void Room::CreateBlock(web::Ctx& c) {
  CreateBlockBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::string me = env_.identity_pubkey(store_, externalapi::CallerUserID(c));
  if (me.empty()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity");
  if (body.Pubkey == me) return Sentence(c, "You can't block yourself.");
  if (!IsCanonicalEd25519Pubkey(body.Pubkey)) return Sentence(c, "You share no servers with this member.");
  if (dm::IsSystemBotPubkey(store_, body.Pubkey)) return Sentence(c, "The built-in system bot cannot be blocked.");
  const std::string server = BlockServerFor(store_, me, body.Pubkey);
  if (server.empty() && env_.user_for_pubkey(store_, body.Pubkey) == 0) {
    return Sentence(c, "You share no servers with this member.");
  }
  ChatBlock row{.ServerID = server, .BlockerPubkey = me, .BlockedPubkey = body.Pubkey,
                .CreatedAt = global::Time::Now().UTC()};
  if (auto err = store_.Insert(row)) {
    auto n = store_.Count<ChatBlock>("blocker_pubkey = ? AND blocked_pubkey = ?", {me, body.Pubkey});
    if (!n.ok() || *n == 0) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to block member", err);
  }
  // DM media between the two is hidden from now on.
  env_.forget_media_views();
  // Pending friend requests between the two end with the block; both sides
  // hear that they were removed.
  constexpr const char* kPendingOfPair =
      "status = ? AND ((initiator_pubkey = ? AND recipient_pubkey = ?) OR (initiator_pubkey = ? AND "
      "recipient_pubkey = ?))";
  const db::Args pair{"pending", me, body.Pubkey, body.Pubkey, me};
  if (auto open = store_.Find<ChatFriendRequest>(kPendingOfPair, pair); open.ok() && !open->empty()) {
    (void)store_.Exec(std::string("DELETE FROM chat_friend_requests WHERE ") + kPendingOfPair, pair);
    for (const ChatFriendRequest& r : *open) {
      DismissFriendRequestCard(r.ID);
      env_.in_background([this, r] {
        NotifyFriendRequestResult(r.ID, r.ServerID, r.InitiatorPubkey, r.RecipientPubkey, "removed");
      });
    }
  }
  const std::string handle = env_.handle_for(body.Pubkey);
  global::ReplyOK(c, BlockSummary{body.Pubkey, handle, handle});
}

void Room::ListBlocks(web::Ctx& c) {
  const std::string me = env_.identity_pubkey(store_, externalapi::CallerUserID(c));
  std::vector<BlockSummary> out;
  if (me.empty()) return global::ReplyOK(c, out);
  auto rows = store_.Find<ChatBlock>("blocker_pubkey = ?", {me}, {.order = "id ASC"});
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list blocks", rows.error());
  for (const ChatBlock& b : *rows) {
    const std::string handle = env_.handle_for(b.BlockedPubkey);
    out.push_back({b.BlockedPubkey, handle, handle});
  }
  global::ReplyOK(c, out);
}

void Room::RemoveBlock(web::Ctx& c) {
  const std::string me = env_.identity_pubkey(store_, externalapi::CallerUserID(c));
  if (me.empty()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity");
  if (auto n = store_.Exec("DELETE FROM chat_blocks WHERE blocker_pubkey = ? AND blocked_pubkey = ?",
                           {me, std::string(c.Param("pubkey"))});
      !n.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to remove block", n.error());
  }
  env_.forget_media_views();
  global::ReplyOK(c);
}

}  // namespace chat::friends
