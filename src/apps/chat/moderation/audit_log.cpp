#include "apps/chat/moderation/audit_log.hpp"

#include <algorithm>
#include <charconv>

#include "apps/chat/ids.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/text.hpp"
#include "apps/chat/records.hpp"
#include "db/dialect.hpp"
#include "db/like.hpp"

namespace chat::moderation {
namespace {

using internal::Log;
using internal::Trim;

// The handle shown for a key: the local identity's, else a live member
// row's in any server, else the key's first 12 characters.
std::string HandleForPubkey(const db::DB& h, std::string_view pubkey) {
  if (pubkey.empty()) return {};
  const std::string key(pubkey);
  auto local = h.Query("SELECT handle FROM chat_identities WHERE public_key = ?", {key});
  if (local.ok() && !local->empty() && !local->rows[0][0].IsNull() && !local->rows[0][0].Text().empty()) {
    return local->rows[0][0].Text();
  }
  auto member = h.Query(
      "SELECT handle FROM chat_members WHERE pubkey = ? AND removed_at IS NULL AND handle <> '' ORDER BY id LIMIT 1",
      {key});
  if (member.ok() && !member->empty() && !member->rows[0][0].IsNull()) return member->rows[0][0].Text();
  return key.substr(0, 12);
}

}  // namespace

void AuditLogEntry::Describe(rec::Record<AuditLogEntry>& r) {
  r.Name("chat.auditLogEntry");
  r.Field("ID", &AuditLogEntry::ID).Json("id");
  r.Field("Action", &AuditLogEntry::Action).Json("action");
  r.Field("ActorPubkey", &AuditLogEntry::ActorPubkey).Json("actorPubkey");
  r.Field("ActorHandle", &AuditLogEntry::ActorHandle).Json("actorHandle");
  r.Field("TargetPubkey", &AuditLogEntry::TargetPubkey).Json("targetPubkey");
  r.Field("TargetHandle", &AuditLogEntry::TargetHandle).Json("targetHandle");
  r.Field("Details", &AuditLogEntry::Details).Json("details");
  r.Field("CreatedAt", &AuditLogEntry::CreatedAt).Json("createdAt");
}

void AuditLogResponse::Describe(rec::Record<AuditLogResponse>& r) {
  r.Name("chat.auditLogResponse");
  r.Field("Entries", &AuditLogResponse::Entries).Json("entries");
  r.Field("HasMore", &AuditLogResponse::HasMore).Json("hasMore");
}

const std::vector<std::string_view>& AuditActions() {
  static const std::vector<std::string_view> kActions = {
      "member.kick",         "member.ban",           "member.unban",           "member.timeout_set",
      "member.timeout_cleared", "member.slowmode_set", "member.slowmode_cleared", "member.role_assigned",
      "member.role_revoked", "role.created",         "role.updated",           "role.deleted",
      "role.reordered",      "role.permissions_updated", "override.saved",     "override.deleted",
      "hook.created",        "hook.updated",         "hook.deleted",
  };
  return kActions;
}

void RecordAudit(const db::DB& h, std::string_view server_id, std::string_view action, std::uint64_t actor_user_id,
                 std::string_view actor_pubkey, std::string_view target_pubkey, const json::Value& details) {
  ChatAuditLog e{.ServerID = std::string(server_id),
                 .Action = std::string(action),
                 .ActorUserID = actor_user_id,
                 .ActorPubkey = std::string(actor_pubkey),
                 .ActorHandle = HandleForPubkey(h, actor_pubkey),
                 .TargetPubkey = std::string(target_pubkey),
                 .TargetHandle = HandleForPubkey(h, target_pubkey),
                 .CreatedAt = global::Time::Now()};
  // Object keys come out sorted.
  if (details.is_object() && !details.empty()) e.Details = json::Dump(details);
  if (auto err = h.Insert(e)) {
    Log().Errorf("audit: failed to record %s on %s: %v", action, server_id, err);
    return;
  }
  // Here: the "chat-audit-updated" push to the server's local members.
}

AuditFilter ParseAuditFilter(std::string_view limit, std::string_view q, std::string_view actions,
                             std::string_view before) {
  AuditFilter f;
  int n = 0;
  auto [p, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
  if (ec == std::errc() && p == limit.data() + limit.size() && n >= 1 && n <= 200) f.limit = n;
  f.q = std::string(Trim(q));
  std::string_view rest = Trim(actions);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = Trim(rest.substr(0, comma));
    const auto& known = AuditActions();
    if (std::find(known.begin(), known.end(), item) != known.end()) f.actions.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::uint64_t b = 0;
  auto [bp, bec] = std::from_chars(before.data(), before.data() + before.size(), b);
  if (bec == std::errc() && bp == before.data() + before.size()) f.before = b;
  return f;
}

global::Result<AuditLogResponse> AuditLogRows(const db::DB& h, std::string_view server_id, const AuditFilter& f) {
  std::string where = "server_id = ?";
  db::Args args{std::string(server_id)};
  if (!f.q.empty()) {
    const std::string pattern = db::LikeContains(f.q);
    where += " AND (";
    const char* columns[] = {"target_handle", "actor_handle", "target_pubkey", "actor_pubkey"};
    for (std::size_t i = 0; i < 4; ++i) {
      if (i > 0) where += " OR ";
      where += db::CaseInsensitiveLike(h.GetDialect(), columns[i]) + std::string(db::kLikeEscape);
      args.push_back(pattern);
    }
    where += ")";
  }
  if (!f.actions.empty()) {
    where += " AND action IN (?)";
    args.push_back(f.actions);
  }
  if (f.before > 0) {
    where += " AND id < ?";
    args.push_back(f.before);
  }
  auto rows = h.Find<ChatAuditLog>(where, args, {.order = "id DESC", .limit = f.limit + 1});
  if (!rows.ok()) return rows.error();
  AuditLogResponse out;
  out.HasMore = static_cast<int>(rows->size()) > f.limit;
  if (out.HasMore) rows->resize(static_cast<std::size_t>(f.limit));
  for (const ChatAuditLog& r : *rows) {
    out.Entries.push_back({r.ID, r.Action, r.ActorPubkey, r.ActorHandle, r.TargetPubkey, r.TargetHandle, r.Details,
                           ReplyTime(r.CreatedAt)});
  }
  return out;
}

}  // namespace chat::moderation
