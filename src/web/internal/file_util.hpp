#pragma once
// Helpers for file answers: HTTP dates, validators, ranges, content types.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace web::internal {

/// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::time_t t);
/// Parses the IMF-fixdate form; nullopt for anything else.
std::optional<std::time_t> ParseHttpDate(std::string_view s);

/// A strong validator from size and modification time.
std::string MakeETag(std::uint64_t size, const timespec& mtime);

/// True when the conditional headers say the client's copy is current.
/// If-None-Match, when present, decides alone.
bool NotModified(std::string_view if_none_match, std::string_view if_modified_since,
                 std::string_view etag, std::time_t mtime);

enum class RangeKind { kNone, kSingle, kUnsatisfiable };
struct ByteRange {
  RangeKind kind = RangeKind::kNone;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
/// Reads a Range header for a representation of `size` bytes. Several ranges
/// or a malformed header give kNone (the whole file is sent).
ByteRange ParseRange(std::string_view header, std::uint64_t size);

/// Content type by file extension; "application/octet-stream" when unknown.
std::string_view MimeType(std::string_view path);

}  // namespace web::internal
