#pragma once
// LIKE patterns built from literal text, the same on SQLite and PostgreSQL.
//
// Pure and thread-safe.

#include <string>
#include <string_view>

namespace db {

/// The clause that makes "\" the escape character of a LIKE pattern, to
/// append after "col LIKE ?": " ESCAPE '\'". SQLite has no escape
/// character unless one is named, so every pattern below needs it.
inline constexpr std::string_view kLikeEscape = " ESCAPE '\\'";

/// `text` as a literal part of a LIKE pattern used with kLikeEscape: "%",
/// "_" and "\" each preceded by "\"; every other byte as it is.
std::string EscapeLike(std::string_view text);
/// A pattern (with kLikeEscape) matching the texts that start with `text`.
std::string LikePrefix(std::string_view text);
/// A pattern (with kLikeEscape) matching the texts that contain `text`.
std::string LikeContains(std::string_view text);

}  // namespace db
