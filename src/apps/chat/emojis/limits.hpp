#pragma once
// Body limits of the emoji upload routes: the emoji guard (the instance's
// "emoji.maxSizeKB") and the fixed caps of an upload's and a pack import's
// route. The guard answers from the declared length before any of the body
// is read; a body that declared none is read (up to the route's own cap,
// which is above the largest limit the setting may hold) and held to the
// same limit, so the upload handler never sees a body over it.

#include <cstddef>
#include <cstdint>

#include "web/app.hpp"
#include "web/ctx.hpp"

namespace chat {

/// Bodies of an emoji pack import: 65 MiB. There is no earlier refusal.
inline constexpr std::size_t kEmojiImportBodyCap = 65 * 1024 * 1024;
inline constexpr web::RouteOptions kEmojiImportRoute{.max_body = kEmojiImportBodyCap};
/// Bodies of an emoji upload: 16 MiB, the ceiling above any
/// "emoji.maxSizeKB" an administrator sets; EmojiSizeGuard holds the
/// setting's limit in front of it.
inline constexpr std::size_t kEmojiUploadBodyCap = 16 * 1024 * 1024;
inline constexpr web::RouteOptions kEmojiRoute{.max_body = kEmojiUploadBodyCap};

/// The instance's "emoji.maxSizeKB" x 1024.
std::int64_t EmojiLimitBytes();

/// In front of emoji uploads: a body over EmojiLimitBytes gets HTTP 413
/// with an empty body.
void EmojiSizeGuard(web::Ctx& c);

}  // namespace chat
