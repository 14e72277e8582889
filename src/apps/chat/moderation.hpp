#pragma once
// Moderation's parts that need no app object: the channel-key rotation run
// inside a removal, the ban list with its cursor, the timeout test and the
// limits of timeouts and slow mode.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/chat/presence.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace chat {

/// The longest timeout (28 days) and the longest slow-mode interval (a
/// day), in seconds.
inline constexpr std::int64_t kMaxTimeoutSeconds = 2419200;
inline constexpr std::int64_t kMaxSlowModeSeconds = 86400;

/// One "key_rotated" frame for one member, written once the rotation that
/// made it has committed.
struct KeyRotationNotice {
  std::string pubkey;
  std::string frame;
};

/// Gives each channel of the server (only `channel_ids` when given) a new
/// key, one version up, sealed for every live member outside `excluded`
/// who may view that channel (as the key route hands it out), and adds a
/// "key_rotated" frame for each such member to `notices`. Runs on `h`,
/// which may be the caller's transaction, so permissions are read as the
/// removal left them; nothing is written to a peer here, since the
/// transaction may still roll back (ChatApp::SendKeyRotations writes the
/// notices after the commit). A channel whose key does not open is logged
/// and left alone.
global::Error RotateChannelKeys(const db::DB& h, const std::string& server, const std::vector<std::string>& channel_ids,
                                const std::vector<std::string>& excluded, std::vector<KeyRotationNotice>& notices);

struct BanSummary {
  std::string ID, Pubkey, Handle, Reason, ActorPubkey, ActorHandle, CreatedAt;
  static void Describe(rec::Record<BanSummary>& r);
};
struct BanListResponse {
  std::vector<BanSummary> Bans;
  bool HasMore = false;
  std::string NextCursor;
  static void Describe(rec::Record<BanListResponse>& r);
};
struct BanListFilter {
  std::optional<global::Time> before;
  int limit = 500;
};
/// "limit" 1 to 1000, else 500; "before" an RFC 3339 time, else no cursor.
BanListFilter ParseBanListFilter(std::string_view limit, std::string_view before);
/// The server's bans newest first; the cursor is the last row's time.
global::Result<BanListResponse> BansFor(const db::DB& h, const std::string& server, const BanListFilter& f);

/// Whether the live member of `pubkey` has a timeout ending after now; a
/// failed read counts as no.
bool MemberTimedOut(const db::DB& h, std::string_view server, std::string_view pubkey);
bool UserTimedOut(const db::DB& h, std::uint64_t user_id, std::string_view server);
/// "" for none, else the end in UTC with whole seconds and a Z.
std::string TimeoutUntilString(const std::optional<global::Time>& t);

/// What a sweep does with a pending leave after the host answered: keep it
/// for the next sweep (429, 5xx, a 2xx that is no envelope) or drop it.
enum class PendingLeaveOutcome { kKeep, kDrop };
PendingLeaveOutcome ClassifyPendingLeaveAnswer(int status, std::string_view body);
inline constexpr auto kPendingLeaveEvery = std::chrono::minutes(5);

}  // namespace chat
