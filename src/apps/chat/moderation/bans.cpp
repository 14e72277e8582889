#include "apps/chat/moderation/bans.hpp"

#include <charconv>
#include <cstdint>
#include <map>

#include "apps/chat/records.hpp"
#include "crypto/digest.hpp"
#include "crypto/hex.hpp"

namespace chat::moderation {

std::string BanIDFor(std::string_view server_id, std::string_view pubkey) {
  std::string input(server_id);
  input.push_back('\0');
  input.append(pubkey);
  const std::string digest = crypto::Sha256(input);
  return "ban_" + crypto::HexEncode(std::string_view(digest).substr(0, 16));
}

global::Result<bool> IsBanned(const db::DB& h, std::string_view server_id, std::string_view pubkey) {
  const std::string key(pubkey);
  auto n = h.Count<ChatBan>(
      "server_id = ? AND (pubkey = ? OR (user_id <> 0 AND user_id IN "
      "(SELECT user_id FROM chat_identities WHERE public_key = ?)))",
      {std::string(server_id), key, key});
  if (!n.ok()) return n.error();
  return *n > 0;
}

void BanSummary::Describe(rec::Record<BanSummary>& r) {
  r.Field("ID", &BanSummary::ID).Json("id");
  r.Field("Pubkey", &BanSummary::Pubkey).Json("pubkey");
  r.Field("Handle", &BanSummary::Handle).Json("handle");
  r.Field("Reason", &BanSummary::Reason).Json("reason");
  r.Field("ActorPubkey", &BanSummary::ActorPubkey).Json("actorPubkey");
  r.Field("ActorHandle", &BanSummary::ActorHandle).Json("actorHandle");
  r.Field("CreatedAt", &BanSummary::CreatedAt).Json("createdAt");
}

void BanListResponse::Describe(rec::Record<BanListResponse>& r) {
  r.Field("Bans", &BanListResponse::Bans).Json("bans");
  r.Field("HasMore", &BanListResponse::HasMore).Json("hasMore");
  r.Field("NextCursor", &BanListResponse::NextCursor).Json("nextCursor");
}

BanListFilter ParseBanListFilter(std::string_view limit, std::string_view before) {
  BanListFilter f;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
  if (!limit.empty() && ec == std::errc() && end == limit.data() + limit.size() && n >= 1 && n <= 1000) {
    f.limit = static_cast<int>(n);
  }
  if (!before.empty()) {
    if (auto t = global::Parse(global::kRFC3339Nano, before); t.ok()) {
      f.before = *t;
    } else if (auto whole = global::Parse(global::kRFC3339, before); whole.ok()) {
      f.before = *whole;
    }
  }
  return f;
}

global::Result<BanListResponse> BansFor(const db::DB& h, const std::string& server, const BanListFilter& f) {
  const db::FindOptions o{.order = "created_at DESC", .limit = f.limit + 1};
  auto rows = f.before ? h.Find<ChatBan>("server_id = ? AND created_at < ?", {server, *f.before}, o)
                       : h.Find<ChatBan>("server_id = ?", {server}, o);
  if (!rows.ok()) return global::Errorf("load bans: %w", rows.error());
  BanListResponse out;
  out.HasMore = static_cast<int>(rows->size()) > f.limit;
  if (out.HasMore) rows->resize(f.limit);
  std::vector<std::string> actors;
  for (const ChatBan& b : *rows) {
    if (!b.ActorPubkey.empty()) actors.push_back(b.ActorPubkey);
  }
  std::map<std::string, std::string> handles;
  if (!actors.empty()) {
    auto ids = h.Find<ChatIdentity>("public_key IN (?)", {actors});
    if (ids.ok()) {
      for (const ChatIdentity& i : *ids) handles[i.PublicKey] = i.Handle;
    }
  }
  for (const ChatBan& b : *rows) {
    auto it = handles.find(b.ActorPubkey);
    out.Bans.push_back({b.ID, b.Pubkey, b.Handle, b.Reason, b.ActorPubkey, it == handles.end() ? "" : it->second,
                        b.CreatedAt.UTC().Format(global::kRFC3339)});
  }
  if (out.HasMore) out.NextCursor = rows->back().CreatedAt.UTC().Format(global::kRFC3339Nano);
  return out;
}

}  // namespace chat::moderation
