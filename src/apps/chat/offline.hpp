#pragma once
// Store-and-forward on the host: a copy of every envelope a member could
// not receive when it was routed (its instance was offline, or the write to
// its connection failed) waits here until the member's relay connection
// registers again or asks with "pull_pending", goes out in batches of 100
// oldest first, and is deleted by the member's "ack_blob" or when it
// expires. A global size cap ("chat.storeForwardCapMb") stops new copies;
// the sweep removes expired copies every six hours. An expired copy is
// never sent, whether or not the sweep has run.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/time.hpp"
#include "global/rec.hpp"

namespace chat {

struct ChatPendingBlob {
  std::uint64_t ID = 0;
  std::string ServerID;
  std::string ChannelID;
  std::string RecipientPubkey;
  std::string SenderPubkey;
  std::string Payload;
  global::Time SentAt;
  global::Time ExpiresAt;
  std::string Kind;
  std::int64_t KeyVersion = 0;
  std::optional<std::int64_t> HostSeq;
  std::string AudiencePubkey;
  bool IsDM = false;
  /// A DM copy's key wrapped for the recipient, kept apart from the payload.
  std::string WrappedKey;
  global::Time CreatedAt;
  static void Describe(rec::Record<ChatPendingBlob>& r);
};

inline constexpr std::size_t kPendingBlobBatch = 100;
inline constexpr auto kStoreForwardSweepEvery = std::chrono::hours(6);
/// Stands for "never" when copies are kept until delivered.
inline constexpr auto kStoreForwardForever = std::chrono::hours(24 * 36500);

/// The keeping rules as the settings give them at one store.
struct StoreForwardLimits {
  /// How long a copy is kept; zero keeps it until it is delivered.
  std::chrono::hours ttl{24 * 30};
  /// The cap on the summed payload bytes of all copies; 0 for none.
  std::int64_t cap_bytes = 0;
};

/// The expiry of a copy kept at `now`: `now` plus the TTL, or `forever`
/// (a fixed point far ahead, the same for every copy of the process) when
/// the TTL is zero.
global::Time StoreForwardExpiry(const StoreForwardLimits& l, global::Time now, global::Time forever);

/// Whether keeping `new_bytes` more would pass the cap: the kept payloads
/// are summed in one query. No cap, or a failed sum, is never over.
bool PendingBlobsOverCap(const db::DB& h, std::int64_t cap_bytes, std::size_t new_bytes);

/// Logs a full cap at most once per recipient and minute; at most 1024
/// recipients are remembered.
class CapWarnings {
 public:
  bool ShouldWarn(const std::string& recipient, global::Time now);

 private:
  std::mutex mu_;
  std::map<std::string, global::Time> last_;
};

/// Keeps one copy unless the cap is reached (`warn` decides whether that is
/// logged now). The row gets its sent time, expiry, creation time and id;
/// a host number of 0 or less is stored as none. Failures are logged; the
/// result says whether the copy was kept.
bool StorePendingBlob(const db::DB& h, ChatPendingBlob& row, const StoreForwardLimits& l, global::Time forever,
                      CapWarnings& warn);

/// The recipient's unexpired copies, oldest first, at most 100.
global::Result<std::vector<ChatPendingBlob>> LoadPendingBlobs(const db::DB& h, const std::string& recipient,
                                                              global::Time now);

/// The "pending_blob" frame of a copy.
json::Value PendingBlobFrame(const ChatPendingBlob& b);

/// Deletes the recipient's copy `id`; another recipient's copy, an id of
/// 0 or less or an empty recipient deletes nothing. Returns rows deleted.
global::Result<std::int64_t> AckPendingBlob(const db::DB& h, const std::string& recipient, std::int64_t id);

/// Deletes the copies expired at `now`; returns how many went.
global::Result<std::int64_t> SweepExpiredPendingBlobs(const db::DB& h, global::Time now);

/// Deletes a removed member's copies of one server.
global::Result<std::int64_t> DeleteMemberPendingBlobs(const db::DB& h, const std::string& server,
                                                      const std::string& recipient);

}  // namespace chat
