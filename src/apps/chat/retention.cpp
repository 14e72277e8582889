#include "apps/chat/retention.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/chat/internal/log.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/server_settings.hpp"
#include "apps/chat/settings.hpp"
#include "global/json.hpp"

namespace chat {
namespace {

using internal::Log;

global::Time DaysBefore(global::Time now, std::int64_t days) { return now.AddDate(0, 0, -static_cast<int>(days)); }

// Deletes the rows of `table` that match `where`, oldest by `order` first,
// 500 per statement; the number deleted. `table`, `order` and `where` are
// written here, never taken from outside.
std::int64_t DeleteBatched(const db::DB& h, const char* table, const char* order, const std::string& where,
                           const db::Args& args) {
  std::int64_t total = 0;
  for (;;) {
    auto ids = h.Query(std::string("SELECT id FROM ") + table + " WHERE " + where + " ORDER BY " + order +
                           " ASC LIMIT " + std::to_string(kRetentionBatch),
                       args);
    if (!ids.ok()) {
      Log().Errorf("retention: batched delete select failed: %v", ids.error());
      break;
    }
    if (ids->empty()) break;
    std::vector<db::Value> list;
    for (const auto& r : ids->rows) list.push_back(r[0]);
    const std::size_t selected = list.size();
    auto n = h.Exec(std::string("DELETE FROM ") + table + " WHERE id IN (?)", {db::Value(std::move(list))});
    if (!n.ok()) {
      Log().Errorf("retention: batched delete failed: %v", n.error());
      break;
    }
    total += *n;
    if (*n < static_cast<std::int64_t>(selected)) break;
  }
  return total;
}

// Complete blobs of the server older than the cutoff, 500 at most; those a
// knowledge-base article names stay (unless `kb_check` is off).
void PurgeMedia(const MediaStore& media, const std::string& server, global::Time cutoff, bool kb_check,
                RetentionStats& out) {
  const db::DB& h = media.DB();
  auto rows = h.Find<ChatMediaBlob>("server_id = ? AND status = ? AND created_at < ?",
                                    {server, std::string(kBlobComplete), cutoff},
                                    db::FindOptions{.order = "created_at ASC, id ASC", .limit = kRetentionBatch});
  if (!rows.ok()) {
    Log().Errorf("retention: media query failed for %s: %v", server, rows.error());
    return;
  }
  for (const ChatMediaBlob& b : *rows) {
    if (kb_check) {
      auto n = h.Count<ChatMessage>("kind = ? AND deleted_at IS NULL AND body LIKE ?",
                                    {std::string("kb-article"), "%" + b.BlobID + "%"});
      if (!n.ok()) {
        Log().Errorf("retention: KB reference check failed for %s: %v", b.BlobID, n.error());
        continue;
      }
      if (*n > 0) continue;
    }
    auto d = h.Delete(b);
    if (!d.ok()) {
      Log().Errorf("retention: blob delete failed for %s: %v", b.BlobID, d.error());
      continue;
    }
    media.ForgetViews({b.BlobID});
    std::error_code ec;
    std::filesystem::remove(media.PathOf(b), ec);
    ++out.blobs;
    out.blob_bytes += b.SizeBytes;
  }
}

// The server's own age: negative keeps everything (0), 0 takes the
// instance's, positive stays.
std::int64_t AgeFor(std::int64_t own, std::int64_t instance) {
  if (own < 0) return 0;
  return own == 0 ? instance : own;
}

}  // namespace

std::optional<RetentionStats> RunRetention(const MediaStore& media, const RetentionAges& ages, global::Time now) {
  if (!ages.Any()) return std::nullopt;
  const db::DB& h = media.DB();
  auto servers = h.Find<ChatServer>();
  if (!servers.ok()) {
    Log().Errorf("retention: failed to list servers: %v", servers.error());
    return std::nullopt;
  }
  RetentionStats out;
  for (const ChatServer& s : *servers) {
    std::int64_t m = AgeFor(ServerSettingInt(h, s.ID, "retentionMediaDays"), ages.media);
    std::int64_t t = AgeFor(ServerSettingInt(h, s.ID, "retentionMessagesDays"), ages.messages);
    if (!s.HostURL.empty()) {
      if (ages.peer_media > 0 && (m == 0 || ages.peer_media < m)) m = ages.peer_media;
      if (ages.peer_messages > 0 && (t == 0 || ages.peer_messages < t)) t = ages.peer_messages;
    }
    if (m > 0) PurgeMedia(media, s.ID, DaysBefore(now, m), /*kb_check=*/true, out);
    if (t > 0) {
      const global::Time cutoff = DaysBefore(now, t);
      out.messages += DeleteBatched(h, "chat_messages", "sent_at", "server_id = ? AND kind != ? AND sent_at < ?",
                                    {s.ID, std::string("kb-article"), cutoff});
      DeleteBatched(h, "chat_pending_blobs", "created_at", "server_id = ? AND created_at < ?", {s.ID, cutoff});
    }
  }
  if (ages.dms > 0) {
    const global::Time cutoff = DaysBefore(now, ages.dms);
    out.dms += DeleteBatched(h, "chat_dm_messages", "sent_at", "sent_at < ?", {cutoff});
    DeleteBatched(h, "chat_dm_held_envelopes", "created_at", "created_at < ?", {cutoff});
    DeleteBatched(h, "chat_pending_blobs", "created_at", "is_dm = ? AND created_at < ?", {true, cutoff});
    PurgeMedia(media, std::string(kDMMediaServer), cutoff, /*kb_check=*/false, out);
  }
  Log().Infof("retention: freed %d blob(s) (%d bytes), %d message(s), %d DM(s)", out.blobs, out.blob_bytes,
              out.messages, out.dms);
  return out;
}

int SweepOrphanedMedia(const MediaStore& media, std::int64_t ttl_days, global::Time now) {
  if (ttl_days <= 0) return 0;
  const db::DB& h = media.DB();
  auto rows = h.Find<ChatMediaBlob>("status = ? AND created_at < ?", {std::string(kBlobComplete), DaysBefore(now, ttl_days)},
                                    db::FindOptions{.order = "created_at ASC, id ASC", .limit = kOrphanSweepBatch});
  if (!rows.ok()) {
    Log().Errorf("media cleanup query failed: %v", rows.error());
    return 0;
  }
  int removed = 0;
  for (const ChatMediaBlob& b : *rows) {
    const char* table = b.ServerID == kDMMediaServer ? "chat_dm_messages" : "chat_messages";
    auto n = h.Query(std::string("SELECT COUNT(*) FROM ") + table + " WHERE body LIKE ?", {"%" + b.BlobID + "%"});
    if (!n.ok() || n->empty()) {
      Log().Errorf("media cleanup reference check failed for %s: %v", b.BlobID,
                   n.ok() ? global::Error::New("no count") : n.error());
      continue;
    }
    if (n->rows[0][0].Int() > 0) continue;
    std::error_code ec;
    std::filesystem::remove(media.PathOf(b), ec);
    if (auto d = h.Delete(b); !d.ok()) {
      Log().Errorf("media cleanup row delete failed for %s: %v", b.BlobID, d.error());
      continue;
    }
    media.ForgetViews({b.BlobID});
    ++removed;
  }
  if (removed > 0) Log().Infof("media cleanup removed %d orphaned blob(s)", removed);
  return removed;
}

std::vector<RemovedGuest> RemoveInactiveGuests(const db::DB& h, std::int64_t ttl_days, global::Time now) {
  std::vector<RemovedGuest> out;
  if (ttl_days <= 0) return out;
  const global::Time cutoff = DaysBefore(now, ttl_days);
  auto members = h.Find<ChatMember>("source = ? AND removed_at IS NULL AND added_at < ?", {std::string("guest"), cutoff},
                                    db::FindOptions{.order = "added_at ASC, id ASC", .limit = kGuestSweepBatch});
  if (!members.ok()) {
    Log().Errorf("guest cleanup query failed: %v", members.error());
    return out;
  }
  for (const ChatMember& m : *members) {
    auto n = h.Count<ChatMessage>("sender_pubkey = ? AND sent_at >= ?", {m.Pubkey, cutoff});
    if (!n.ok()) {
      Log().Errorf("guest cleanup activity check failed for %s: %v", m.Pubkey, n.error());
      continue;
    }
    if (*n > 0) continue;
    // Only a membership still live is ended: one that left meanwhile stays
    // as it is.
    auto done = h.Exec("UPDATE chat_members SET removed_at = ? WHERE id = ? AND removed_at IS NULL",
                       {now, static_cast<std::int64_t>(m.ID)});
    if (!done.ok()) {
      Log().Errorf("guest cleanup remove failed for %s: %v", m.Pubkey, done.error());
      continue;
    }
    if (*done == 0) continue;
    (void)h.Exec("DELETE FROM chat_member_roles WHERE member_id = ?", {static_cast<std::int64_t>(m.ID)});
    out.push_back({m.ServerID, m.Pubkey});
  }
  if (!out.empty()) Log().Infof("guest cleanup removed %d inactive guest account(s)", out.size());
  return out;
}

void RetentionPassFromSettings(const MediaStore& media, conf::Config* cfg, global::Time now) {
  // Settings that cannot be read never delete anything.
  if (!cfg) return;
  const RetentionAges ages{.media = cfg->Get(0, kRetentionMediaDays),
                           .messages = cfg->Get(0, kRetentionMessageDays),
                           .dms = cfg->Get(0, kRetentionDMDays),
                           .peer_media = cfg->Get(0, kRetentionPeerMediaDays),
                           .peer_messages = cfg->Get(0, kRetentionPeerMessageDays)};
  auto stats = RunRetention(media, ages, now);
  if (!stats) return;
  const json::Value report{{"ranAt", now.UTC().Format(global::kRFC3339Nano)},
                           {"freedBlobs", stats->blobs},
                           {"freedBlobBytes", stats->blob_bytes},
                           {"freedMessages", stats->messages},
                           {"freedDms", stats->dms}};
  if (auto err = cfg->Set(0, kRetentionLastRun, json::Dump(report))) {
    Log().Errorf("retention: failed to persist run report: %v", err);
  }
  // Outside any request's transaction: the pass's statements are done.
  if (stats->Freed()) VacuumAfterSweep(media.DB());
}

void VacuumAfterSweep(const db::DB& h) {
  if (h.GetDialect() != db::Dialect::kSQLite) return;
  const auto start = std::chrono::steady_clock::now();
  if (auto r = h.Exec("VACUUM"); !r.ok()) {
    Log().Errorf("retention: VACUUM failed: %v", r.error());
    return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  Log().Infof("retention: VACUUM completed in %dms", static_cast<std::int64_t>(ms.count()));
}

}  // namespace chat
