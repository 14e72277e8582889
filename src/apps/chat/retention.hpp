#pragma once
// Retention: hard-deletes channel messages, direct messages and media older
// than the configured ages. Knowledge-base articles and the media they name
// always stay. Rows go 500 at a time, each batch its own statement.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/chat/media/store.hpp"
#include "conf/config.hpp"
#include "db/db.hpp"
#include "global/time.hpp"

namespace chat {

/// Ages in days; 0 (or less) switches that part off.
struct RetentionAges {
  std::int64_t media = 0;
  std::int64_t messages = 0;
  std::int64_t dms = 0;
  /// Ceilings for servers joined elsewhere.
  std::int64_t peer_media = 0;
  std::int64_t peer_messages = 0;
  bool Any() const { return media > 0 || messages > 0 || dms > 0 || peer_media > 0 || peer_messages > 0; }
};

struct RetentionStats {
  std::int64_t blobs = 0;
  std::int64_t blob_bytes = 0;
  std::int64_t messages = 0;
  std::int64_t dms = 0;
  bool Freed() const { return blobs + messages + dms > 0; }
};

/// Rows per delete statement.
inline constexpr int kRetentionBatch = 500;
/// Blobs one orphaned-media pass looks at.
inline constexpr int kOrphanSweepBatch = 200;

/// One pass over every server and the direct messages. A server's own
/// "retentionMediaDays" and "retentionMessagesDays" replace the instance
/// ages (negative: keep everything). Nothing when the servers cannot be
/// listed.
std::optional<RetentionStats> RunRetention(const MediaStore& media, const RetentionAges& ages, global::Time now);

inline constexpr auto kRetentionSweepEvery = std::chrono::hours(6);

/// A pass with the ages the settings hold; then the report is stored and,
/// when rows went, the store compacted. Without settings nothing happens.
void RetentionPassFromSettings(const MediaStore& media, conf::Config* cfg, global::Time now);

/// Blobs older than `ttl_days` that no message body names any more (DM
/// media: no direct message), 200 at most, oldest first; the number removed.
/// Nothing for an age of 0 or less.
int SweepOrphanedMedia(const MediaStore& media, std::int64_t ttl_days, global::Time now);

/// Guest members one inactive-guest pass removes at most; the rest go at
/// the next pass.
inline constexpr int kGuestSweepBatch = 500;

/// One membership a pass ended.
struct RemovedGuest {
  std::string server, pubkey;
};

/// Ends the live guest memberships added before `ttl_days` ago whose member
/// wrote no channel message since (the row stays with removed_at set, its
/// role links go), oldest first, kGuestSweepBatch at most. A member whose
/// activity cannot be read stays. Nothing for an age of 0 or less.
std::vector<RemovedGuest> RemoveInactiveGuests(const db::DB& h, std::int64_t ttl_days, global::Time now);

/// Compacts a SQLite store on its own, after the pass; nothing on
/// PostgreSQL.
void VacuumAfterSweep(const db::DB& h);

}  // namespace chat
