#pragma once
// The outbox: channel envelopes a local user wrote that have not reached
// the host yet. An entry waits until a later send or the relay client's
// reconnect flushes it, or until it expires six hours after it was queued,
// when its message still "pending" is marked "failed". Every flush of the
// process takes its turns from one token bucket (20 a second, bursts of
// 40) that the app owns, so a long outbox cannot flood a host.
//
// Entries carry the envelope id, so an entry sent twice (a flush racing a
// reconnect) is numbered and spread once by the host.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "apps/chat/records.hpp"
#include "clk/clock.hpp"
#include "concurrency/token_bucket.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/time.hpp"

namespace chat {

inline constexpr auto kOutboxTTL = std::chrono::hours(6);
inline constexpr double kOutboxFlushRate = 20;
inline constexpr int kOutboxFlushBurst = 40;

/// Stores `e` with CreatedAt now (UTC) and ExpiresAt six hours later; `e`
/// gets its id. The error says the entry was not stored.
global::Error QueueOutbox(const db::DB& h, ChatOutboxEntry& e);

/// Deletes the user's entries of one message row (channel or DM).
global::Error DeleteOutboxForMessage(const db::DB& h, std::uint64_t user_id, std::uint64_t msg_id, bool is_dm);

/// Sends one channel entry on; true when the route accepted it.
using OutboxRouter = std::function<bool(const ChatOutboxEntry&)>;

struct OutboxFlushStats {
  int sent = 0;      // accepted by the route
  int kept = 0;      // refused, or after a refused one: still waiting
  int removed = 0;   // deleted: its row is gone or the host numbered it
  int deferred = 0;  // with kNoWait: entries left untried for want of a turn
};

/// Which entries a flush resends: all of them (after a reconnect, when
/// whatever the last connection carried may be lost), or only those whose
/// row never reached a connection ("pending"), so a send does not queue
/// again what the open connection still carries.
enum class OutboxFlushScope { kAll, kNotHandedOver };

/// Whether a flush sleeps until its next turn (a flush of its own task) or
/// stops at the first entry whose turn has not come (a flush on a request's
/// thread, which must not wait), leaving the rest for a later flush.
enum class OutboxTurns { kWait, kNoWait };

/// Resends the user's unexpired channel entries of `server_id` in store
/// order, each after one token of `pace`, up to the first one the route
/// refuses (the rest wait behind it); with kNotHandedOver an entry of a
/// row that is no longer "pending" is skipped without a turn. Accepted with a row: a row that
/// is gone or carries a host number ends the row's entries; a "pending"
/// row becomes "delivered" and its entry waits for the host's
/// acknowledgement. Entries without a row (edits, deletes) stay until they
/// expire. The waits for a token sleep on `clock` (the bucket's); a stop of
/// `st` ends the flush between entries. Store errors are logged and end the
/// flush.
OutboxFlushStats FlushOutbox(const db::DB& h, concurrency::TokenBucket& pace, const clk::Clock& clock,
                             std::stop_token st, std::uint64_t user_id, std::string_view server_id,
                             const OutboxRouter& route, OutboxFlushScope scope = OutboxFlushScope::kAll,
                             OutboxTurns turns = OutboxTurns::kWait);

/// Called for each message the sweep failed: (user, server, channel).
using OutboxFailedNotice = std::function<void(std::uint64_t, const std::string&, const std::string&)>;

/// Deletes the entries expired by `now`; a channel message still "pending"
/// becomes "failed" and `failed` hears of it. Returns how many entries went.
global::Result<int> SweepExpiredOutbox(const db::DB& h, global::Time now, const OutboxFailedNotice& failed);

}  // namespace chat
