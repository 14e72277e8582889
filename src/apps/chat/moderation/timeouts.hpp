#pragma once
// Timeouts and slow mode of a server's members: their limits and the test
// every send, edit and upload path asks before it lets a member act.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "global/time.hpp"

namespace chat::moderation {

/// The longest timeout (28 days) and the longest slow-mode interval (a
/// day), in seconds.
inline constexpr std::int64_t kMaxTimeoutSeconds = 2419200;
inline constexpr std::int64_t kMaxSlowModeSeconds = 86400;

/// Whether the live member of `pubkey` has a timeout ending after now; a
/// failed read counts as no.
bool MemberTimedOut(const db::DB& h, std::string_view server, std::string_view pubkey);
/// "" for none, else the end in UTC with whole seconds and a Z.
std::string TimeoutUntilString(const std::optional<global::Time>& t);

}  // namespace chat::moderation
