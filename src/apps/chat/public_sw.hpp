#pragma once
// The public join page and its service worker. Both files of the page come
// from ./frontend-dist when present, else from the client packed into the
// program; the worker's build ID is taken from them on each request, so a
// changed client file changes it without a restart.

#include <optional>
#include <string>
#include <string_view>

namespace chat {

inline constexpr std::string_view kJoinPagePath = "apps/chat/public/index.html";
inline constexpr std::string_view kJoinScriptPath = "apps/chat/public/chat-public.js";

/// A client file by its path below the client root.
std::optional<std::string> ReadPublicAsset(std::string_view path);
/// The first 16 hex digits of SHA-256 over the script and then the page;
/// a file that cannot be read is hashed as its path text.
std::string PublicSWBuildID();
/// The worker script with its build ID.
std::string PublicSWScript();

}  // namespace chat
