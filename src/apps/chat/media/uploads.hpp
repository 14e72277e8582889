#pragma once
// Body limits of the media upload routes: the one-shot media guard (the
// smaller of the user's and the host's "chat.oneShotMaxKB") and the fixed
// cap of a media chunk; the emoji routes' limits are the emoji room's
// (emojis/limits.hpp). A guard answers from the declared length before any
// of the body is read; a body that declared none is read (up to the route's
// own cap, which must be at least the largest limit a guard may hold) and
// held to the same limit, so an upload handler never sees a body over it.

#include <cstddef>
#include <cstdint>

#include "apps/chat/media/store.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"

namespace chat {

/// Bodies of one media chunk: 2 MiB.
inline constexpr std::size_t kMediaChunkBodyCap = 2 * 1024 * 1024;
/// Bodies of a one-shot media upload: 64 MiB, the most a one-shot limit can
/// let through, since the body is held in memory while it is stored.
inline constexpr std::size_t kOneShotBodyCap = 64 * 1024 * 1024;
inline constexpr web::RouteOptions kOneShotRoute{.max_body = kOneShotBodyCap};
inline constexpr web::RouteOptions kMediaChunkRoute{.max_body = kMediaChunkBodyCap};

/// The smaller of `user_id`'s and the host's "chat.oneShotMaxKB", in KB.
std::int64_t OneShotLimitKB(std::uint64_t user_id);

/// The one-shot byte limit of a user (0: the host's), lowered to the
/// external API's body limit when that is smaller (then `clamped`).
OneShotCap OneShotCapBytes(std::uint64_t user_id);

/// In front of one-shot media uploads: a body over the acting user's
/// OneShotLimitKB x 1024 gets result false, code 1009 and "File too large:
/// <bytes> bytes exceeds the <limit> KB limit." with HTTP 200.
void OneShotSizeGuard(web::Ctx& c);

}  // namespace chat
